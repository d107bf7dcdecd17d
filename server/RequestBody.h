// The body of a request as the server holds it once read. A small body stays in memory; a
// larger one goes, as it arrives, into an unnamed file of the spool folder and is mapped from
// it. Until its sender is known a request holds nothing of the process's own memory beyond a
// small buffer: the mapped pages are the system's file cache, which the system takes back
// when it needs them, and only the pages that are read come in at all.
//
// What a request writes from its body to the data volume (its spool file, an upload's content
// and its large form fields, a script's files, a release archive, an image, a body passed on)
// is one hold (TSpooledBytesHold), counted against bounds on what bodies may take of the
// volume at once. A hold counts what has been written, never more: the length a body
// announces only has a body refused at once when it could not fit beside what is held
// already. A hold past a bound is refused (ESpooledBodyRefused, 503) with its bound's message.
//
//   - Until its sender is known (a session that passes, in the URL or in the body's first
//     bytes) a body counts under the sender's address: the client a trusted proxy names,
//     else the peer. A sender address holds at most cSpooledBytesPerSender; the senders not
//     known yet hold one share together, however many addresses they send from: at most
//     cSpooledBytesPerProcess, and never more than a quarter of what the volume has free
//     beside them (looked at whenever a hold grows by a step); past them: cSpoolRefusedMessage.
//   - Once its sender is known, what the body held and what it writes from then on count
//     under the caller (the organisation it signs in for; the users of no organisation
//     together; else its address). Of what the volume would have free without the bodies,
//     a caller holds at most a quarter (cKnownCallerShare) of what the other known callers
//     leave, and the known callers of the process together at most five eighths
//     (KnownCallersRoom): two callers that hold their shares (a quarter, and a quarter of
//     the rest: 7/16) leave a third its whole share beside them (a quarter of the 9/16 they
//     leave: 37/64 in all), so that neither one caller nor two leave another without room
//     (cCallerBodiesRefusedMessage, cKnownBodiesRefusedMessage). What unknown senders hold
//     is not weighed against a known caller: it counts as free space there.
//
// A small body (one that writes at most cSmallBodyHoldBytes) counts against its key's share
// as a large one does: weighed as what it will come to beside what its key holds in other
// bodies (an address: cSpooledBytesPerSender, and with the other senders not known yet their
// one share; a caller: its share above, unless it is the caller's only body, which a full
// volume answers when it is written), so that many small bodies, of one key or of many
// addresses, never take more than large ones may. A known caller's small body is never
// weighed against what other callers hold together (the known callers' room), nor against
// what unknown senders hold; a body kept in memory holds nothing at all.
//
// The bounds hold in each of the web server's processes; the shares of the free space hold
// across them as each one looks at the volume (with n processes spooling at once, what they
// have written together stays below their shares of the free space they found).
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
// What the bodies of known callers may hold, of what the volume would have free without the
// bodies being received: one caller a quarter of what the others leave; all known callers of
// the process together five eighths (KnownCallersRoom).
inline constexpr uint64_t cKnownCallerShare = 4;  // a quarter
inline constexpr uint64_t KnownCallersRoom(uint64_t ARoom) { return ARoom / 8 * 5; }
inline constexpr const char* cCallerBodiesRefusedMessage =
    "This request's body, with the others its caller is sending, would take more of the data volume than one caller "
    "may hold at once; send this one again later.";
inline constexpr const char* cKnownBodiesRefusedMessage =
    "The server holds as many large request bodies as the data volume takes at once; send this one again later.";

// The folder of the bodies' unnamed files (empty: every body stays in memory). Set at start;
// the folder is made (mode 0700) when the first body needs it.
void SetRequestBodySpoolFolder(const std::string& AFolder);
std::string RequestBodySpoolFolder();
// What the bodies of senders not known yet hold now (written, or held just before it is
// written), in all and of one sender address.
uint64_t SpooledBodyBytes();
uint64_t SpooledBodyBytesOf(const std::string& ASender);
// What the bodies of known callers hold now, in all and of one caller (the name the hold was
// told, else the sender's address).
uint64_t KnownBodyBytes();
uint64_t KnownBodyBytesOf(const std::string& ACaller);

// What one request writes from its body to the data volume, held against the bounds above:
// under its sender's address until the sender is known, under the caller from then on. A
// request's spool file and the files its handler writes from the body share one hold; what is
// held goes back with Release or with the hold's end.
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
  // (a session that passes), and if so who the caller is (ACaller; left empty: the sender's
  // address). AHead: the body's first bytes where they are at hand (a spooled body's), else
  // empty. It must not raise.
  using TSenderCheck = std::function<bool(std::string_view AHead, std::string& ACaller)>;
  void SetSenderCheck(TSenderCheck ACheck) { FSenderCheck = std::move(ACheck); }
  // Asks the check (once); true when the sender is known.
  bool CheckSender(std::string_view AHead);
  // The sender's session has passed, as the caller ACaller (empty: the sender's address):
  // what is held counts under the caller from now on, beside no sender not known yet. A
  // second call changes nothing.
  void SenderKnown(std::string ACaller = {});
  bool IsSenderKnown() const { return FKnown; }
  // Whom the hold counts under: the caller once the sender is known, else the sender.
  const std::string& Key() const { return FKnown ? FCaller : FSender; }
  // Holds ACount more bytes to be written to AFolder; false when a bound would be passed (and
  // nothing more is held; RefusalMessage says which). Within cSmallBodyHoldBytes, only its
  // key's share is weighed (see above).
  bool TryHold(uint64_t ACount, const std::string& AFolder);
  // The same, raising ESpooledBodyRefused with RefusalMessage past a bound (before anything
  // is written).
  void HoldBeforeWrite(uint64_t ACount, const std::string& AFolder);
  // The message of the bound that refused the last TryHold.
  const char* RefusalMessage() const { return FRefusal; }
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
  std::string FCaller;
  int64_t FAnnounced = -1;
  uint64_t FHeld = 0;     // counted against the bounds
  uint64_t FWritten = 0;  // of that, written to the volume
  uint64_t FLookedAt = 0;  // the held bytes when the volume was looked at last
  uint64_t FRoom = 0;      // what the volume would have free without the bodies weighed here, then
  bool FLooked = false;
  bool FKnown = false;
  bool FSenderChecked = false;
  bool FLarge = false;  // passed cSmallBodyHoldBytes: its announced length was weighed (under the bounds of now)
  const char* FRefusal = cSpoolRefusedMessage;
  TSenderCheck FSenderCheck;
};

// A body refused for the bounds above (cSpoolRefusedMessage, 503): answered in the call's own form.
class ESpooledBodyRefused : public EPVXClientException {
 public:
  using EPVXClientException::EPVXClientException;
  const char* ClassName() const noexcept override { return "ESpooledBodyRefused"; }
};

// Raises ESpooledBodyRefused(AMessage, 503).
[[noreturn]] void RefuseSpooledBody(const char* AMessage = cSpoolRefusedMessage);

// A file written from a request's body (an upload's content, a script's files, a release
// archive, an image, a body passed on): each write is held on the request's hold before it
// is written. A file the stream owns gives its bytes back when the stream goes; a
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
