// The one reader of the multipart form grammar ("multipart/form-data"): a body written into
// it, in pieces of any size and in order, is split into its sections as it comes, and each
// complete section is handed over. Every walk of a multipart body goes through it: the upload
// handlers' form fields and file content, the multipart form reader that turns a body into
// files of a folder (domain/MultiPartReader.h), and the in-memory multipart steps that the
// upload handlers name (data/DataNames.h).
//
// A section is the bytes between one occurrence of the boundary ("--" + the content type's
// boundary) and the next (FindBoundary is the one search for it); it is split at its first
// CR LF CR LF into header and body, and a body longer than one byte loses one final CR LF.
// A section without the blank line (or with a header longer than MaxHeaderSize) contributes
// nothing; the bytes before the first boundary and after the last one (the closing "--" and
// anything after it, or a section cut off by the end of the body) are dropped.
//
// Memory: a section's body goes to the stream that OnBodyTarget gives for it, or is kept in
// memory within MaxFieldSize (a form field). With OnFieldTarget, a field kept in memory that
// grows past FieldBytesInMemory, or past what the body's fields kept in memory may hold
// together (FieldsInMemory), moves to the stream OnFieldTarget gives, still within
// MaxFieldSize: what one body keeps in memory stays small, however many fields it sends.
// Too many sections, or a field past MaxFieldSize, raise EMultipartError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/StoredFile.h"
#include "base/SystemExt.h"

namespace quarn {

QUARN_EXCEPTION_CLASS(EMultipartError, Exception);

struct TMultipartLimits {
  int32_t MaxSections = 256;      // sections in one body
  size_t MaxHeaderSize = 16384;   // a section's header; a longer one makes the section void
  size_t MaxFieldSize = 1048576;  // a field's body (kept in memory, or moved to OnFieldTarget's stream)
  // With OnFieldTarget: what one field, and the body's fields together, keep in memory.
  size_t FieldBytesInMemory = 4096;
  size_t FieldsInMemory = 65536;
  // False: a section is not split; its bytes, whole (from right after its boundary up to the
  // next, no CR LF dropped), are its body.
  bool SplitHeaders = true;
};

// One complete section.
struct TMultipartSection {
  int32_t Index = 0;              // 0 for the first section of the body
  std::string Header;             // up to and including the blank line (CR LF CR LF)
  std::string Body;               // the body, when it was kept in memory
  TStream* BodyStream = nullptr;  // the stream that received the body instead
  int64_t BodySize = 0;
  int64_t Start = 0;  // the offset in the body of the section's first byte (right after its boundary)
  int64_t End = 0;    // the offset of the boundary that closes it
};

class TMultipartSplitter : public TWriteOnlyStream {
 public:
  // ABoundary: "--" + the boundary of the content type; raises EMultipartError when it is
  // shorter than three characters (the content type names none).
  explicit TMultipartSplitter(std::string ABoundary, TMultipartLimits ALimits = {});
  ~TMultipartSplitter() override;
  TMultipartSplitter(const TMultipartSplitter&) = delete;
  TMultipartSplitter& operator=(const TMultipartSplitter&) = delete;

  // Asked once a section's header is complete (with SplitHeaders false: as the section
  // starts): the stream its body is written to, or nullptr to keep the body in memory. A
  // stream given here must stay valid until the section ends; its content is the body only
  // when the section completes.
  std::function<TStream*(const TMultipartSection& ASection)> OnBodyTarget;
  // Asked when a body kept in memory grows past what memory keeps (see above): the stream the
  // body moves to (what it had so far first), or nullptr to keep it in memory. The same
  // validity as OnBodyTarget's.
  std::function<TStream*(const TMultipartSection& ASection)> OnFieldTarget;
  // Called for each complete section, in order.
  std::function<void(TMultipartSection& ASection)> OnSection;

  // A piece of the body.
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t GetSize() override { return FTotal; }

  // The end of the body.
  void Finish();
  // No more sections are wanted (called from OnSection, say): the rest is dropped.
  void Stop();
  // Sections seen so far (complete or not, with or without a blank line).
  int32_t SectionCount() const { return FSectionCount; }

  // The one search of the grammar: the first occurrence of ABoundary in AData at or after
  // AFrom; std::string_view::npos when there is none (also for an empty ABoundary).
  static size_t FindBoundary(std::string_view AData, std::string_view ABoundary, size_t AFrom = 0);

 private:
  enum TState : uint8_t { stPreamble, stHeader, stBody, stSkip };
  void Scan(const char* AData, size_t ACount);     // a piece of the body
  void Segment(const char* AData, size_t ACount);  // bytes of the current section
  void Boundary(int64_t AAt);                      // a boundary was seen at offset AAt
  void StartBody();
  void BodyBytes(const char* AData, size_t ACount);
  void FlushBodyBytes(const char* AData, size_t ACount);
  bool MoveFieldOutOfMemory(size_t AIncoming);
  void EndSection();

  std::string FBoundary;
  TMultipartLimits FLimits;
  std::string FWork;    // the bytes not yet known to hold no boundary
  int64_t FWorkAt = 0;  // the offset of FWork's first byte in the body
  std::string FTail;    // the last (up to two) body bytes, held back for the final CR LF
  TMultipartSection FSection;
  TStream* FTarget = nullptr;
  bool FFieldMoved = false;    // FTarget is OnFieldTarget's: MaxFieldSize still holds
  bool FFieldStays = false;    // OnFieldTarget gave no stream for the current field
  int64_t FFieldWritten = 0;   // bytes of the moved field written to FTarget
  size_t FFieldsInMemory = 0;  // field bytes handed over in memory so far
  TState FState = stPreamble;
  int32_t FSectionCount = 0;
  int64_t FTotal = 0;
  bool FFinished = false;
};

}  // namespace quarn
