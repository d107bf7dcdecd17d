// A full or read-only volume. When the volume that holds the data folder (the store, the
// stored files, the caches) is full, or was remounted read-only (the system does so after
// a disk fault), every write fails; the client is told so in one sentence of its own
// instead of the engine's or the system's text, which names files of the server.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quarn {

inline constexpr std::string_view cDataVolumeFullMessage =
    "The data volume is full: nothing more can be stored until space is freed on it.";
inline constexpr std::string_view cDataVolumeReadOnlyMessage =
    "The data volume is read-only: nothing can be stored until it is writable again.";
// A link on the way to a file of the data folder (ELOOP: a link another account left where the
// server makes a folder or a file, which the server does not follow).
inline constexpr std::string_view cDataFolderLinkMessage =
    "The data folder holds a link where the server writes, which it does not follow: nothing was stored.";
// Any other failure of the system to read or write a file of the data folder.
inline constexpr std::string_view cDataVolumeIOErrorMessage =
    "The data volume reported an input/output error: nothing was stored.";

// Whether the error number is that of a full volume (ENOSPC, EDQUOT).
bool IsVolumeFullError(int AErrno);
// Whether the error number is that of a read-only volume (EROFS).
bool IsVolumeReadOnlyError(int AErrno);
// Whether a failure's text tells of a full volume: it holds the system's text of ENOSPC or
// EDQUOT ("No space left on device", "Disk quota exceeded"), however the engine or library
// wrapped it.
bool IsVolumeFullText(std::string_view AText);
// The same for a read-only volume (EROFS, "Read-only file system").
bool IsVolumeReadOnlyText(std::string_view AText);
// The client's sentence for a failed write to the data volume with the error number
// AErrno: the full, read-only or link message, else the input/output one.
std::string_view VolumeWriteFailureMessage(int AErrno);
// The full, read-only or link message for AErrno; empty for any other error number.
std::string_view VolumeStateMessage(int AErrno);
// The client's sentence for a failure that a full or read-only volume caused: an EInOutError
// with such an error number, or a failure whose text holds the system's text of one (as a
// library's or the unpacker's does); empty for any other failure.
std::string VolumeFailureTextOf(const std::exception& AFailure);

// Where the data lies on a copy-on-write volume, every overwrite of a block takes a new block
// first: a file whose blocks were all allocated ahead still asks the volume for space at each
// write into them, and on a full volume a database engine's page write fails half-way through
// its careful order. A file that is written in place (no copy-on-write: its blocks are
// overwritten where they lie) needs space only to grow, which can be taken ahead.
//
// Marks APath to be written in place: a folder, so that every file made in it from now on is;
// or a file, which the volume accepts only while it is empty. True when APath is now written
// in place or its volume has no copy-on-write to turn off (a tmpfs, ext4, xfs); false when the
// mark was refused (a non-empty file of a copy-on-write volume, another account's file).
bool KeepWritesInPlace(const std::string& APath);
// Whether writes into APath (a file or folder) need new space on its volume even where its
// blocks are allocated: it lies on a copy-on-write volume without the in-place mark.
bool WritesNeedNewSpace(const std::string& APath);

}  // namespace quarn
