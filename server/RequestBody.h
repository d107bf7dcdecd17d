// The body of a request as the server holds it once read. A small body stays in memory; a
// larger one goes, as it arrives, into an unnamed file of the spool folder and is mapped from
// it. Until its sender is known a request holds nothing of the process's own memory beyond a
// small buffer: the mapped pages are the system's file cache, which the system takes back
// when it needs them, and only the pages that are read come in at all.
//
// The spool files hold the bodies of senders whose session is not known yet (it is inside
// the body), so what they may take of the volume is bounded. What a request writes from its
// body before its sender is known (its spool file, an upload's content, a script's files, a
// release archive) is one hold (TSpooledBytesHold), counted under the sender's address: the
// client a trusted proxy names, else the peer. A sender address holds at most
// cSpooledBytesPerSender, the process at most cSpooledBytesPerProcess, and never more than a
// quarter of what the volume has free beside them (looked at whenever a hold grows by a
// step). A hold counts what has been written, never more: the length a body announces only
// has a body refused at once when it could not fit beside what its sender, or the process,
// holds already. A hold past a bound is refused with cSpoolRefusedMessage (503).
//
// Two kinds of body are never refused for what unknown senders hold: a small one (a request
// that writes at most cSmallBodyHoldBytes from its body is counted, but weighed only against
// a quarter of the volume's free space on its own: it costs no more than a body kept in
// memory), and one whose sender has become known (a session that passed, in the URL or in
// the body's first bytes): from then on its hold counts nothing and what it held is given
// back.
//
// The bounds on senders and on the process hold in each of the web server's processes; the
// quarter of the free space holds across them as each one looks at the volume (with n
// processes spooling at once, what they have written together stays below n/(n+3) of the
// free space they found, and each is held to its own total).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/StoredFile.h"
#include "base/ParseBudget.h"
#include "base/SystemExceptions.h"

namespace quarn {

// A body larger than this goes to the spool folder (when one is set); one of up to this
// size is a small call's, whose parse draws on a pool of its own (base/ParseBudget.h).
inline constexpr size_t cBodyKeptInMemoryBytes = cSmallParseTextBytes;
// What the spooled bodies of one sender address, and of the process, may hold together.
inline constexpr uint64_t cSpooledBytesPerSender = uint64_t(128) << 20;
inline constexpr uint64_t cSpooledBytesPerProcess = uint64_t(512) << 20;
// What a request may write from its body, before its sender is known, without ever being
// refused for what others hold: a small body's.
inline constexpr uint64_t cSmallBodyHoldBytes = cBodyKeptInMemoryBytes;
inline constexpr const char* cSpoolRefusedMessage =
    "The server holds as many large request bodies as it takes from callers not known yet; send this one again "
    "later.";

// The folder of the bodies' unnamed files (empty: every body stays in memory). Set at start;
// the folder is made (mode 0700) when the first body needs it.
void SetRequestBodySpoolFolder(const std::string& AFolder);
std::string RequestBodySpoolFolder();
// What the bodies of senders not known yet hold now (written, or held just before it is
// written), in all and of one sender address.
uint64_t SpooledBodyBytes();
uint64_t SpooledBodyBytesOf(const std::string& ASender);

// What one request writes from its body to the data volume while its sender is not known,
// held against the bounds above. A request's spool file and the files its handler writes
// from the body share one hold; what is held goes back with Release, with SenderKnown or
// with the hold's end.
class TSpooledBytesHold {
 public:
  TSpooledBytesHold() = default;
  ~TSpooledBytesHold() { Release(); }
  TSpooledBytesHold(const TSpooledBytesHold&) = delete;
  TSpooledBytesHold& operator=(const TSpooledBytesHold&) = delete;

  // The sender's address and the length its headers announce (negative: none).
  void SetSender(std::string ASender, int64_t AAnnounced);
  const std::string& Sender() const { return FSender; }
  // Asked once, when the hold first passes cSmallBodyHoldBytes: whether the sender is known
  // (a session that passes). AHead: the body's first bytes where they are at hand (a spooled
  // body's), else empty. It must not raise.
  void SetSenderCheck(std::function<bool(std::string_view AHead)> ACheck) { FSenderCheck = std::move(ACheck); }
  // Asks the check (once); true when the sender is known.
  bool CheckSender(std::string_view AHead);
  // The sender's session has passed: what is held goes back, and nothing is held from now on.
  void SenderKnown();
  bool IsSenderKnown() const { return FKnown; }
  // Holds ACount more bytes to be written to AFolder; false when a bound would be passed (and
  // nothing more is held). Once the sender is known, true; within cSmallBodyHoldBytes, true
  // unless the body alone would pass a quarter of the volume's free space.
  bool TryHold(uint64_t ACount, const std::string& AFolder);
  // The same, raising ESpooledBodyRefused past a bound (before anything is written).
  void HoldBeforeWrite(uint64_t ACount, const std::string& AFolder);
  // Counts bytes written to the volume (they no longer show as its free space).
  void Written(uint64_t ABytes);
  // A file of ABytes that was held and written is gone.
  void Dropped(uint64_t ABytes) { GiveBack(ABytes, ABytes); }
  // ABytes that were held were not written after all.
  void NotWritten(uint64_t ABytes) { GiveBack(ABytes, 0); }
  // Gives back what is held (the body is gone).
  void Release();
  uint64_t Held() const { return FHeld; }

 private:
  void GiveBack(uint64_t AHeld, uint64_t AWritten);

  std::string FSender;
  int64_t FAnnounced = -1;
  uint64_t FHeld = 0;     // counted against the bounds
  uint64_t FWritten = 0;  // of that, written to the volume
  uint64_t FLookedAt = 0;  // the held bytes when the volume was looked at last
  bool FLooked = false;
  bool FKnown = false;
  bool FSenderChecked = false;
  bool FLarge = false;  // passed cSmallBodyHoldBytes: its announced length was weighed
  std::function<bool(std::string_view)> FSenderCheck;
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
// files, a release archive, a body passed on): each write is held on the request's hold
// before it is written. A file the stream owns gives its bytes back when the stream goes; a
// file it borrows stays held as long as the hold. Reads, seeks and sizes are the file's.
class THeldBodyStream : public TStream {
 public:
  // The stream owns AFile.
  THeldBodyStream(std::unique_ptr<TStream> AFile, std::string AFolder, std::shared_ptr<TSpooledBytesHold> AHold);
  // AFile outlives the stream.
  THeldBodyStream(TStream& AFile, std::string AFolder, std::shared_ptr<TSpooledBytesHold> AHold);
  ~THeldBodyStream() override;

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
  std::shared_ptr<TSpooledBytesHold> FHold;
  uint64_t FWritten = 0;
};

class TRequestBody : public TWriteOnlyStream {
 public:
  TRequestBody() = default;
  ~TRequestBody() override;
  TRequestBody(const TRequestBody&) = delete;
  TRequestBody& operator=(const TRequestBody&) = delete;

  // The hold the spool file counts on (the request's), said before the body is written.
  void SetHold(std::shared_ptr<TSpooledBytesHold> AHold) { FHold = std::move(AHold); }
  // A hold of its own: the sender's address and the length its headers announce (negative: none).
  void SetSender(std::string ASender, int64_t AAnnounced);
  // Appends; past cBodyKeptInMemoryBytes the bytes go to the spool file. A spool file that
  // cannot be written raises EInOutError with the system's reason (cDataVolumeFullMessage on a full volume);
  // a body past the bounds on spooled bodies raises ESpooledBodyRefused.
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t GetSize() override { return static_cast<int64_t>(FSize); }

  // Ends the writing: a spooled body is mapped. Raises EInOutError when it cannot be.
  void Finish();
  // The bytes (after Finish); valid while the body is.
  std::string_view View() const;
  // Whether the body went to the spool folder.
  bool Spooled() const { return FFile >= 0; }

 private:
  void StartSpool(size_t AIncoming);

  std::string FMemory;
  int FFile = -1;
  size_t FSize = 0;
  void* FMap = nullptr;
  std::shared_ptr<TSpooledBytesHold> FHold;
  uint64_t FHeldWritten = 0;  // bytes of the spool file written while they were held
  uint64_t FHeldAhead = 0;    // bytes held before the file was made, not written yet
};

}  // namespace quarn
