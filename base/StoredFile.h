// The one unit through which the server writes files: every byte of a write (WriteAll), an
// unnamed work file (OpenUnnamedFile), a file stored whole (TStoredFileStream), a file
// replaced whole by a rename (TReplacedFileStream, ReplaceFileWhole, and by a copy of itself
// written in place: ReplaceWithCopyWrittenInPlace), a name given only
// where there is none (RenameIfAbsent), a link replaced at once (ReplaceWithSymlink), and the
// one base of the streams that only take writes (TWriteOnlyStream).
//
// Files stored whole. Every file the server stores (written from a request body, or copied
// into the file store) is written to its end, going on after short writes, flushed to the
// volume and compared with the size it should have before anyone is told that it is there.
// Any failure raises EInOutError whose text is the data volume's sentence for the error
// (VolumeWriteFailureMessage: full, read-only, or an input/output error) and leaves no file
// of the name behind; the file's path and the system's own text go to the log only.
//
// Volumes that do not answer. A volume may hold a call for as long as it is frozen (or its
// device is gone): the system holds the calling thread uninterruptibly, and nothing in the
// process can end that call. So each call of this unit that changes a regular file or a folder
// (creating, writing, renaming or removing; not a flush, which takes as long as the file is
// large on a slow disk) is counted while it runs, with the volume it is on. A volume that has held one of them for cVolumeAnswerSeconds is not
// answering: every file this unit is asked to make on it from then on (TStoredFileStream,
// TReplacedFileStream, OpenUnnamedFile, ReplaceFileWhole, CopyFileWhole, ReplaceWithSymlink)
// is refused at once with the volume's sentence for it (cDataVolumeNotAnsweringMessage,
// ETIMEDOUT), before anything is made, instead of joining the held call; so is every write
// through WriteAll (a line of the log, which is then lost as on a full volume; a body being
// spooled to an unnamed file), with nothing written. A call already held goes on when the
// volume lets it, and so do the writes of a file stored under its name (a file that is half
// made is never refused half way: its removal would be held as well, and a write that the
// volume takes late still stores it whole); once no call of the unit is held on it past the
// bound, the volume is taken as answering again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/Classes.h"

namespace quarn {

inline constexpr int cVolumeAnswerSeconds = 30;
// Tests: another bound than cVolumeAnswerSeconds (negative: that one again).
void SetVolumeAnswerBound(std::chrono::milliseconds ABound);

// Raises EInOutError with the volume's sentence for AErrno, after logging what failed on
// which file with the system's text.
[[noreturn]] void RaiseStoredFileFailure(std::string_view AWhat, const std::string& AFileName, int AErrno);

// Writes all ACount bytes to the descriptor, going on after short writes and after
// interruptions by a signal (EINTR); an empty write writes nothing and succeeds. True when
// every byte went; else false with errno set (a write that moves nothing counts as a full
// volume, ENOSPC; a volume that does not answer, ETIMEDOUT). AWritten, when given, receives
// the bytes that went.
bool WriteAll(int AHandle, const void* ABuffer, size_t ACount, size_t* AWritten = nullptr);

// Writes all ACount bytes to the descriptor as WriteAll does; raises as above when the volume takes no more (a write that moves nothing counts as a
// full volume). AFileName names the file in the log.
void WriteAllOrRaise(int AHandle, const void* ABuffer, size_t ACount, const std::string& AFileName);

// An unnamed file in AFolder (made, mode 0700, when missing), read and write, mode 0600: it
// goes with its last descriptor. -1 with errno set when none can be made.
int OpenUnnamedFile(const std::string& AFolder);

// Work files beside a target. A file that is to take the place of another (a file replaced
// whole, a link replaced at once, a new store made in a copy) is written first under a name of
// its own in the target's folder: "." + the target's name + ".quarn-" + 16 random letters and
// digits + ".tmp", or, when that would be longer than a name may be, ".quarn-" + 16 random
// ones + ".tmp". A process killed before the rename leaves it there: RemoveWorkFilesLeft
// finds such files by their names.
std::string WorkFileNameBeside(const std::string& ATarget);
// Whether AName (a name without its folder) is a work file's; with ATargetName, one made for
// a target of that name.
bool IsWorkFileName(std::string_view AName, std::string_view ATargetName = {});
// Removes the work files in AFolder itself (not below it) that were last written at least
// AMinAgeSeconds ago, or, with ATargetName, only those made for that target; answers how
// many went. A work file younger than the age may still be written by a running process.
int RemoveWorkFilesLeft(const std::string& AFolder, int64_t AMinAgeSeconds, std::string_view ATargetName = {});
// The age past which no process still writes a work file it made (a file replaced whole is
// written at once; a body being received is spooled elsewhere).
inline constexpr int64_t cWorkFileLeftAgeSeconds = 600;

// A file being stored. Writes either move every byte or raise; Commit makes it durable and
// checks its size. A stream destroyed before its Commit removes its file.
class TStoredFileStream : public THandleStream {
 public:
  // Creates AFileName (replacing a file of the name; a link there is not followed) with
  // AMode (less the umask); raises as above when it cannot.
  explicit TStoredFileStream(std::string AFileName, mode_t AMode = 0600);
  // An unnamed file in AFolder (OpenUnnamedFile): a file the process only works with, which
  // nothing has to remove; raises as above when none can be made.
  static std::unique_ptr<TStoredFileStream> Unnamed(const std::string& AFolder);
  ~TStoredFileStream() override;
  TStoredFileStream(const TStoredFileStream&) = delete;
  TStoredFileStream& operator=(const TStoredFileStream&) = delete;

  // Writes all ACount bytes or raises (a write that moves nothing counts as a full volume).
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  // Flushes the file to the volume and checks that it holds AExpectedSize bytes (a negative
  // size: the bytes written through the stream). Raises as above, or, for a file of
  // another size, EInOutError with the input/output sentence; the file is then removed.
  // The handle stays open for reading.
  void Commit(int64_t AExpectedSize = -1);
  // Leaves the file where it is even without a Commit (it was renamed, or is kept for a
  // reason of the caller's).
  void Keep() { FCommitted = true; }
  // Closes a work file of the process without flushing it, and keeps it (as Keep). A write
  // the system reports only now (a deferred one) raises as above, and the file is then
  // removed when the stream goes.
  void Close();

  const std::string& FileName() const { return FFileName; }
  int64_t Written() const { return FWritten; }

 protected:
  TStoredFileStream() = default;

  std::string FFileName;
  int64_t FWritten = 0;
  bool FCommitted = false;
  bool FUnnamed = false;
};

// A file replaced whole: written under a name of its own beside ATarget (in its folder, made
// with AMode less the umask), and on Replace flushed, checked, renamed over ATarget and its
// folder flushed. Whoever opens ATarget meanwhile finds the old file or the new one whole;
// a stream destroyed before its Replace removes its file and leaves ATarget as it was.
// Failures raise as above.
class TReplacedFileStream : public TStoredFileStream {
 public:
  explicit TReplacedFileStream(std::string ATarget, mode_t AMode = 0600);
  // Commit (AExpectedSize as there), then the rename onto the target and the flush of its
  // folder. The handle stays open, now on the target.
  void Replace(int64_t AExpectedSize = -1);
  // As Replace, but only when ATarget is not there (a link there counts, and is not
  // followed): false, with the file removed and ATarget left as it was, when it is. A file
  // written while another is being placed at ATarget never replaces that one.
  bool PlaceIfAbsent(int64_t AExpectedSize = -1);
  const std::string& Target() const { return FTarget; }

 private:
  std::string FTarget;
};

// ATarget replaced whole by AContent (TReplacedFileStream); raises as above.
void ReplaceFileWhole(const std::string& ATarget, std::string_view AContent, mode_t AMode = 0600);

// Gives the entry AFrom the name ATo only when no entry of that name is there (a link there
// counts, and is not followed): true when it did; else false with errno set (EEXIST when ATo
// was there) and AFrom left as it was. On a file system without the no-replace rename, a
// hard link and the removal of AFrom do the same for a file. The folder is not flushed.
bool RenameIfAbsent(const std::string& AFrom, const std::string& ATo);

// Makes ALink a symbolic link to ATarget: the link is made under a name of its own beside
// ALink and renamed over it, so that whatever entry ALink names (not a folder) is replaced
// at once, never followed, and the name is never missing. True; else false with errno set,
// ALink left as it was and nothing left beside it. The folder is not flushed.
bool ReplaceWithSymlink(const std::string& ALink, const std::string& ATarget);

// A stream that only takes writes (a pass-through, a counter, a body being received): it
// reads nothing, its position and size are what it says its size is, and a new size is
// ignored.
class TWriteOnlyStream : public TStream {
 public:
  int64_t Read(void*, int64_t) final { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) final { return GetSize(); }
  void SetSize(int64_t) final {}
  int64_t GetSize() override = 0;
};

// Writes the whole of the local file ASource into ATarget and answers its size; raises as
// CopyFileWhole does, and also when ASource changed size while it was copied.
int64_t CopyFileInto(const std::string& ASource, TStoredFileStream& ATarget);

// Replaces ATarget by a copy of its contents that its volume writes in place (on a
// copy-on-write volume the copy is marked while it is still empty: KeepWritesInPlace). The
// copy is made beside it as TReplacedFileStream makes one, with ATarget's owner, group and
// mode and its whole size allocated before the first byte is copied, and on success it is
// flushed, checked and renamed over ATarget, and the folder flushed: whoever opens ATarget
// finds the old file or the whole copy. ASource is a descriptor of ATarget open for reading;
// the caller keeps every writer away from the file meanwhile. Raises as above (a volume
// without room for the copy: the full volume's sentence; a copy that cannot be marked or
// given the owner, or a source that changed size: the input/output one), and then leaves
// ATarget as it was and nothing beside it.
void ReplaceWithCopyWrittenInPlace(const std::string& ATarget, int ASource);

// Copies the local file ASource to ATarget (created or replaced, mode AMode), whole and
// flushed, through TStoredFileStream; raises as above (or EFOpenError for a source that
// cannot be read), and leaves no target behind on a failure.
void CopyFileWhole(const std::string& ASource, const std::string& ATarget, mode_t AMode = 0600);

}  // namespace quarn
