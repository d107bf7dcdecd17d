#include "domain/FolderSearch.h"

#include <fnmatch.h>
#include <sys/stat.h>

namespace quarn {

namespace {

// The entry at F.Next that the pattern names, into F; false when none is left.
bool TakeMatchingEntry(TSearchRecW& F) {
  while (F.Next < F.Entries.size()) {
    const TFolderEntry& e = F.Entries[F.Next++];
    // "*.*" names every entry, as "*" does: a name without a dot too.
    if (F.Pattern != "*" && F.Pattern != "*.*" && ::fnmatch(F.Pattern.c_str(), e.Name.c_str(), 0) != 0) continue;
    F.Name = e.Name;
    F.Size = e.Size;
    F.Attr = (e.IsFolder ? faDirectory : 0) | (e.IsHidden ? faHidden : 0);
    return true;
  }
  return false;
}

}  // namespace

int FindFirstW(const std::string& APath, int AAttr, TSearchRecW& F) {
  FindCloseW(F);
  const size_t slash = APath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : APath.substr(0, slash));
  std::string pattern = slash == std::string::npos ? APath : APath.substr(slash + 1);
  if (pattern.empty()) pattern.push_back('*');
  F.Pattern = std::move(pattern);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return cFindPathNotFound;
  F.Entries = ListFolder(folder, (AAttr & faDirectory) != 0, true, (AAttr & faHidden) != 0);
  F.Open = true;
  if (TakeMatchingEntry(F)) return 0;
  FindCloseW(F);
  return cFindNoMoreFiles;
}

int FindNextW(TSearchRecW& F) {
  if (!F.Open || !TakeMatchingEntry(F)) return cFindNoMoreFiles;
  return 0;
}

void FindCloseW(TSearchRecW& F) {
  F.Entries.clear();
  F.Next = 0;
  F.Open = false;
}

}  // namespace quarn
