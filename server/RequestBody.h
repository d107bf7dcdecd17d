// The body of a request as the server holds it once read. A small body stays in memory; a
// larger one goes, as it arrives, into an unnamed file of the spool folder and is mapped from
// it. Until its sender is known a request holds nothing of the process's own memory beyond a
// small buffer: the mapped pages are the system's file cache, which the system takes back
// when it needs them, and only the pages that are read come in at all.
//
// The spool files hold the bodies of senders whose session is not known yet (it is inside
// the body), so what they may take of the volume is bounded: a sender address at most
// cSpooledBytesPerSender, the process at most cSpooledBytesPerProcess, and never more than a
// quarter of what the volume has free beside them (looked at whenever a body grows). A body
// reserves what its headers announce as soon as it is spooled, and what comes beyond that as
// it arrives: a body past a bound is refused at once, with cSpoolRefusedMessage (503). Other
// files stored from a body before its sender is known (a release archive) are held against
// the same bounds through TSpooledBytesHold. The bounds on senders and on the process hold
// in each of the web server's processes; the quarter of the free space holds across them as
// each one looks at the volume (with n processes spooling at once, what they have written
// together stays below n/(n+3) of the free space they found, and each is held to its own
// total).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/ParseBudget.h"
#include "base/SystemExceptions.h"

namespace quarn {

// A body larger than this goes to the spool folder (when one is set); one of up to this
// size is a small call's, whose parse draws on a pool of its own (base/ParseBudget.h).
inline constexpr size_t cBodyKeptInMemoryBytes = cSmallParseTextBytes;
// What the spooled bodies of one sender address, and of the process, may hold together.
inline constexpr uint64_t cSpooledBytesPerSender = uint64_t(128) << 20;
inline constexpr uint64_t cSpooledBytesPerProcess = uint64_t(512) << 20;
inline constexpr const char* cSpoolRefusedMessage =
    "The server holds as many large request bodies as it takes from callers not known yet; send this one again "
    "later.";

// The folder of the bodies' unnamed files (empty: every body stays in memory). Set at start;
// the folder is made (mode 0700) when the first body needs it.
void SetRequestBodySpoolFolder(const std::string& AFolder);
std::string RequestBodySpoolFolder();
// What the spooled bodies hold now (reserved: written, or announced and still coming), in
// all and of one sender.
uint64_t SpooledBodyBytes();
uint64_t SpooledBodyBytesOf(const std::string& ASender);

// Bytes that a body of a sender not known yet keeps on the data volume, held against the
// bounds above; what is held goes back with Release or the hold's end.
class TSpooledBytesHold {
 public:
  TSpooledBytesHold() = default;
  ~TSpooledBytesHold() { Release(); }
  TSpooledBytesHold(const TSpooledBytesHold&) = delete;
  TSpooledBytesHold& operator=(const TSpooledBytesHold&) = delete;

  // The sender's address and the length its headers announce (negative: none).
  void SetSender(std::string ASender, int64_t AAnnounced);
  // Holds what a body of ABytes in AFolder needs (what it announced, or ABytes rounded up to
  // a step); false when a bound would be passed, and nothing more is held.
  bool TryHold(uint64_t ABytes, const std::string& AFolder);
  // Counts bytes written to the volume (they no longer show as its free space).
  void Written(uint64_t ABytes);
  // Before ACount more bytes go to a file of AFolder that has ASize already: holds the step
  // they reach (the volume is looked at anew); raises ESpooledBodyRefused past a bound.
  void HoldBeforeWrite(uint64_t ASize, uint64_t ACount, const std::string& AFolder);
  // Gives back what is held (the sender has become known, or the body is gone).
  void Release();
  uint64_t Held() const { return FHeld; }

 private:
  std::string FSender;
  int64_t FAnnounced = -1;
  uint64_t FHeld = 0;
  uint64_t FWritten = 0;
};

// A body refused for the bounds above (cSpoolRefusedMessage, 503): answered in the call's own form.
class ESpooledBodyRefused : public EPVXClientException {
 public:
  using EPVXClientException::EPVXClientException;
  const char* ClassName() const noexcept override { return "ESpooledBodyRefused"; }
};

// Raises ESpooledBodyRefused(cSpoolRefusedMessage, 503).
[[noreturn]] void RefuseSpooledBody();

// A file written from the body of a sender not known yet (an upload's content, a script's
// files, a body passed on): each step is held against the bounds above before it is written,
// for as long as the stream lives. Reads, seeks and sizes are the file's.
class THeldBodyStream : public TStream {
 public:
  // The stream owns AFile.
  THeldBodyStream(std::unique_ptr<TStream> AFile, std::string AFolder, std::string ASender, int64_t AAnnounced);
  // AFile outlives the stream.
  THeldBodyStream(TStream& AFile, std::string AFolder, std::string ASender, int64_t AAnnounced);

  int64_t Read(void* ABuffer, int64_t ACount) override { return FFile.Read(ABuffer, ACount); }
  // Raises ESpooledBodyRefused past a bound, before anything of the write is stored.
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override { return FFile.Seek(AOffset, AOrigin); }
  void SetSize(int64_t ASize) override { FFile.SetSize(ASize); }
  int64_t GetSize() override { return FFile.GetSize(); }

 private:
  std::unique_ptr<TStream> FOwned;
  TStream& FFile;
  std::string FFolder;
  TSpooledBytesHold FHold;
  uint64_t FSize = 0;
};

class TRequestBody : public TStream {
 public:
  TRequestBody() = default;
  ~TRequestBody() override;
  TRequestBody(const TRequestBody&) = delete;
  TRequestBody& operator=(const TRequestBody&) = delete;

  int64_t Read(void*, int64_t) override { return 0; }
  // Who sends the body, said before it is written: the sender's address and the length its
  // headers announce (negative: none).
  void SetSender(std::string ASender, int64_t AAnnounced);
  // Appends; past cBodyKeptInMemoryBytes the bytes go to the spool file. A spool file that
  // cannot be written raises EInOutError with the system's reason (cDataVolumeFullMessage on a full volume);
  // a body past the bounds on spooled bodies raises ESpooledBodyRefused.
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(FSize); }
  void SetSize(int64_t) override {}
  int64_t GetSize() override { return static_cast<int64_t>(FSize); }

  // Ends the writing: a spooled body is mapped. Raises EInOutError when it cannot be.
  void Finish();
  // The bytes (after Finish); valid while the body is.
  std::string_view View() const;
  // Whether the body went to the spool folder.
  bool Spooled() const { return FFile >= 0; }

 private:
  void StartSpool();

  std::string FMemory;
  int FFile = -1;
  size_t FSize = 0;
  void* FMap = nullptr;
  TSpooledBytesHold FHold;
};

}  // namespace quarn
