/*
 * Turns a name from a caller into a relative path with its steps joined by "/", or tells why it is
 * refused. ResolveRelativePath does this on the text alone, under a set of rules; the named
 * variants choose the rules, and two of them first cut the name down to its last step. The
 * functions at the end ask the disk instead: they make both paths canonical, which resolves links
 * and "..", and then compare them. Their answers describe the disk only at the moment of the call.
 */
#include "base/SafePaths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/SystemExt.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

bool IsControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether the real path `AFile` lies strictly inside the real path `AFolder`.
bool CanonicalInside(const fs::path& AFolder, const fs::path& AFile) {
  const std::string f = AFile.string();
  std::string base = AFolder.string();
  // The closing separator keeps "/data/up" from matching "/data/upload/x". A root folder already
  // ends in one and gets no second.
  if (base.empty() || base.back() != '/') base.push_back('/');
  return f.size() > base.size() && f.compare(0, base.size(), base) == 0;
}

// The part of a name after its last "/" or "\".
std::string_view LastStep(std::string_view AName) {
  const size_t sep = AName.find_last_of("/\\");
  return sep == std::string_view::npos ? AName : AName.substr(sep + 1);
}

// A letter and a colon are enough, whatever follows: "C:" and "c:x" both count.
bool IsDrive(std::string_view AStep) {
  if (AStep.size() < 2 || AStep[1] != ':') return false;
  const char c = AStep[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// APath is cleared first and filled only at the end, so it is empty after every fault. AName must
// not view APath's own text, since the steps are views into AName until they are joined. With
// empty steps dropped and parents folded, "a/./b/../c" collects a and b, takes b back, adds c and
// gives "a/c".
TPathFault ResolveRelativePath(std::string_view AName, const TPathRules& ARules, std::string& APath) {
  APath.clear();
  if (ARules.MaxLength != 0 && AName.size() > ARules.MaxLength) return TPathFault::TooLong;
  for (char ch : AName) {
    const auto c = static_cast<unsigned char>(ch);
    // A zero byte is refused in every mode but Allowed; the other control bytes only under
    // Refused.
    if (c == 0 && ARules.ControlBytes != TControlBytes::Allowed) return TPathFault::ControlByte;
    if (IsControlByte(c) && ARules.ControlBytes == TControlBytes::Refused) return TPathFault::ControlByte;
    if (c == '\\' && ARules.Backslash == TBackslash::Refuse) return TPathFault::Backslash;
  }
  const bool backslashSeparates = ARules.Backslash == TBackslash::Separator;
  auto isSeparator = [&](char c) { return c == '/' || (c == '\\' && backslashSeparates); };
  if (AName.empty()) return ARules.AllowTop ? TPathFault::None : TPathFault::Empty;
  // Tested before the leading separator, so under SingleStep "/a" is reported as Separator and not
  // as Absolute.
  if (ARules.SingleStep && std::any_of(AName.begin(), AName.end(), isSeparator)) return TPathFault::Separator;
  if (isSeparator(AName.front()) && !ARules.LeadingSeparator) return TPathFault::Absolute;

  std::vector<std::string_view> steps;
  size_t start = 0;
  if (isSeparator(AName.front())) start = 1;  // the top
  // The bound includes the end of the name, so a closing separator yields one last empty step:
  // after "a" in "a/", start is 2, equal to the size.
  while (start <= AName.size()) {
    size_t end = start;
    while (end < AName.size() && !isSeparator(AName[end])) ++end;
    const std::string_view step = AName.substr(start, end - start);
    const bool last = end >= AName.size();
    start = end + 1;
    if (step.empty() || step == ".") {
      if (ARules.DropEmptySteps) continue;
      // "a/": the separator closes the name of a folder.
      if (step.empty() && last && ARules.TrailingSeparator && !steps.empty()) continue;
      return TPathFault::EmptyStep;
    }
    if (ARules.MaxStepLength != 0 && step.size() > ARules.MaxStepLength) return TPathFault::StepTooLong;
    if (step == "..") {
      // For "a/../../b", Fold takes a back and then fails with ClimbsOut at the second "..", Clamp
      // stays at the top and gives "b", and Drop ignores both and gives "a/b".
      switch (ARules.ParentStep) {
        case TParentStep::Refuse: return TPathFault::ParentStep;
        case TParentStep::Fold:
          if (steps.empty()) return TPathFault::ClimbsOut;
          steps.pop_back();
          continue;
        case TParentStep::Clamp:
          if (!steps.empty()) steps.pop_back();
          continue;
        case TParentStep::Drop: continue;
      }
    }
    steps.push_back(step);
  }
  // Steps can run out even when the name had some, as in "a/.." when folded. Past this check there
  // is at least one, which the subtraction and front() below rely on.
  if (steps.empty()) return ARules.AllowTop ? TPathFault::None : TPathFault::Empty;
  // Checked on the steps that remain: folding "x/../C:/y" brings the drive to the front only at
  // the end.
  if (ARules.RefuseDrive && IsDrive(steps.front())) return TPathFault::Absolute;
  size_t size = steps.size() - 1;
  for (std::string_view step : steps) size += step.size();
  APath.reserve(size);
  for (std::string_view step : steps) {
    if (!APath.empty()) APath.push_back('/');
    APath.append(step);
  }
  return TPathFault::None;
}

// ---------------------------------------------------------------------------------------
// Named variants.

TPathFault RelativePathFault(std::string_view AName, std::string& APath) {
  static constexpr TPathRules cRules{.MaxStepLength = cMaxFileNameBytes};
  return ResolveRelativePath(AName, cRules, APath);
}

bool SafeRelativePath(std::string_view AName, std::string& APath) {
  return RelativePathFault(AName, APath) == TPathFault::None;
}

// A leading separator is accepted and left out, and ".." vanishes without taking a folder back:
// "/docs/../a.txt" becomes "docs/a.txt".
bool UploadedFilePath(std::string_view AName, std::string& APath) {
  static constexpr TPathRules cRules{.ParentStep = TParentStep::Drop,
                                     .ControlBytes = TControlBytes::Refused,
                                     .LeadingSeparator = true,
                                     .MaxStepLength = cMaxFileNameBytes};
  return ResolveRelativePath(AName, cRules, APath) == TPathFault::None;
}

// Climbing stops at the top and the result has no leading "/": "/a/../../b" gives "b", and "/"
// gives an empty path, which here means the top and not a failure.
std::string FoldURLPath(std::string_view AName) {
  static constexpr TPathRules cRules{.ParentStep = TParentStep::Clamp,
                                     .ControlBytes = TControlBytes::Allowed,
                                     .LeadingSeparator = true,
                                     .RefuseDrive = false,
                                     .AllowTop = true,
                                     .MaxLength = 0};
  std::string path;
  ResolveRelativePath(AName, cRules, path);  // cannot fail under these rules
  return path;
}

// Only the verdict is wanted, so the resolved name is thrown away. Empty steps are not dropped,
// which makes "." a fault.
TPathFault SingleNameFault(std::string_view AName) {
  static constexpr TPathRules cRules{.ControlBytes = TControlBytes::Refused,
                                     .DropEmptySteps = false,
                                     .RefuseDrive = false,
                                     .SingleStep = true,
                                     .MaxLength = 0,
                                     .MaxStepLength = cMaxFileNameBytes};
  std::string name;
  return ResolveRelativePath(AName, cRules, name);
}

std::string SafeUploadFileName(std::string_view AName) {
  static constexpr TPathRules cRules{.ControlBytes = TControlBytes::Refused,
                                     .DropEmptySteps = false,
                                     .RefuseDrive = false,
                                     .SingleStep = true,
                                     .MaxLength = cMaxFileNameBytes};
  // Folders sent along with the name are cut off, not refused: "C:\docs\a.txt" leaves "a.txt" for
  // the rules to judge.
  const std::string step = Trim(LastStep(AName));
  std::string name;
  if (ResolveRelativePath(step, cRules, name) != TPathFault::None) return {};
  if (name.front() == '.') return {};  // hidden
  return name;
}

bool LinkedFileBaseName(std::string_view AName, std::string& AFileName) {
  static constexpr TPathRules cRules{.DropEmptySteps = false,
                                     .RefuseDrive = false,
                                     .SingleStep = true,
                                     .MaxLength = 0};
  return ResolveRelativePath(LastStep(AName), cRules, AFileName) == TPathFault::None;
}

// ---------------------------------------------------------------------------------------
// On disk.

bool LiesInsideFolder(const std::string& AFolder, const std::string& APath) {
  if (AFolder.empty() || APath.empty()) return false;
  std::error_code ec;
  // canonical fails for a path that does not exist, so a missing folder or file counts as not
  // inside. The folder itself is not inside either.
  const fs::path folder = fs::canonical(AFolder, ec);
  if (ec) return false;
  const fs::path file = fs::canonical(APath, ec);
  if (ec) return false;
  return CanonicalInside(folder, file);
}

bool IsOrHoldsPath(const std::string& AFolder, const std::string& APath) {
  if (AFolder.empty() || APath.empty()) return false;
  std::error_code ec;
  const fs::path folder = fs::canonical(AFolder, ec);
  if (ec) return false;
  const fs::path path = fs::canonical(APath, ec);
  if (ec) return false;
  // Unlike LiesInsideFolder, this also accepts the folder itself, even when the two arguments
  // reach it by different links.
  return folder == path || CanonicalInside(folder, path);
}

std::string ResolveFileInFolder(const std::string& AFolder, std::string_view AName) {
  static constexpr TPathRules cRules{.Backslash = TBackslash::Refuse,
                                     .ControlBytes = TControlBytes::Refused,
                                     .DropEmptySteps = false,
                                     .RefuseDrive = false};
  if (AFolder.empty()) return {};
  std::string relative;
  // The result never starts with "/". That matters for the join below, because an absolute
  // right-hand side would replace the folder.
  if (ResolveRelativePath(AName, cRules, relative) != TPathFault::None) return {};
  std::error_code ec;
  const fs::path folder = fs::canonical(AFolder, ec);
  if (ec) return {};
  // Links are resolved: the file must still lie inside the folder.
  const fs::path file = fs::canonical(folder / relative, ec);
  // The path is already canonical, so this judges the target of a link, not the link; folders and
  // devices are refused.
  if (ec || !fs::is_regular_file(file, ec)) return {};
  // The rules on the text cannot see links: "a/b" passes them even if a is a link that leads out
  // of the folder.
  if (!CanonicalInside(folder, file)) return {};
  return file.string();
}

}  // namespace quarn
