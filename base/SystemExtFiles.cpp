// Runtime extensions: files and paths.
#include "base/SystemExt.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/StoredFile.h"
#include "base/SystemExtHelpers.h"

namespace quarn {

// =======================================================================================
// Files and paths

bool FileExists(const std::string& fileName) {
  struct stat st;
  return !fileName.empty() && ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const std::string& dir) {
  struct stat st;
  return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& dir) { return FolderExists(dir); }

bool DeleteFile(const std::string& fileName) { return !fileName.empty() && ::unlink(fileName.c_str()) == 0; }

bool RenameFile(const std::string& oldName, const std::string& newName) {
  if (oldName.empty() || newName.empty()) return false;
  // An existing target is never overwritten, not even by a file made meanwhile: where the
  // file system has no rename that refuses one, the hard link that stands in for it does
  // (a folder is then not renamed at all).
  return RenameIfAbsent(oldName, newName);
}

bool ForceDirectories(const std::string& dir) {
  if (dir.empty()) throw EInOutError("Cannot create empty directory", 3);
  std::string d = ExcludeTrailingPathDelimiter(dir);
  // Below the data folder no step is reached through a link, nor is one another account's
  // (a link left there by another account is never followed): errno ELOOP for a link.
  if (std::string relative; LiesBelowFolderTop(d, relative)) {
    if (!ForceDirectories(FolderTop())) return false;
    return OpenFolderBelowTop(d, 0777).Valid();
  }
  if (d.empty() || FolderExists(d)) return true;  // "/" itself
  std::string parent = ExtractFileDir(d);
  if (!parent.empty() && parent != d && !ForceDirectories(parent)) return false;
  if (::mkdir(d.c_str(), 0777) == 0) return true;
  return FolderExists(d);  // made meanwhile by someone else
}

namespace {
inline size_t LastDelimiter(std::string_view s) { return s.rfind(PathDelim); }
}  // namespace

std::string ChangeFileExt(std::string_view fileName, std::string_view ext) {
  size_t at = fileName.find_last_of("./");
  std::string r;
  if (at != std::string_view::npos && fileName[at] == '.')
    r.assign(fileName.substr(0, at));
  else
    r.assign(fileName);
  r.append(ext);
  return r;
}

std::string ExtractFilePath(std::string_view fileName) {
  size_t at = LastDelimiter(fileName);
  return at == std::string_view::npos ? std::string() : std::string(fileName.substr(0, at + 1));
}

std::string ExtractFileDir(std::string_view fileName) {
  size_t at = LastDelimiter(fileName);
  if (at == std::string_view::npos) return std::string();
  // Keep the delimiter when it is the root or follows another delimiter.
  if (at > 0 && fileName[at - 1] != PathDelim) return std::string(fileName.substr(0, at));
  return std::string(fileName.substr(0, at + 1));
}

std::string ExtractFileName(std::string_view fileName) {
  size_t at = LastDelimiter(fileName);
  return std::string(at == std::string_view::npos ? fileName : fileName.substr(at + 1));
}

std::string ExtractFileExt(std::string_view fileName) {
  size_t at = fileName.find_last_of("./");
  if (at != std::string_view::npos && fileName[at] == '.') return std::string(fileName.substr(at));
  return std::string();
}

std::string ExtractFileNameWithoutExt(std::string_view fileName) {
  size_t slash = LastDelimiter(fileName);
  std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string IncludeTrailingPathDelimiter(std::string_view s) {
  std::string r(s);
  if (r.empty() || r.back() != PathDelim) r += PathDelim;
  return r;
}

std::string ExcludeTrailingPathDelimiter(std::string_view s) {
  if (!s.empty() && s.back() == PathDelim) s.remove_suffix(1);
  return std::string(s);
}

std::string GetCurrentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::string ExpandFileName(std::string_view fileName) {
  if (fileName.empty()) return std::string();
  std::string full;
  if (fileName.front() != PathDelim) {
    full = IncludeTrailingPathDelimiter(GetCurrentDir());
    full.append(fileName);
  } else {
    full.assign(fileName);
  }
  bool trailing = full.size() > 1 && full.back() == PathDelim;
  std::vector<std::string_view> parts;
  std::string_view v(full);
  size_t i = 0;
  while (i < v.size()) {
    size_t j = v.find(PathDelim, i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view part = v.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string r;
  for (auto part : parts) {
    r += PathDelim;
    r.append(part);
  }
  if (r.empty() || trailing) r += PathDelim;
  return r;
}

bool PathIsRelative(std::string_view p) { return p.empty() || p.front() != PathDelim; }

}  // namespace quarn
