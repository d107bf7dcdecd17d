/*
 * Splits a multipart stream, written in pieces of any size, into sections without holding the
 * whole upload. Write hands bytes to Scan, which passes what lies between boundaries to Segment
 * and reports each boundary to Boundary; FState decides whether those bytes are skipped, header or
 * body. Body bytes end in the section's own memory or in a stream supplied by a callback, and
 * OnSection gets the section when the next boundary closes it. Finish follows the last Write, to
 * pass on what Scan still holds back.
 */
#include "base/MultipartSplitter.h"

#include <algorithm>
#include <utility>

namespace quarn {

TMultipartSplitter::TMultipartSplitter(std::string ABoundary, TMultipartLimits ALimits)
    : FBoundary(std::move(ABoundary)), FLimits(ALimits) {
  // Scan relies on a non-empty boundary: with a size of 0 its b - 1 would wrap round.
  if (FBoundary.size() < 3) throw EMultipartError("The request has no multipart boundary");
}

TMultipartSplitter::~TMultipartSplitter() = default;

size_t TMultipartSplitter::FindBoundary(std::string_view AData, std::string_view ABoundary, size_t AFrom) {
  if (ABoundary.empty() || AFrom > AData.size()) return std::string_view::npos;
  return AData.find(ABoundary, AFrom);
}

int64_t TMultipartSplitter::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  FTotal += ACount;
  // After the end (or a stop) what comes is dropped.
  if (FFinished) return ACount;
  // Taken in pieces, so that the work buffer stays small whatever the caller hands over.
  constexpr size_t cPiece = 65536;
  const char* p = static_cast<const char*>(ABuffer);
  // FFinished is tested before each piece because a callback may call Stop during Scan; the rest
  // is then dropped, yet the full count is returned.
  for (size_t left = static_cast<size_t>(ACount); left > 0 && !FFinished;) {
    const size_t n = std::min(left, cPiece);
    Scan(p, n);
    p += n;
    left -= n;
  }
  return ACount;
}

void TMultipartSplitter::Scan(const char* AData, size_t ACount) {
  FWork.append(AData, ACount);
  const size_t b = FBoundary.size();
  size_t pos = 0;
  while (true) {
    const size_t hit = FindBoundary(FWork, FBoundary, pos);
    if (hit == std::string::npos) break;
    // These bytes go out before Boundary runs, as they belong to the section it closes.
    Segment(FWork.data() + pos, hit - pos);
    Boundary(FWorkAt + static_cast<int64_t>(hit));
    pos = hit + b;
    if (FFinished) {
      FWork.clear();
      return;
    }
  }
  // The last bytes may begin a boundary that the next piece completes.
  const size_t keep = std::min(FWork.size() - pos, b - 1);
  // With boundary "--ab" and "xy--a" in FWork, keep is 3 and end is 2: "xy" goes out, "--a" waits,
  // and FWorkAt grows by 2 to remain the stream offset of FWork's first byte.
  const size_t end = FWork.size() - keep;
  if (end > pos) Segment(FWork.data() + pos, end - pos);
  FWork.erase(0, end);
  FWorkAt += static_cast<int64_t>(end);
}

void TMultipartSplitter::Finish() {
  if (FFinished) return;
  if (!FWork.empty()) Segment(FWork.data(), FWork.size());
  FWork.clear();
  // A section that no boundary closes (the closing "--", a cut-off body) is dropped.
  Stop();
}

void TMultipartSplitter::Stop() {
  FFinished = true;
  FTarget = nullptr;
  FState = stSkip;
}

void TMultipartSplitter::Segment(const char* AData, size_t ACount) {
  if (ACount == 0) return;
  switch (FState) {
    case stPreamble:
    case stSkip: return;
    case stBody: BodyBytes(AData, ACount); return;
    case stHeader: {
      std::string& header = FSection.Header;
      // The blank line may straddle two calls, so the search steps back 3 bytes: a 40-byte header
      // ending in CR LF CR is searched from 37, and a following LF completes the match there.
      const size_t from = header.size() < 3 ? 0 : header.size() - 3;
      header.append(AData, ACount);
      const size_t blank = header.find("\r\n\r\n", from);
      if (blank == std::string::npos) {
        // No blank line within the limit: the section is void.
        if (header.size() > FLimits.MaxHeaderSize) {
          header.clear();
          FState = stSkip;
        }
        return;
      }
      if (blank + 4 > FLimits.MaxHeaderSize) {
        header.clear();
        FState = stSkip;
        return;
      }
      // The body bytes are copied out before the cut, so that OnBodyTarget sees a header ending at
      // its blank line.
      std::string rest = header.substr(blank + 4);
      header.resize(blank + 4);
      StartBody();
      if (!rest.empty()) BodyBytes(rest.data(), rest.size());
      return;
    }
  }
}

void TMultipartSplitter::StartBody() {
  FState = stBody;
  FTarget = OnBodyTarget ? OnBodyTarget(FSection) : nullptr;
  FSection.BodyStream = FTarget;
}

// Switches a field to a stream once it, or all in-memory fields together, would pass the memory
// limits with AIncoming added. The incoming bytes are not written here: the caller does that after
// the kept ones.
bool TMultipartSplitter::MoveFieldOutOfMemory(size_t AIncoming) {
  const size_t now = FSection.Body.size() + AIncoming;
  if (now <= FLimits.FieldBytesInMemory && FFieldsInMemory + now <= FLimits.FieldsInMemory) return false;
  TStream* target = OnFieldTarget(FSection);
  if (!target) {
    FFieldStays = true;  // not asked again for this field
    return false;
  }
  FTarget = target;
  FSection.BodyStream = target;
  FFieldMoved = true;
  // What memory held of the field so far goes first.
  std::string kept;
  kept.swap(FSection.Body);
  FFieldWritten = static_cast<int64_t>(kept.size());
  if (!kept.empty()) target->WriteBuffer(kept.data(), static_cast<int64_t>(kept.size()));
  return true;
}

void TMultipartSplitter::FlushBodyBytes(const char* AData, size_t ACount) {
  if (ACount == 0) return;
  if (!FTarget && OnFieldTarget && !FFieldStays) MoveFieldOutOfMemory(ACount);
  if (FTarget) {
    // Only a field moved out of memory is held to MaxFieldSize here; a stream from OnBodyTarget is
    // not.
    if (FFieldMoved) {
      if (static_cast<uint64_t>(FFieldWritten) + ACount > FLimits.MaxFieldSize)
        throw EMultipartError("A form field of the upload is larger than " + std::to_string(FLimits.MaxFieldSize) +
                              " bytes");
      FFieldWritten += static_cast<int64_t>(ACount);
    }
    FTarget->WriteBuffer(AData, static_cast<int64_t>(ACount));
    return;
  }
  if (FSection.Body.size() + ACount > FLimits.MaxFieldSize)
    throw EMultipartError("A form field of the upload is larger than " + std::to_string(FLimits.MaxFieldSize) + " bytes");
  FSection.Body.append(AData, ACount);
}

void TMultipartSplitter::BodyBytes(const char* AData, size_t ACount) {
  FSection.BodySize += static_cast<int64_t>(ACount);
  // A section not split keeps every byte.
  if (!FLimits.SplitHeaders) return FlushBodyBytes(AData, ACount);
  // The last two bytes wait: they may be the CR LF before the boundary.
  if (ACount >= 2) {
    // At least two newer bytes have come, so the old tail cannot be the CR LF before the boundary.
    FlushBodyBytes(FTail.data(), FTail.size());
    FlushBodyBytes(AData, ACount - 2);
    FTail.assign(AData + ACount - 2, 2);
  } else {
    // A tail of "a", CR plus a single LF makes three bytes: "a" is flushed and CR LF waits.
    FTail.append(AData, ACount);
    if (FTail.size() > 2) {
      FlushBodyBytes(FTail.data(), FTail.size() - 2);
      FTail.erase(0, FTail.size() - 2);
    }
  }
}

void TMultipartSplitter::EndSection() {
  // BodySize already counts the waiting tail, so a dropped CR LF is taken off again. Without
  // SplitHeaders the tail is empty and nothing changes.
  if (FSection.BodySize > 1 && FTail == "\r\n") {
    FSection.BodySize -= 2;
  } else {
    FlushBodyBytes(FTail.data(), FTail.size());
  }
  FTail.clear();
  if (!FSection.BodyStream) FFieldsInMemory += FSection.Body.size();
  if (OnSection) OnSection(FSection);
}

void TMultipartSplitter::Boundary(int64_t AAt) {
  if (FState != stPreamble) {
    // The first boundary only ends the preamble; each later one counts a section, void ones
    // included.
    if (++FSectionCount > FLimits.MaxSections)
      throw EMultipartError("The upload has more than " + std::to_string(FLimits.MaxSections) + " parts");
    if (FState == stBody) {
      FSection.End = AAt;
      EndSection();
      if (FFinished) return;  // stopped by the section's receiver
    }
  }
  FSection = TMultipartSection();
  FSection.Index = FSectionCount;
  FSection.Start = AAt + static_cast<int64_t>(FBoundary.size());
  FTail.clear();
  FTarget = nullptr;
  FFieldMoved = false;
  FFieldStays = false;
  FFieldWritten = 0;
  FState = stHeader;
  if (!FLimits.SplitHeaders) StartBody();
}

}  // namespace quarn
