/*
 * Supplies the system-level helpers of the program: path and URL text, file and folder copies, zip
 * archives, the web server's ports, an HTTP client on libcurl and assertion errors. Answers that
 * depend on the host come from optional hooks in UtilitiesHost, with a fallback here when a hook
 * is not set. Unpacking goes through TZipArchiveReader, whose constructor checks the whole
 * directory before a caller can extract anything; packing a folder first collects entries, then
 * hands them to WriteZipArchive. HTTP calls go through THTTPSend::HTTPMethod, which shares a
 * TTransfer with libcurl's callbacks, and the THTTPSEnd_ functions turn its false result into a
 * raised error. The ports are worked out on first use and kept in two atomics.
 */
#include "base/SystemUtilities.h"
#include "base/SystemSoap.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "base/SafePaths.h"
#include "base/StoredFile.h"
#include "base/SystemLog.h"
#include "base/TextForms.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// Host hooks.

const TUtilitiesHost& CurrentHost() { return UtilitiesHost; }

// Guards the two strings below. SetCustomLogAndCacheDirectory fills each of them only when the
// host has no hook for that folder, so an empty string can also mean that the host took the value.
std::mutex gCustomFoldersLock;
std::string gCustomLogDirectory;
std::string gCustomCacheDirectory;

// Follows Linux's /proc/self/exe link to the running binary. On failure the result is empty, and
// callers then build a path relative to the working directory, since AddBackSlash leaves an empty
// string empty.
std::string ExecutableFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

std::string HostApplicationName(const TUtilitiesHost& host) {
  if (host.ApplicationName) return host.ApplicationName();
  return GetLogApplicationName();
}

// The hook wins, then QUARN_ROOT_DIRECTORY, then the folder of the executable; an empty variable
// counts as unset. With the root "/srv/q" and the application name "App" the result is
// "/srv/q/_AppResources".
std::string HostResourceFolder(const TUtilitiesHost& host) {
  if (host.ResourceFolder) return host.ResourceFolder();
  const char* env = std::getenv("QUARN_ROOT_DIRECTORY");
  std::string root = env ? env : "";
  if (root.empty()) root = ExecutableFolder();
  return AddBackSlash(root) + "_" + HostApplicationName(host) + "Resources";
}

// ---------------------------------------------------------------------------------------
// Percent-encoding.

using TCharTable = TPercentSet;

// Marks the bytes that PercentEncode has to escape. With urlSpecial these include controls, the
// blank and 0x7F to 0xFF, so the bytes of a non-ASCII UTF-8 character are marked one by one. "%"
// is marked too, so text that is already encoded gets encoded a second time.
TCharTable MakeTable(std::string_view chars, bool urlSpecial) {
  TCharTable t{};
  // The loop variable is unsigned because a plain char may be negative for bytes from 0x80 on and
  // would index outside the table.
  for (unsigned char c : chars) t[c] = true;
  if (urlSpecial) {
    for (int c = 0; c <= 0x20; ++c) t[c] = true;
    for (int c = 0x7F; c <= 0xFF; ++c) t[c] = true;
    for (unsigned char c : std::string_view("\"%<>[\\]^_{}~`|")) t[c] = true;
  }
  return t;
}

const TCharTable& FileSystemIllegalSet() {
  // A function-local static is built once, on the first call, and C++ makes that first call
  // thread-safe.
  static const TCharTable t = MakeTable(cIllegalFileSystemCharacters, false);
  return t;
}

const TCharTable& URLSpecialSet() {
  static const TCharTable t = MakeTable("", true);
  return t;
}

// The URL special characters and $ & + , / : ; = ? @.
const TCharTable& URLStrictSet() {
  static const TCharTable t = MakeTable("$&+,/:;=?@", true);
  return t;
}

// The URL special characters and the URL full special characters # & + / : ; = ? @.
const TCharTable& URLFullSet() {
  static const TCharTable t = MakeTable("#&+/:;=?@", true);
  return t;
}


}  // namespace

// ---------------------------------------------------------------------------------------
// Paths and names.

std::string AddSlash(std::string_view AStr, std::string_view ASlash) {
  // An empty string becomes the slash itself, unlike in AddBackSlash, where it stays empty.
  if (AStr.empty()) return std::string(ASlash);
  std::string r(AStr);
  if (!EndsText(AStr, ASlash)) r.append(ASlash);
  return r;
}

std::string AddURLSlash(std::string_view AStr) { return AddSlash(AStr, "/"); }

// Puts the slash in only when neither side brings one: "a" and "b" give "a/b", and so do "a/" and
// "b". An empty suffix returns the prefix as it is, with no slash added.
std::string JoinPaths(std::string_view APrefix, std::string_view ASuffix, std::string_view ASlash) {
  std::string r(APrefix);
  if (ASuffix.empty()) return r;
  if (!EndsText(APrefix, ASlash) && !StartsText(ASuffix, ASlash)) r.append(ASlash);
  r.append(ASuffix);
  return r;
}

std::string ConvertSlashes(std::string_view AStr, std::string_view AFromSlash, std::string_view AToSlash) {
  // An empty search text has no place to be replaced at, so the input comes back unchanged.
  if (AFromSlash.empty()) return std::string(AStr);
  return ReplaceString(AStr, AFromSlash, AToSlash);
}

// The path separator here is "/"; the name stays for the callers.
std::string AddBackSlash(std::string_view S) {
  std::string r(S);
  // An empty path stays empty: a slash added to it would turn "no folder" into the root of the
  // file system.
  if (!r.empty() && r.back() != '/') r.push_back('/');
  return r;
}

// This is a prefix test, not a comparison of a whole path part, so "PrivateNotes.txt" counts as
// private as well. A match of either the raw or the folded name is enough.
bool IsPrivateFile(std::string_view AURLFileName) {
  static constexpr std::string_view cPrivate = "Private";
  if (StartsText(AURLFileName, cPrivate)) return true;
  // Fold the name as a path would be resolved, so that a detour does not hide the folder.
  return StartsText(FoldURLPath(AURLFileName), cPrivate);
}

std::string GetPrivateFolder() { return JoinPaths(HostResourceFolder(CurrentHost()), "Private", "/"); }

// ---------------------------------------------------------------------------------------
// URLs and identifiers.

bool IsURLAbsolute(std::string_view HyperLink) {
  std::string s = Trim(HyperLink);
  return StartsText(s, "http://") || StartsText(s, "https://") || StartsText(s, "ftp://") || StartsText(s, "mailto:");
}

std::string PrependURLWithBaseURL(std::string_view URL) {
  std::string s = Trim(URL);
  if (s.empty() || IsURLAbsolute(s)) return s;
  if (s.front() == '/') s.erase(0, 1);
  const TUtilitiesHost& host = CurrentHost();
  std::string base = host.BaseURL ? host.BaseURL() : std::string();
  return base + s;
}

std::string EncodeURL(std::string_view AStr) { return PercentEncode(AStr, URLSpecialSet()); }
std::string EncodeURLStrict(std::string_view AStr) { return PercentEncode(AStr, URLStrictSet()); }

// The first pass makes the text usable as a file name. The second escapes that name for a URL,
// including the "%" signs the first pass wrote: a byte written as %2A becomes %252A, so that
// decoding the URL once gives back the file name and not the raw text.
std::string EncodeHRID(std::string_view AStr, bool AsURL) {
  std::string r = PercentEncode(AStr, FileSystemIllegalSet());
  if (AsURL) r = PercentEncode(r, URLFullSet());
  return r;
}

// ---------------------------------------------------------------------------------------
// Files and folders.

bool CopyFileTo(const std::string& ASourcePath, const std::string& ADestPath) {
  try {
    // The source is opened first: a source that cannot be read makes no target.
    TFileStream source(ASourcePath, fmOpenRead);
    // Mode and times are read from the open handle before the target is created, so a failure here
    // leaves the destination untouched.
    struct stat st {};
    if (::fstat(source.Handle(), &st) != 0) return false;
    // Stored whole and flushed; a copy that fails leaves no target behind.
    TStoredFileStream target(ADestPath, 0600);
    // The target is opened with mode 0600 and takes the source's mode only after the bytes are in,
    // so other users cannot read a half-made copy. The size returned here is what Commit is given
    // at the end.
    const int64_t size = CopyFileInto(ASourcePath, target);
    // The copy has the source's mode, whatever the umask and whatever file was there, and
    // keeps its last-write time, as a file copy does.
    if (::fchmod(target.Handle(), st.st_mode & 07777) != 0) return false;
    // The order is access time, then modification time, as futimens expects. They are set after
    // the data because writing would move the modification time again. The call's result is
    // ignored: a volume that refuses the times does not make the copy fail.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(target.Handle(), times);
    target.Commit(size);
  } catch (const std::exception&) {
    // The stream classes report trouble by exception; callers of this function see just false,
    // without the cause.
    return false;
  }
  return true;
}

// Copies the tree depth first and stops at the first failure, leaving in place what was copied
// until then. An empty or missing source counts as success, so callers need not test for it. Files
// that exist only in the destination are kept.
bool CopyFolder(const std::string& ASourcePath, const std::string& ADestPath) {
  if (ASourcePath.empty()) return true;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(ASourcePath, ec))) return true;
  fs::directory_iterator it(ASourcePath, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path& src = it->path();
    std::string dest = AddBackSlash(ADestPath) + src.filename().string();
    // The type of the entry itself is read, not that of a link's target. A link to a folder is
    // therefore copied as a link and not walked into, which also keeps a link to a parent folder
    // from recursing without end.
    fs::file_status st = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_symlink(st)) {
      // The link replaces whatever file or link was there at once: the name is never missing.
      const fs::path target = fs::read_symlink(src, ec);
      if (ec || !ReplaceWithSymlink(dest, target.string())) return false;
    } else if (fs::is_directory(st)) {
      if (!ForceDirectories(dest)) return false;
      if (!CopyFolder(src.string(), dest)) return false;
    } else {
      if (!CopyFileTo(src.string(), dest)) return false;
    }
  }
  // When increment fails it sets ec and turns the iterator into the end iterator, so the loop
  // exits without reaching its own check. The error is picked up here.
  return !ec;
}

// ---------------------------------------------------------------------------------------
// Zip archives.

namespace {

// The text returned by zip_error_strerror belongs to ze, so it is copied into a string before
// zip_error_fini frees it.
std::string ZipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// The archive being written, discarded unless it was closed.
struct TZipWriter {
  // Not null means that the handle is still owned here. WriteZipArchive clears it after a
  // successful zip_close, which has already freed it; on any raise before that, the destructor
  // drops the pending archive without writing it.
  zip_t* Zip = nullptr;
  ~TZipWriter() {
    if (Zip) zip_discard(Zip);
  }
};

// What a copied entry becomes: a plain file, read and write for its owner, read for others,
// whatever the sender's archive said (a link or a device there means nothing to us).
constexpr zip_uint32_t cPlainFileAttributes = static_cast<zip_uint32_t>(S_IFREG | 0644) << 16;

// The files under `folder` as entries named by their relative paths, folder by folder in
// name order. Links to folders are not followed, dangling links and special files are left
// out, and so is the archive itself.
void CollectFolderFiles(const fs::path& folder, const std::string& relative, const fs::path& zipPath,
                        std::vector<TZipArchiveEntry>& AEntries) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The listing is read to its end before it is used, so that it can be sorted: directory order
  // differs between file systems, and sorting gives the same archive order for the same tree. The
  // ec test covers both the opening and a failing increment.
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  if (ec) RaiseError("Cannot read the folder \"%s\": %s", {folder.string(), ec.message()}, 0, llError);
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename() < b.path().filename();
  });

  for (const auto& entry : entries) {
    const fs::path& path = entry.path();
    // "relative" is either empty or ends with "/", so the names come out like "sub/a.txt". Only
    // files become entries; a folder without files leaves no trace in the archive.
    std::string name = relative + path.filename().string();
    fs::file_status lst = entry.symlink_status(ec);
    if (ec) RaiseError("Cannot read \"%s\": %s", {path.string(), ec.message()}, 0, llError);
    if (fs::is_directory(lst)) {
      CollectFolderFiles(path, name + "/", zipPath, AEntries);
      continue;
    }
    // lstat data decided above whether to descend; stat, which follows links, decides here what to
    // store. A link to a regular file is thus stored as a file with the target's content.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (fs::is_symlink(lst)) continue;  // a dangling link holds nothing to store
      RaiseError("Cannot read \"%s\": %s", {path.string(), std::string(std::strerror(errno))}, 0, llError);
    }
    if (!S_ISREG(st.st_mode)) continue;               // links to folders, devices, pipes and sockets
    // The comparison is by file identity, not by text, so the archive is found however its path is
    // written. If the archive does not exist yet, the call sets ec and returns false, and the file
    // is kept; ec is overwritten by the next entry.
    if (fs::equivalent(path, zipPath, ec)) continue;  // the archive never holds itself
    TZipArchiveEntry file;
    file.Name = std::move(name);
    file.LocalFile = path.string();
    AEntries.push_back(std::move(file));
  }
}

// Creates the folders of the relative path `relative` (parts separated by "/") under `root`.
// An existing part must be a real folder: a link is never followed.
void MakeFoldersUnder(const std::string& root, std::string_view relative, const std::string& zipFile) {
  // Grows one path part by part: for the root "/t" and the relative path "a/b" it makes "/t/a" and
  // then "/t/a/b". The root itself must exist already, and the caller must have checked that
  // "relative" holds no "..".
  std::string cur = root;
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    cur.push_back('/');
    cur.append(relative.substr(start, end - start));
    start = end + 1;
    if (::mkdir(cur.c_str(), 0777) == 0) continue;
    // Saved at once, because the lstat below may change errno and the message needs the reason of
    // the mkdir.
    int err = errno;
    struct stat st {};
    // Making the folder first and looking only on EEXIST also copes with another process creating
    // it in between. lstat sees a link as a link, so a link to a folder fails the S_ISDIR test and
    // ends the unpacking.
    if (err == EEXIST && ::lstat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    RaiseError("Cannot create the folder \"%s\" while unpacking \"%s\": %s",
               {cur, zipFile, std::string(err == EEXIST ? "it exists and is not a folder" : std::strerror(err))}, 0,
               llError);
  }
}

struct TZipReader {
  zip_t* Zip = nullptr;
  ~TZipReader() {
    if (Zip) zip_discard(Zip);
  }
};

// Closes the entry when a function is left early. Unpack closes it by hand to see the result and
// then clears File, which keeps the destructor from closing it twice.
struct TZipFile {
  zip_file_t* File = nullptr;
  ~TZipFile() {
    if (File) zip_fclose(File);
  }
};

// An entry's name as a message shows it: its first 64 bytes.
std::string ShownEntryName(std::string_view AName) {
  // A name of 100 ASCII bytes is shown as its first 64, and the marker is told that 36 are left
  // out. This keeps a very long name from flooding the message.
  std::string shown(CutUtf8Text(AName, 64));
  if (shown.size() < AName.size()) AppendCutMarker(shown, AName.size() - shown.size());
  return shown;
}

// ZipLimitsFault on an open archive.
std::string LimitsFaultOf(zip_t* AZip, const std::string& AZipFile, const TUnzipLimits& ALimits) {
  // The result is a phrase that completes "The zip archive ... ", as the TZipArchiveReader
  // constructor uses it, or empty when the limits are kept. An archive that cannot be read is not
  // a limits fault and raises instead.
  const zip_int64_t count = zip_get_num_entries(AZip, 0);
  if (count < 0) RaiseError("Cannot read the zip archive \"%s\"", {AZipFile}, 0, llError);
  if (count > ALimits.MaxEntries)
    return Format("holds %d entries, more than the %d allowed", static_cast<long long>(count),
                  static_cast<long long>(ALimits.MaxEntries));
  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(AZip, static_cast<zip_uint64_t>(i), 0, &st) != 0)
      RaiseError("Cannot read entry %d of the zip archive \"%s\": %s",
                 {static_cast<long long>(i), AZipFile, std::string(zip_strerror(AZip))}, 0, llError);
    // A name that no volume takes as a file's (a part past cMaxFileNameBytes).
    std::string path;
    if ((st.valid & ZIP_STAT_NAME) && RelativePathFault(st.name, path) == TPathFault::StepTooLong)
      return Format("holds the entry \"%s\", a name with a part of more than %d bytes", ShownEntryName(st.name),
                    static_cast<long long>(cMaxFileNameBytes));
    // An entry without a declared size counts as 0 here. That opens no way around the limit,
    // because Unpack refuses an entry as soon as it yields more bytes than declared.
    const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // Each size is checked before it is added: the sum cannot wrap.
    if (size > ALimits.MaxUnpackedSize || size > ALimits.MaxUnpackedSize - declared)
      return Format("unpacks to more than the %d bytes allowed", static_cast<unsigned long long>(ALimits.MaxUnpackedSize));
    // The sum stays at or below MaxUnpackedSize, so the subtraction above cannot go below zero.
    // With a limit of 100 and 70 declared so far, an entry of 40 is refused because 40 exceeds the
    // remaining 30.
    declared += size;
  }
  return {};
}

}  // namespace

void CompressFolder(const std::string& AFolderPath, const std::string& AZipFile) {
  ZIP_SynCompressFolder(AFolderPath, AZipFile, nullptr);
}

// Reads at most AMaxBytes of one entry without the checks of TZipArchiveReader. Nothing is raised
// for a bad archive: the result tells a missing entry from an unreadable one, and AHead is empty
// in both cases. TooLarge still delivers the first AMaxBytes bytes.
TZipEntryCopy ReadZipEntryHead(const std::string& AZipFile, std::string_view AEntryName, size_t AMaxBytes,
                               std::string& AHead) {
  AHead.clear();
  TZipReader r;
  int error = 0;
  r.Zip = zip_open(AZipFile.c_str(), ZIP_RDONLY, &error);
  if (!r.Zip) return TZipEntryCopy::Unreadable;
  // The view need not end with a zero byte, which libzip's C string needs, hence the copy.
  const zip_int64_t index = zip_name_locate(r.Zip, std::string(AEntryName).c_str(), 0);
  if (index < 0) return TZipEntryCopy::Missing;
  // Declared after the reader, so it is destroyed first: the entry must be closed before its
  // archive is discarded.
  TZipFile entry;
  entry.File = zip_fopen_index(r.Zip, static_cast<zip_uint64_t>(index), 0);
  if (!entry.File) return TZipEntryCopy::Unreadable;
  // One byte more than the head tells whether the entry goes on.
  AHead.resize(AMaxBytes + 1);
  size_t got = 0;
  // zip_fread may return fewer bytes than asked for, so it is called until the buffer is full or
  // the entry ends.
  while (got < AHead.size()) {
    const zip_int64_t n = zip_fread(entry.File, AHead.data() + got, AHead.size() - got);
    if (n < 0) {
      AHead.clear();
      return TZipEntryCopy::Unreadable;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The probe byte is cut off again. With AMaxBytes 4, an entry of 10 bytes fills all 5 bytes of
  // the buffer and is TooLarge, while an entry of exactly 4 bytes stops at 4 and is Copied.
  AHead.resize(std::min(got, AMaxBytes));
  return got > AMaxBytes ? TZipEntryCopy::TooLarge : TZipEntryCopy::Copied;
}

// Two ways of failing are kept apart: an archive that cannot be opened or read raises, while one
// that breaks the limits returns a text.
std::string ZipLimitsFault(const std::string& AZipFile, const TUnzipLimits& ALimits) {
  TZipReader r;
  int err = 0;
  r.Zip = zip_open(AZipFile.c_str(), ZIP_RDONLY, &err);
  if (!r.Zip) RaiseError("Cannot open the zip archive \"%s\": %s", {AZipFile, ZipErrorText(err)}, 0, llError);
  return LimitsFaultOf(r.Zip, AZipFile, ALimits);
}

// Answers with text for every failure it foresees, exceptions included, so a caller can test a
// file without a handler of its own. An empty result means that no fault was found.
std::string ZipArchiveFault(const std::string& AZipFile) {
  try {
    std::error_code ec;
    const uintmax_t fileSize = fs::file_size(AZipFile, ec);
    if (ec) return "it cannot be read: " + ec.message();
    TZipReader r;
    int err = 0;
    // The consistency check compares the directory with every entry's own header.
    r.Zip = zip_open(AZipFile.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!r.Zip) return err == ZIP_ER_NOZIP ? std::string("it is no zip archive") : ZipErrorText(err);
    const zip_int64_t count = zip_get_num_entries(r.Zip, 0);
    if (count < 0) return "its directory cannot be read";
    // Only the directory data of the entries is looked at; nothing is unpacked, so damaged content
    // is noticed later, when an entry is read. A compressed size above the size of the whole file
    // cannot be true and gives the entry away.
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(r.Zip, static_cast<zip_uint64_t>(i), 0, &st) != 0)
        return Format("entry %d cannot be read: %s", static_cast<long long>(i), std::string(zip_strerror(r.Zip)));
      if ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size > fileSize)
        return Format("entry %d reaches past the end of the file", static_cast<long long>(i));
    }
    return {};
  } catch (const std::exception& E) {
    return E.what();
  }
}

void UncompressFile(const std::string& AZipFile, const std::string& ADestPath, const TUnzipLimits& ALimits) {
  ZIP_SynUncompressFile(AZipFile, ADestPath, ALimits);
}

void ZIP_SynCompressFolder(const std::string& AFolderPath, const std::string& AZipFile,
                           const TStringList* ExcludeFiles) {
  TContextLine ctx("SystemUtilities.ZIP_SynCompressFolder", {{"AFolderPath", AFolderPath}, {"AZipFile", AZipFile}});
  (void)ExcludeFiles;
  std::error_code ec;
  if (!fs::is_directory(AFolderPath, ec))
    RaiseError("Cannot zip the folder \"%s\": it is not a folder", {AFolderPath}, 0, llError);
  // The entries are collected before the archive is opened for writing, so a folder that cannot be
  // read raises while an archive already at that path is still untouched.
  std::vector<TZipArchiveEntry> entries;
  CollectFolderFiles(fs::path(AFolderPath), std::string(), fs::path(AZipFile), entries);
  WriteZipArchive(AZipFile, entries);
}

void ZIP_SynUncompressFile(const std::string& AZipFile, const std::string& ADestPath, const TUnzipLimits& ALimits) {
  TContextLine ctx("SystemUtilities.ZIP_SynUncompressFile", {{"AZipFile", AZipFile}, {"ADestPath", ADestPath}});
  // Every entry is checked before anything is written.
  TZipArchiveReader archive(AZipFile, ALimits);
  // Trailing slashes are dropped because ExtractEntry adds its own; a lone "/" is kept, as it
  // names the root folder.
  std::string root = ADestPath;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!ForceDirectories(root)) RaiseError("Cannot create the folder \"%s\"", {root}, 0, llError);
  // Extraction stops at the first failure, and the files already unpacked stay in the folder. A
  // caller that needs all or nothing must unpack into a folder it can remove.
  for (size_t i = 0; i < archive.Entries().size(); ++i) archive.ExtractEntry(i, root, archive.Entries()[i].Path);
}

// ---------------------------------------------------------------------------------------
// TZipArchiveReader.

struct TZipArchiveReader::TState {
  // Owned by the reader through FState. If the constructor raises, this member is already built
  // and its destructor still releases the archive.
  zip_t* Zip = nullptr;
  ~TState() {
    if (Zip) zip_discard(Zip);
  }
};

// A reader exists only if its archive passed these checks: the limits, then a path inside the
// target folder for each entry, then no path that is both file and folder. The extracting methods
// rely on this and do not repeat them.
TZipArchiveReader::TZipArchiveReader(const std::string& AZipFile, const TUnzipLimits& ALimits)
    : FState(std::make_unique<TState>()), FFileName(AZipFile), FLimits(ALimits) {
  int err = 0;
  FState->Zip = zip_open(AZipFile.c_str(), ZIP_RDONLY, &err);
  if (!FState->Zip) RaiseError("Cannot open the zip archive \"%s\": %s", {AZipFile, ZipErrorText(err)}, 0, llError);
  const std::string fault = LimitsFaultOf(FState->Zip, AZipFile, ALimits);
  if (!fault.empty()) RaiseError("The zip archive \"%s\" %s", {AZipFile, fault}, 0, llError);
  const zip_int64_t count = zip_get_num_entries(FState->Zip, 0);
  // FEntries keeps libzip's order and count, so a position in it is also the libzip index. Unpack
  // and WriteZipArchive pass it on unchanged; sorting or filtering the entries would make them
  // read the wrong ones.
  FEntries.resize(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(FState->Zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      RaiseError("Cannot read entry %d of the zip archive \"%s\": %s",
                 {static_cast<long long>(i), AZipFile, std::string(zip_strerror(FState->Zip))}, 0, llError);
    TEntry& e = FEntries[static_cast<size_t>(i)];
    std::string_view name(st.name);
    if (!SafeRelativePath(name, e.Path))
      RaiseError("The zip archive \"%s\" holds the entry \"%s\", whose name leads outside the target folder",
                 {AZipFile, std::string(name)}, 0, llError);
    // Read from the raw name, since a trailing separator is how a zip directory marks a folder. A
    // backslash is accepted as well as the slash.
    e.Folder = name.back() == '/' || name.back() == '\\';
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix the upper 16 bits hold the file mode, link type included. The mark
    // is information for callers: ExtractEntry does not look at it and writes such an entry as a
    // plain file.
    if (zip_file_get_external_attributes(FState->Zip, static_cast<zip_uint64_t>(i), 0, &system, &attributes) == 0)
      e.Link = system == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
    e.Size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.HasMTime = (st.valid & ZIP_STAT_MTIME) != 0;
    // Meaningful only while HasMTime is true.
    e.MTime = st.mtime;
  }
  // A path that one entry names as a file and another as a folder (or as a folder on the way
  // to its own path) cannot be unpacked whole: the archive is refused before any of it is.
  std::unordered_set<std::string_view> folders;
  // Gathers each folder that an entry names or implies: "a/b/c.txt" adds "a" and "a/b", so a file
  // entry called "a" is refused below. The set holds views into the Path strings, which is valid
  // only because FEntries no longer changes size here.
  for (const TEntry& e : FEntries) {
    if (e.Folder) folders.insert(e.Path);
    for (size_t slash = e.Path.find('/'); slash != std::string::npos; slash = e.Path.find('/', slash + 1))
      folders.insert(std::string_view(e.Path).substr(0, slash));
  }
  for (const TEntry& e : FEntries)
    if (!e.Folder && folders.contains(e.Path))
      RaiseError("The zip archive \"%s\" holds \"%s\" both as a file and as a folder", {AZipFile, e.Path}, 0,
                 llError);
}

// Defaulted here and not in the class, because destroying FState needs the complete TState.
TZipArchiveReader::~TZipArchiveReader() = default;

// Reads one entry in pieces of up to 64 KiB and compares it with its declared size. AFail must not
// return: the code after each call to it assumes that the failure has left the function, for
// example that zf.File is not null.
void TZipArchiveReader::Unpack(size_t AIndex, const std::function<void(const char*, size_t)>& APiece,
                               const std::function<void(std::string_view)>& AFail) {
  const TEntry& e = FEntries.at(AIndex);
  TZipFile zf;
  zf.File = zip_fopen_index(FState->Zip, static_cast<zip_uint64_t>(AIndex), 0);
  if (!zf.File) AFail(zip_strerror(FState->Zip));
  std::vector<char> buf(64 * 1024);
  uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(zf.File, buf.data(), buf.size());
    if (n < 0) AFail(zip_file_strerror(zf.File));
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    // Counts over the whole life of the reader, not for one entry, so reading the same entry twice
    // uses up the limit twice.
    FUnpacked += static_cast<uint64_t>(n);
    // Both checks come before the piece is handed on, so the consumer never receives bytes beyond
    // the declared size or the limit.
    if (written > e.Size) AFail("the entry is larger than its declared size");
    if (FUnpacked > FLimits.MaxUnpackedSize) AFail("the archive unpacks to more than the size allowed");
    APiece(buf.data(), static_cast<size_t>(n));
  }
  if (written != e.Size) AFail("the entry is shorter than its declared size");
  // The checksum is compared when the entry's end has been read; closing tells a mismatch.
  const int closeErr = zip_fclose(zf.File);
  // zip_fclose frees the handle even when it reports an error. Clearing the pointer before AFail
  // raises keeps the destructor from freeing it again.
  zf.File = nullptr;
  if (closeErr != 0) AFail(ZipErrorText(closeErr));
}

// The pieces reach APiece before the size and the checksum of the entry have been confirmed, so a
// caller must throw away what it received if this raises.
void TZipArchiveReader::ReadEntry(size_t AIndex, const std::function<void(const char*, size_t)>& APiece) {
  const std::string path = FEntries.at(AIndex).Path;
  Unpack(AIndex, APiece, [&](std::string_view AWhy) {
    RaiseError("Cannot read \"%s\" from the zip archive \"%s\": %s", {path, FFileName, AWhy}, 0, llError);
  });
}

// Writes one entry below ARoot under a name the caller chooses, which may differ from the path in
// the archive. Failures raise one kind of message, built by "fail", which names the entry by its
// path in the archive.
void TZipArchiveReader::ExtractEntry(size_t AIndex, const std::string& ARoot, const std::string& ARelative) {
  const TEntry& e = FEntries.at(AIndex);
  auto fail = [&](std::string_view AWhy) {
    RaiseError("Cannot extract \"%s\" from the zip archive \"%s\": %s", {e.Path, FFileName, AWhy}, 0, llError);
  };
  std::string normalised;
  // The path is used as given below, so it must already be in normal form: a path that
  // SafeRelativePath would still change is refused and not quietly corrected.
  if (!SafeRelativePath(ARelative, normalised) || normalised != ARelative) fail("its target is no relative path");
  if (e.Folder) {
    MakeFoldersUnder(ARoot, ARelative, FFileName);
    return;
  }
  const size_t slash = ARelative.rfind('/');
  // Not every archive has entries for its folders, so the parents are made from the file's own
  // path: for "a/b/c.txt" the folder part is "a/b".
  if (slash != std::string::npos) MakeFoldersUnder(ARoot, std::string_view(ARelative).substr(0, slash), FFileName);
  const std::string target = ARoot + "/" + ARelative;
  // The entry is written through the file unit: every byte or a failure, and no file of the
  // name left behind by a failure (a link at the name is not followed). The files unpacked
  // are the caller's work files: they are not flushed one by one.
  std::unique_ptr<TStoredFileStream> out;
  try {
    out = std::make_unique<TStoredFileStream>(target, 0666);
  } catch (const EInOutError& E) {
    fail(std::strerror(E.ErrorCode));
  }
  Unpack(
      AIndex,
      [&](const char* AData, size_t ACount) {
        try {
          out->Write(AData, static_cast<int64_t>(ACount));
        } catch (const EInOutError& E) {
          // The system's own text: a full or read-only volume is told by it further up.
          fail(std::strerror(E.ErrorCode));
        }
      },
      fail);
  // Set after the last write, which would change the time again, and while the handle is still
  // open. The entry's time serves as both access and modification time, in whole seconds. A
  // failure to set it is ignored.
  if (e.HasMTime) {
    struct timespec times[2];
    times[0].tv_sec = e.MTime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::futimens(out->Handle(), times);
  }
  try {
    // Closing can fail as well, and is reported like a failed write so that the entry does not
    // pass as extracted.
    out->Close();
  } catch (const EInOutError& E) {
    fail(std::strerror(E.ErrorCode));
  }
}

// ---------------------------------------------------------------------------------------
// Writing an archive of entries.

void WriteZipArchive(const std::string& AZipFile, const std::vector<TZipArchiveEntry>& AEntries) {
  TContextLine ctx("SystemUtilities.WriteZipArchive", {{"AZipFile", AZipFile}});
  if (AEntries.empty()) {
    // libzip writes no file for an archive without entries; it is still a valid archive: the
    // end-of-central-directory record alone, replaced whole as libzip writes an archive.
    static constexpr char cEmptyZip[22] = {'P', 'K', 5, 6};
    try {
      ReplaceFileWhole(AZipFile, std::string_view(cEmptyZip, sizeof cEmptyZip), 0666);
    } catch (const EInOutError& E) {
      RaiseError("Cannot write the zip archive \"%s\": %s", {AZipFile, std::string(std::strerror(E.ErrorCode))}, 0,
                 llError);
    }
    return;
  }
  // From here on a raise leaves through the writer's destructor, which discards what was added so
  // far.
  TZipWriter w;
  int err = 0;
  w.Zip = zip_open(AZipFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!w.Zip) RaiseError("Cannot create the zip archive \"%s\": %s", {AZipFile, ZipErrorText(err)}, 0, llError);
  for (const TZipArchiveEntry& entry : AEntries) {
    // Names the item in messages: the source archive and the entry for a copied one, the local
    // path for a file.
    const std::string what = entry.Source ? entry.Source->FileName() + ": " + entry.Name : entry.LocalFile;
    auto addFailed = [&](std::string_view AWhy) {
      RaiseError("Cannot add \"%s\" to the zip archive \"%s\": %s", {what, AZipFile, AWhy}, 0, llError);
    };
    zip_source_t* src = nullptr;
    zip_stat_t from;
    zip_stat_init(&from);
    struct stat local {};
    // An entry has two possible origins: an entry of an open TZipArchiveReader, or a local file.
    // libzip reads either one only in zip_close below, so the readers must stay alive and the
    // files in place until this function returns.
    if (entry.Source) {
      zip_t* source = entry.Source->FState->Zip;
      if (entry.Index >= entry.Source->Entries().size() || entry.Source->Entries()[entry.Index].Folder)
        addFailed("it is no file entry");
      if (zip_stat_index(source, static_cast<zip_uint64_t>(entry.Index), 0, &from) != 0)
        addFailed(zip_strerror(source));
      if ((from.valid & ZIP_STAT_ENCRYPTION_METHOD) && from.encryption_method != ZIP_EM_NONE)
        addFailed("the entry is encrypted");
      // The whole entry, as its compressed bytes: libzip copies them unless the method
      // changes.
      src = zip_source_zip(w.Zip, source, static_cast<zip_uint64_t>(entry.Index), 0, 0, -1);
    } else {
      if (::stat(entry.LocalFile.c_str(), &local) != 0) addFailed(std::strerror(errno));
      src = zip_source_file(w.Zip, entry.LocalFile.c_str(), 0, -1);
    }
    if (!src) addFailed(zip_strerror(w.Zip));
    // With the overwrite flag a repeated name replaces the entry added before it instead of
    // failing, so the last one wins. Names are passed on as the caller gave them.
    const zip_int64_t index = zip_file_add(w.Zip, entry.Name.c_str(), src, ZIP_FL_OVERWRITE);
    if (index < 0) {
      // zip_file_add takes over the source only when it succeeds; after a failure it still belongs
      // to this function and has to be freed.
      zip_source_free(src);
      addFailed(zip_strerror(w.Zip));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    bool set = true;
    if (entry.Source) {
      // Decides between copying and repacking. A stored entry stays stored, a deflated one is left
      // alone and copied as its compressed bytes, and one in bzip2, for example, is unpacked and
      // deflated again. An entry without a known method is treated as stored.
      const zip_uint16_t method = (from.valid & ZIP_STAT_COMP_METHOD) ? from.comp_method : ZIP_CM_STORE;
      if (method == ZIP_CM_STORE)
        set = zip_set_file_compression(w.Zip, at, ZIP_CM_STORE, 0) == 0;  // else libzip would deflate it
      else if (method != ZIP_CM_DEFLATE)
        // A method that not every client reads (bzip2, xz, zstd, ...): unpacked and deflated
        // again, the one repack of an entry.
        set = zip_set_file_compression(w.Zip, at, ZIP_CM_DEFLATE, 9) == 0;
      set = set && zip_file_set_external_attributes(w.Zip, at, 0, ZIP_OPSYS_UNIX, cPlainFileAttributes) == 0;
    } else {
      set = zip_set_file_compression(w.Zip, at, ZIP_CM_DEFLATE, 9) == 0 &&
            zip_file_set_mtime(w.Zip, at, local.st_mtime, 0) == 0;
    }
    if (!set) addFailed(zip_strerror(w.Zip));
  }
  // The entries are read (local files compressed, copied ones as they are) and written here.
  if (zip_close(w.Zip) != 0)
    RaiseError("Cannot write the zip archive \"%s\": %s", {AZipFile, std::string(zip_strerror(w.Zip))}, 0, llError);
  // A successful zip_close has freed the handle, so it is cleared to keep the destructor off it.
  // After a failed close the handle is still valid, which is why the message above can ask it for
  // the reason.
  w.Zip = nullptr;
}

// ---------------------------------------------------------------------------------------
// Server ports.

std::atomic<int32_t> gv_HttpPort{-1};
// In both ports -1 means "not worked out yet" and makes the getters call InitializePorts.
std::atomic<int32_t> gv_HttpsPort{-1};

namespace {

// True when `number` stands in `line` with no digit right before or after it.
bool ContainsWholeNumber(std::string_view line, std::string_view number) {
  if (number.empty()) return false;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // The search goes on one character after each hit, so a later whole match is still found.
  // Looking for "80" in "8080 80", the hits at 0 and 2 each touch another digit, and the one at 5
  // stands alone.
  for (size_t pos = line.find(number); pos != std::string_view::npos; pos = line.find(number, pos + 1)) {
    bool before = pos > 0 && isDigit(line[pos - 1]);
    size_t after = pos + number.size();
    bool behind = after < line.size() && isDigit(line[after]);
    if (!before && !behind) return true;
  }
  return false;
}

}  // namespace

// Sets the ports from the hooks or to 80 and 443, then refines them from the server's
// configuration up to its first VirtualHost line. "Listen 8080", "Listen 8443" and "<VirtualHost
// *:8443>" give 8443 for HTTPS and 8080 for HTTP. Without a VirtualHost line the configuration
// changes nothing.
void InitializePorts() {
  try {
    const TUtilitiesHost& host = CurrentHost();
    gv_HttpPort = host.HttpPort ? host.HttpPort() : 80;
    gv_HttpsPort = host.HttpsPort ? host.HttpsPort() : 443;

    std::string conf = host.HttpdConfFile ? host.HttpdConfFile() : AddBackSlash(ExecutableFolder()) + "httpd.conf";
    if (conf.empty() || !FileExists(conf)) return;
    std::ifstream in(conf, std::ios::binary);
    std::vector<std::string> ports;
    std::string line;
    while (std::getline(in, line)) {
      // The file is opened in binary mode, so lines written on Windows still end with a carriage
      // return.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (StartsText(line, "listen ")) {
        std::string rest = Trim(std::string_view(line).substr(7));
        // "Listen [address:]port [protocol]": the port is the end of the first word.
        size_t blank = rest.find_first_of(" \t");
        if (blank != std::string::npos) rest.erase(blank);
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos) rest.erase(0, colon + 1);
        ports.push_back(rest);
      } else if (StartsText(line, "<VirtualHost ")) {
        std::string lower = LowerCase(line);
        for (size_t i = 0; i < ports.size(); ++i) {
          if (ContainsWholeNumber(lower, ports[i])) {
            // The port named by the virtual host is taken for HTTPS and removed from the list, so
            // that the first one left can serve as the HTTP port. A text that is no number leaves
            // the earlier value in place.
            gv_HttpsPort = StrToIntDef(ports[i], gv_HttpsPort);
            ports.erase(ports.begin() + static_cast<std::ptrdiff_t>(i));
            break;
          }
        }
        if (!ports.empty()) gv_HttpPort = StrToIntDef(ports.front(), gv_HttpPort);
        break;
      }
    }
  } catch (...) {
    // The ports keep the values set so far.
  }
}

// Working out one port sets the other too. If a host hook throws before this port is set, the
// value stays -1, is returned as such, and the next call tries again.
int32_t GetActualHttpPort() {
  if (gv_HttpPort == -1) InitializePorts();
  return gv_HttpPort;
}

int32_t GetActualHttpsPort() {
  if (gv_HttpsPort == -1) InitializePorts();
  return gv_HttpsPort;
}

// ---------------------------------------------------------------------------------------
// Requests.

bool IsHttps(std::string_view AHttps, std::string_view AXForwardedProto) {
  // The first value must match "on" exactly, while the forwarded protocol is tested by its
  // beginning, so a list from several proxies such as "https, http" counts as HTTPS.
  return AHttps == "on" || StartsText(AXForwardedProto, "https");
}

std::string ActualizeUrlPerRequest(std::string_view ASourceUrl, bool AHttps, std::string_view AServerPort) {
  std::string result(ASourceUrl);
  size_t slashes = result.find("//");
  if (slashes == std::string::npos) {
    Logger().Error("Wrong url format (can't identify protocol): " + result, "ActualizeUrl");
    return result;
  }
  size_t schemeEnd = slashes + 2;
  // The port is the one of the authority (after any user information, after the brackets
  // of an IPv6 address), never digits met elsewhere in the URL.
  size_t authEnd = result.find_first_of("/?#", schemeEnd);
  if (authEnd == std::string::npos) authEnd = result.size();
  std::string_view authority = std::string_view(result).substr(schemeEnd, authEnd - schemeEnd);
  // Skipping past the last "@" keeps the colon between a user name and a password from being taken
  // for the port's: in "u:1@h:81" the search starts at "h".
  size_t hostStart = authority.rfind('@');
  hostStart = hostStart == std::string_view::npos ? 0 : hostStart + 1;
  size_t colon = std::string_view::npos;
  // The colons inside the brackets belong to the address, so in "[::1]:81" only a colon right
  // after "]" introduces the port.
  if (hostStart < authority.size() && authority[hostStart] == '[') {
    size_t close = authority.find(']', hostStart);
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      colon = close + 1;
  } else {
    colon = authority.find(':', hostStart);
  }
  // Here 0 stands for "no port". A real port cannot start there, since at least "//" comes before
  // it.
  size_t portStart = colon == std::string_view::npos ? 0 : schemeEnd + colon + 1;
  size_t portEnd = portStart;
  while (portStart > 0 && portEnd < authEnd && result[portEnd] >= '0' && result[portEnd] <= '9') ++portEnd;
  if (colon == std::string_view::npos || portEnd == portStart) {
    Logger().Error("Wrong url format (can't identify port): " + result, "ActualizeUrl");
    return result;
  }
  std::string sourcePort = result.substr(portStart, portEnd - portStart);

  int serverPort = 0;
  std::string serverPortText = Trim(AServerPort);
  // A server port that is no number or lies outside 1 to 65535 leaves the URL's own port as it is;
  // the scheme is still adjusted.
  bool knownPort = TryStrToInt(serverPortText, serverPort) && serverPort > 0 && serverPort <= 65535;
  if (knownPort && StrToIntDef(sourcePort, -1) != serverPort)
    result.replace(portStart, portEnd - portStart, IntToStr(serverPort));

  std::string_view protocol = AHttps ? "https://" : "http://";
  if (!SameText(std::string_view(result).substr(0, schemeEnd), protocol)) result.replace(0, schemeEnd, protocol);
  return result;
}

// ---------------------------------------------------------------------------------------
// Custom log and cache folders.

void SetCustomLogAndCacheDirectory(std::string_view RootDir) {
  // An empty root changes nothing. For the root "/d" and the application "App" the folders are
  // "/d/logs/App/" and "/d/cache/".
  if (RootDir.empty()) return;
  const TUtilitiesHost& host = CurrentHost();
  std::string root = AddBackSlash(RootDir);
  std::string logFolder = root + "logs/" + HostApplicationName(host) + "/";
  std::string cacheFolder = root + "cache/";
  // Each folder goes to the host's hook if there is one, otherwise to the string kept here. The
  // lock is held just for the assignment, not while host code runs.
  if (host.SetLogFolder) {
    host.SetLogFolder(logFolder);
  } else {
    std::lock_guard lock(gCustomFoldersLock);
    gCustomLogDirectory = logFolder;
  }
  if (host.SetCacheFolder) {
    host.SetCacheFolder(cacheFolder);
  } else {
    std::lock_guard lock(gCustomFoldersLock);
    gCustomCacheDirectory = cacheFolder;
  }
  // A folder that cannot be created is only logged: the setting has already been made and stays in
  // force.
  for (const std::string& folder : {logFolder, cacheFolder})
    if (!ForceDirectories(folder)) Logger().Error("Cannot create the folder " + folder);
}

// Returns a copy made under the lock, so the caller's string is not affected by a later change.
std::string GetCustomLogDirectory() {
  std::lock_guard lock(gCustomFoldersLock);
  return gCustomLogDirectory;
}

std::string GetCustomCacheDirectory() {
  std::lock_guard lock(gCustomFoldersLock);
  return gCustomCacheDirectory;
}

// ---------------------------------------------------------------------------------------
// HTTP client.

namespace {

// libcurl's global setup has to be done before its other calls and is not thread-safe in every
// build. The constructor of THTTPSend runs it through this flag, so it happens once however many
// threads create clients.
std::once_flag gCurlInit;

struct TCurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // Accepts visible ASCII without HTTP's separators. The range test comes first for a second
  // reason: strchr also finds the terminating zero of its string, so a zero byte must be refused
  // before it gets there.
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

}  // namespace

// The state of one transfer, reached from libcurl's callbacks.
struct THTTPSend::TTransfer {
  // Body and Document are always set by HTTPMethod, with an empty stream standing in for a missing
  // body; Reply may be null. libcurl delivers the headers of an answer before its content, so
  // Status is known when Write runs.
  TStream* Body = nullptr;
  TStream* Reply = nullptr;
  TMemoryStream* Document = nullptr;
  long Status = 0;
  std::string Reason;
  std::vector<std::string> Headers;

  // An exception must not travel through libcurl's C code, so here and in the other callbacks it
  // becomes the return value that ends the transfer. A result of 0 tells libcurl that the body is
  // complete.
  static size_t Read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    try {
      int64_t got = t->Body->Read(buf, static_cast<int64_t>(size * n));
      return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
    } catch (...) {
      return CURL_READFUNC_ABORT;
    }
  }

  static size_t Write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    size_t len = size * n;
    try {
      // With a Reply stream the content goes there whatever the status, and for a status outside
      // 200 to 299 also into Document, where the error text can be read later. Without a Reply
      // stream Document gets everything.
      bool success = t->Status >= 200 && t->Status < 300;
      if (t->Reply) t->Reply->WriteBuffer(data, static_cast<int64_t>(len));
      if (!t->Reply || !success) t->Document->WriteBuffer(data, static_cast<int64_t>(len));
      return len;
    } catch (...) {
      return 0;  // ends the transfer with a write error
    }
  }

  static size_t Header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
      if (line.starts_with("HTTP/")) {
        // A new answer starts (after an interim 1xx answer, the final one).
        t->Headers.clear();
        t->Reason.clear();
        t->Status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
          std::string_view rest = line.substr(sp + 1);
          size_t sp2 = rest.find(' ');
          // "HTTP/1.1 404 Not Found" gives 404 and "Not Found". In "HTTP/2 200" there is no second
          // blank: sp2 is npos, the rest of the line is the number, and the reason stays empty.
          t->Status = StrToIntDef(rest.substr(0, sp2), 0);
          if (sp2 != std::string_view::npos) t->Reason = std::string(rest.substr(sp2 + 1));
        }
      } else if (!line.empty()) {
        t->Headers.emplace_back(line);
      }
      return len;
    } catch (...) {
      return 0;
    }
  }
};

THTTPSend::THTTPSend() : FDocument(std::make_unique<TMemoryStream>()) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

THTTPSend::~THTTPSend() = default;

// Returns true whenever an answer arrived, even a 404 or 500; callers judge ResultCode themselves.
// False means that the request was refused here or the transfer failed, with the cause in the last
// error text. After a transfer Headers holds the answer's lines, so request headers must be set
// again before each call.
bool THTTPSend::HTTPMethod(std::string_view Method, const std::string& URL, TStream* ABody, TStream* AReply) {
  ResultCode = 0;
  ResultString.clear();
  FLastErrorDesc.clear();

  std::string method = UpperCase(Method);
  if (!IsToken(method)) {
    FLastErrorDesc = "Invalid request method";
    return false;
  }
  // Header lines go out as given; a line break inside one would smuggle in more.
  std::unique_ptr<curl_slist, TSlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) throw std::bad_alloc();
    // The append returns the head of the list, which for a non-empty list is the pointer already
    // held. Without the release, reset would free the very list it is given. On failure the old
    // list is still owned and gets freed normally.
    headers.release();
    headers.reset(l);
  };
  if (!MimeType.empty()) {
    if (MimeType.find_first_of("\r\n") != std::string::npos) {
      FLastErrorDesc = "Invalid MIME type";
      return false;
    }
    addHeader("Content-Type: " + MimeType);
  } else {
    addHeader("Content-Type:");  // none, not libcurl's form type
  }
  for (const auto& item : Headers) {
    // Besides line breaks a zero byte is refused, because libcurl takes C strings and would send
    // the line cut short at that point.
    if (item.Text.find_first_of("\r\n") != std::string::npos || item.Text.find('\0') != std::string::npos) {
      FLastErrorDesc = "Invalid header line";
      return false;
    }
    if (!item.Text.empty()) addHeader(item.Text);
  }
  // An empty value removes the header, so libcurl does not announce a larger body and wait for an
  // interim answer before sending it.
  addHeader("Expect:");

  // When the document is the body, it is set aside so that the answer can fill a new one.
  std::unique_ptr<TMemoryStream> sentDocument;
  if (ABody == FDocument.get()) {
    // ABody still points at the moved stream, which sentDocument keeps alive until this method
    // returns. References to the document taken before the call are not valid afterwards.
    sentDocument = std::move(FDocument);
    FDocument = std::make_unique<TMemoryStream>();
  } else {
    FDocument->Clear();
  }
  int64_t bodySize = 0;
  if (ABody) {
    // The whole stream is sent from its beginning, wherever its position was. The size is
    // announced to the server, so the stream must not change while it is being sent.
    bodySize = ABody->GetSize();
    ABody->SetPosition(0);
  }

  std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
  if (!curl) {
    FLastErrorDesc = "Cannot create the HTTP client";
    return false;
  }
  CURL* c = curl.get();
  TStringStream noBody;
  TTransfer t;
  t.Body = ABody ? ABody : &noBody;
  t.Reply = AReply;
  t.Document = FDocument.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // Timeout is in milliseconds and libcurl's low-speed time in whole seconds: 2500 becomes 2, and
  // anything under 2000 becomes 1. The lower bound matters because 0 would switch the limit off.
  long timeoutSeconds = std::max(1, Timeout / 1000);

  curl_easy_setopt(c, CURLOPT_URL, URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx answer comes back to the caller as the result, with its
  // Location line in Headers.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host of the URL; checking the chain alone
  // would accept a valid certificate of another host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The same trust store as every other outgoing call (the system's, unless set).
  const std::string caFile = OutgoingCAFile();
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(1, Timeout)));
  // There is no limit on the total time. A transfer is ended when it runs below one byte per
  // second for timeoutSeconds, so a long download that keeps moving can finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Keeps a proxy's answer to CONNECT away from the Header callback, so its lines do not mix with
  // those of the server.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TTransfer::Header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TTransfer::Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &TTransfer::Read);
  curl_easy_setopt(c, CURLOPT_READDATA, &t);

  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl that no content follows. With HEAD set merely as a custom method name it would
    // wait for the content that Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
  } else if (ABody || method == "POST") {
    // No post data is set, so libcurl fetches the body through the Read callback. Another method
    // with a body, such as PATCH, uses the same path and only has its name replaced; a POST
    // without a body sends length 0. For GET and HEAD a given body is not sent.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode res = curl_easy_perform(c);
  // Done before the result is checked, so after a failed transfer too the request headers are gone
  // and the lines received until then can be read.
  Headers.Clear();
  for (auto& line : t.Headers) Headers.Add(std::move(line));
  if (res != CURLE_OK) {
    // libcurl fills the buffer with details for many failures but not for all; the general text of
    // the code covers the rest.
    FLastErrorDesc = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(res));
    return false;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  ResultCode = static_cast<int>(code ? code : t.Status);
  ResultString = t.Reason;
  return true;
}

namespace {

[[noreturn]] void RaiseCallError(const THTTPSend& AHttp, const std::string& AURL) {
  RaiseError("Error calling %s %s", {AURL, AHttp.LastErrorDesc()}, 0, llError);
}

// Rewinds the stream the answer body is written into.
void RewindResponse(TStream& AResponse) {
  // Emptied as well as rewound: otherwise an answer shorter than the old content would leave the
  // old tail behind it.
  AResponse.SetPosition(0);
  AResponse.SetSize(0);
}

}  // namespace

std::string THTTPSEnd_DocumentAsString(THTTPSend& AHttp) { return std::string(AHttp.Document().View()); }

// Sends the client's own document. HTTPMethod recognises that stream and puts a new one in its
// place, so afterwards Document holds the text of an error answer, or nothing after a success. As
// in the other wrappers, only a failed call raises, not an error status.
void THTTPSEnd_Put(THTTPSend& AHttp, const std::string& AURL, TStream& AResponse) {
  TContextLine ctx("SystemUtilities.THTTPSEnd_Put", {{"AURL", AURL}});
  RewindResponse(AResponse);
  if (!AHttp.HTTPMethod("PUT", AURL, &AHttp.Document(), &AResponse)) RaiseCallError(AHttp, AURL);
}

// The response is emptied before the request is read, so the two must be different streams.
void THTTPSEnd_Put(THTTPSend& AHttp, const std::string& AURL, TStream& ARequest, TStream& AResponse) {
  TContextLine ctx("SystemUtilities.THTTPSEnd_Put", {{"AURL", AURL}});
  RewindResponse(AResponse);
  if (!AHttp.HTTPMethod("PUT", AURL, &ARequest, &AResponse)) RaiseCallError(AHttp, AURL);
}

void THTTPSEnd_Get(THTTPSend& AHttp, const std::string& AURL, TStream& AResponse) {
  TContextLine ctx("SystemUtilities.THTTPSEnd_Get", {{"AURL", AURL}});
  RewindResponse(AResponse);
  if (!AHttp.HTTPMethod("GET", AURL, nullptr, &AResponse)) RaiseCallError(AHttp, AURL);
}

// There is no response stream, so whatever the server answers ends up in the client's document.
void THTTPSEnd_Delete(THTTPSend& AHttp, const std::string& AURL) {
  TContextLine ctx("SystemUtilities.THTTPSEnd_Delete", {{"AURL", AURL}});
  if (!AHttp.HTTPMethod("DELETE", AURL, nullptr, nullptr)) RaiseCallError(AHttp, AURL);
}

// ---------------------------------------------------------------------------------------
// Assertions.

void RaiseNotAssigned(std::string_view UserMessage, std::string_view DetailedMsg) {
  std::string msg;
  msg.reserve(UserMessage.size() + DetailedMsg.size());
  // The two texts are joined without a separator, so the detail has to bring its own blank or
  // punctuation.
  msg.append(UserMessage).append(DetailedMsg);
  RaiseError(UserMessage, std::string_view(msg), 0, llError);
}

void Assert_SOAP(std::string_view AFaultString, std::string_view AURL, std::string_view UserMessage) {
  // An empty fault text means that the remote call went well, so this can be called after each
  // request without a test.
  if (AFaultString.empty()) return;
  RaiseError(UserMessage, "Remote error: %s (%s)", {AFaultString, AURL}, 611, llError);
}

}  // namespace quarn
