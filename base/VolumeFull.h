// A full or read-only volume. When the volume that holds the data folder (the store, the
// stored files, the caches) is full, or was remounted read-only (the system does so after
// a disk fault), every write fails; the client is told so in one sentence of its own
// instead of the engine's or the system's text, which names files of the server.
#pragma once

#include <sys/types.h>

#include <exception>
#include <string>
#include <string_view>

namespace quarn {

inline constexpr std::string_view cDataVolumeFullMessage =
    "The data volume is full: nothing more can be stored until space is freed on it.";
inline constexpr std::string_view cDataVolumeReadOnlyMessage =
    "The data volume is read-only: nothing can be stored until it is writable again.";
// A volume that has held a write of a file for longer than its bound (cVolumeAnswerSeconds,
// base/StoredFile.h): frozen, or its device gone. The system's error number for it is
// ETIMEDOUT (a network volume's own for a write it gave up on).
inline constexpr std::string_view cDataVolumeNotAnsweringMessage =
    "The data volume is not answering: nothing can be stored until it answers again.";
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
// Whether the error number is that of a volume that does not answer (ETIMEDOUT).
bool IsVolumeNotAnsweringError(int AErrno);
// Whether a failure's text tells of a full volume: it holds the system's text of ENOSPC or
// EDQUOT ("No space left on device", "Disk quota exceeded"), however the engine or library
// wrapped it.
bool IsVolumeFullText(std::string_view AText);
// The same for a read-only volume (EROFS, "Read-only file system").
bool IsVolumeReadOnlyText(std::string_view AText);
// The client's sentence for a failed write to the data volume with the error number
// AErrno: the full, read-only, not-answering or link message, else the input/output one.
std::string_view VolumeWriteFailureMessage(int AErrno);
// The full, read-only, not-answering or link message for AErrno; empty for any other error
// number.
std::string_view VolumeStateMessage(int AErrno);
// The client's sentence for a failure that a full, read-only or not-answering volume caused:
// an EInOutError with such an error number, or a failure whose text holds the system's text of one (as a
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
// The same for the file or folder open as AHandle.
bool KeepWritesInPlace(int AHandle);
// Whether writes into APath (a file or folder) need new space on its volume even where its
// blocks are allocated: it lies on a copy-on-write volume without the in-place mark.
bool WritesNeedNewSpace(const std::string& APath);
// Whether the file or folder open as AHandle lies on a copy-on-write volume, marked or not.
bool OnCopyOnWriteVolume(int AHandle);
// Whether it lies on a copy-on-write volume that keeps the records of where its blocks lie
// in the same space as the data (btrfs made --mixed, as on a small device): the data filling
// the volume leaves no room for those records either (elsewhere they have room of their own).
bool VolumeKeepsRecordsAmongData(int AHandle);

// Even a file written in place asks a copy-on-write volume for room at each write: for the
// records of where its blocks lie, and, where its blocks were allocated ahead, for the
// records that they now hold data. Where the volume keeps those records among the data (a
// small volume: VolumeKeepsRecordsAmongData), a full volume fails such writes, or makes each
// wait while the volume looks for room. So the store keeps a reserve of space on such a
// volume, which it gives back to the volume when the volume is full (see
// data/SystemConnectorsIBORoom.cpp); while it is given back, the volume's free space is
// the store's, and every other file the server writes there is refused as on a full volume
// (TStoredFileStream). Records the volume (its device) as given to the store, or as no
// longer given; per process.
void SetVolumeKeptForStore(dev_t ADevice, bool AKept);
// The reserve itself: a file (made 0600 when missing, never through a link) whose whole size
// is allocated on its volume. TakeVolumeReserve allocates ABytes in it: true when it holds
// them; else false with errno set (ENOSPC: the volume has no room for them). The
// space it held goes back to the volume with GiveBackVolumeReserve (the file is removed), and
// VolumeReserveHeld answers how much it holds (0 when it is missing).
bool TakeVolumeReserve(const std::string& APath, off_t ABytes);
void GiveBackVolumeReserve(const std::string& APath);
off_t VolumeReserveHeld(const std::string& APath);
// Has the copy-on-write volume of the file or folder open as AHandle begin to commit what it
// has done, without waiting for it: the space of files removed there shows as free only once
// the volume has committed their removal, which it does on its own only every so often (30 s
// by default). Nothing elsewhere.
void StartVolumeCommit(int AHandle);
// Whether a volume is kept for the store; one check of a counter while none is.
bool VolumeKeptForStore(dev_t ADevice);
bool AnyVolumeKeptForStore();

}  // namespace quarn
