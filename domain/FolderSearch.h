// Listing a folder entry by entry, in the runtime's first/next/close form, over ListFolder.
// The release does not walk its folders this way: it takes each folder's whole listing,
// sorted by name, from ListFolder itself (the payload's data folders, its image tree, the
// folders it deletes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/CryptUtils.h"

namespace quarn {

// Attribute bits of an entry and of the mask a search asks for.
inline constexpr int faHidden = 2;     // a name starting with "."
inline constexpr int faSysFile = 4;    // no entry has it here
inline constexpr int faDirectory = 16;
inline constexpr int faAnyFile = 63;
// The result of a search that found no (further) entry.
inline constexpr int cFindNoMoreFiles = 18;
// The result of a search whose folder cannot be read.
inline constexpr int cFindPathNotFound = 3;

// The search record: the entry found (name, size, attributes) and the rest of the listing.
struct TSearchRecW {
  std::string Name;
  int64_t Size = 0;
  int Attr = 0;
  std::vector<TFolderEntry> Entries;  // the listing, sorted by name
  size_t Next = 0;                    // the entry after the current one
  std::string Pattern;                // the names looked for ("*" for every name)
  bool Open = false;
};

// Starts a search of APath, a folder followed by "/" and a name pattern ("*", "*.*" or a
// pattern of "*", "?" and "[...]"). Plain files are always found; folders when AAttr holds
// faDirectory, hidden entries when it holds faHidden. 0 with the first entry in F, else
// cFindPathNotFound or cFindNoMoreFiles, and the search is closed.
int FindFirstW(const std::string& APath, int AAttr, TSearchRecW& F);
// The next entry into F: 0, or cFindNoMoreFiles after the last.
int FindNextW(TSearchRecW& F);
// Ends the search and frees its listing; a closed search stays closed.
void FindCloseW(TSearchRecW& F);

}  // namespace quarn
