/*
 * Computes a file's MD5 digest and lists the direct entries of a folder. The two functions are
 * independent and differ on failure: the digest raises an error, while the listing returns what it
 * has.
 */
#include "domain/CryptUtils.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/SystemDigest.h"
#include "base/SystemExceptions.h"

namespace quarn {

namespace fs = std::filesystem;

std::string CalcFileMD5(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  if (!in) RaiseError(Format("Failed to read the file %s", AFileName));
  TMD5Context md5;
  char block[65536];
  while (in) {
    // The last read usually comes up short and ends the loop, but gcount still tells how many
    // bytes it got: 65553 bytes arrive as 65536 and then 17.
    in.read(block, sizeof block);
    if (in.gcount() > 0) md5.Update(block, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end of the file also stops the loop; only bad() marks a real read error.
  if (in.bad()) RaiseError(Format("Failed to read the file %s", AFileName));
  return BytesToHex(md5.Final(), true);
}

std::vector<TFolderEntry> ListFolder(const std::string& APath, bool AFolders, bool AFiles, bool AHidden, bool ALinks) {
  std::vector<TFolderEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(APath, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Looks at the entry itself, so a link to a folder counts as a link and not as a folder.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) continue;
    TFolderEntry e;
    e.Name = it->path().filename().string();
    e.IsHidden = !e.Name.empty() && e.Name.front() == '.';
    e.IsFolder = fs::is_directory(st);
    e.IsLink = fs::is_symlink(st);
    if (e.IsHidden && !AHidden) continue;
    // Each kind answers to its own flag, links first; a pipe or socket falls to the last branch
    // and is dropped.
    if (e.IsLink ? !ALinks : e.IsFolder ? !AFolders : !(AFiles && fs::is_regular_file(st))) continue;
    if (!e.IsFolder && !e.IsLink) {
      const auto size = it->file_size(ec);
      e.Size = ec ? 0 : static_cast<int64_t>(size);
    }
    entries.push_back(std::move(e));
  }
  // Names compare bytewise, so "A" comes before "b.txt" and dot names before both.
  std::sort(entries.begin(), entries.end(), [](const TFolderEntry& a, const TFolderEntry& b) { return a.Name < b.Name; });
  return entries;
}

}  // namespace quarn
