// File digests and folder listings of the release and the upload handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {

// The MD5 digest of a file's bytes, read in blocks, as 32 upper-case hexadecimal digits.
// Raises "Failed to read the file <name>" when the file cannot be opened or read.
std::string CalcFileMD5(const std::string& AFileName);

// One entry of a folder listing.
struct TFolderEntry {
  std::string Name;       // the entry's own name (bytes as the file system has them)
  int64_t Size = 0;       // bytes of a file; 0 for a folder
  bool IsFolder = false;
  bool IsHidden = false;  // the name starts with "."
  bool IsLink = false;    // a symbolic link (listed only when asked for), never followed
};

// The entries of a folder, sorted by name: sub-folders when AFolders, regular files when
// AFiles, hidden ones only when AHidden, symbolic links (never followed) only when ALinks.
// Other special files are not listed; "." and ".." never appear. Empty when the folder
// cannot be read.
std::vector<TFolderEntry> ListFolder(const std::string& APath, bool AFolders, bool AFiles, bool AHidden = false,
                                     bool ALinks = false);

}  // namespace quarn
