// Files stored whole, on a small volume of the test's own (a tmpfs, which needs root): what
// does not fit, or meets a read-only volume, raises the volume's sentence and leaves no file.
#include "base/StoredFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ProcessRestart.h"
#include "base/VolumeFull.h"
#include "tests/support/FrozenVolume.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A tmpfs of 256 KiB on a folder of its own, unmounted at the end whatever happened.
class TSmallVolume {
 public:
  TSmallVolume() {
    Mounted = ::geteuid() == 0 &&
              ::mount("tmpfs", Dir.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
    if (!Mounted) MountError = std::strerror(errno);
  }
  ~TSmallVolume() {
    if (Mounted && ::umount2(Dir.Path().c_str(), 0) != 0) ::umount2(Dir.Path().c_str(), MNT_DETACH);
  }
  bool RemountReadOnly() const {
    return ::mount(nullptr, Dir.Path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir.Path())) names.push_back(e.path().filename().string());
    return names;
  }

  TempDir Dir{"quarn-stored-"};
  bool Mounted = false;
  std::string MountError;
};

// The text of what AAction raised ("" for nothing); only EInOutError counts.
std::string RaisedSentence(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EInOutError& E) {
    return E.what();
  } catch (const std::exception& E) {
    return std::string("another failure: ") + E.what();
  }
  return {};
}

TEST(StoredFileTest, WhatTheVolumeCannotHoldWholeIsRefusedWithItsSentenceAndLeavesNoFile) {
  TSmallVolume volume;
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs (needs root): " << volume.MountError;
  TempDir outside;
  const std::string big(512 * 1024, 'b');
  test_support::WriteFile(outside / "big.bin", big);
  const std::string target = volume.Dir / "stored.bin";

  struct TCase {
    std::string Name;
    std::function<void()> Action;
    std::string_view Sentence;
  };
  const std::vector<TCase> cases = {
      {"a stream written past the free space",
       [&] {
         TStoredFileStream file(target);
         file.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
         file.Commit();
       },
       cDataVolumeFullMessage},
      {"a copy larger than the free space", [&] { CopyFileWhole(outside / "big.bin", target); }, cDataVolumeFullMessage},
      {"a file whose size is not what was announced",
       [&] {
         TStoredFileStream file(target);
         file.WriteString("four");
         file.Commit(5);
       },
       cDataVolumeIOErrorMessage},
      {"an unnamed file written past the free space",
       [&] {
         auto file = TStoredFileStream::Unnamed(volume.Dir.Path());
         file->WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
       },
       cDataVolumeFullMessage},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RaisedSentence(c.Action), c.Sentence);
    EXPECT_TRUE(volume.Files().empty()) << volume.Files().front();
  }

  // What fits is stored whole, and stays.
  const std::string small(1000, 's');
  ASSERT_EQ(RaisedSentence([&] {
              TStoredFileStream file(target);
              file.WriteString(small);
              file.Commit(static_cast<int64_t>(small.size()));
            }),
            "");
  EXPECT_EQ(test_support::ReadFile(target), small);
  test_support::WriteFile(outside / "small.bin", small);
  ASSERT_EQ(RaisedSentence([&] { CopyFileWhole(outside / "small.bin", volume.Dir / "copy.bin"); }), "");
  EXPECT_EQ(test_support::ReadFile(volume.Dir / "copy.bin"), small);

  // A read-only volume: nothing is made, and the sentence says why.
  ASSERT_TRUE(volume.RemountReadOnly()) << std::strerror(errno);
  EXPECT_EQ(RaisedSentence([&] { TStoredFileStream file(volume.Dir / "other.bin"); }), cDataVolumeReadOnlyMessage);
  EXPECT_EQ(RaisedSentence([&] { CopyFileWhole(outside / "small.bin", volume.Dir / "other.bin"); }),
            cDataVolumeReadOnlyMessage);
  EXPECT_EQ(RaisedSentence([&] { TStoredFileStream::Unnamed(volume.Dir.Path()); }), cDataVolumeReadOnlyMessage);
  EXPECT_FALSE(fs::exists(volume.Dir / "other.bin"));
}

// A frozen volume holds every call that changes it. Once one of the unit's calls has been
// held for the bound (here 0), every file the unit is asked to make there is refused at once
// with the volume's sentence and nothing is made; the held call is not cut (its write goes on
// once the volume is thawed), a write through WriteAll (as a line of the log) is refused with
// nothing written, a file on another volume is made as ever, and after the thaw files are
// made and written there again.
TEST(StoredFileTest, AFrozenVolumeRefusesNewFilesOnceItHasHeldACallForItsBound) {
  TempDir work("quarn-frozen-");
  test_support::TFrozenVolume volume(work / "volume.img", work / "volume");
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a volume needs root: " << volume.Error;
  }
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << volume.Error;
  const std::string spool = volume.Folder + "/spool";
  fs::create_directories(spool);
  const std::string block(64 * 1024, 'h');
  TStoredFileStream held(volume.Folder + "/held.bin");
  // A file written through WriteAll (as the log is), open before the freeze.
  const int appended = ::open((volume.Folder + "/appended.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(appended, 0);
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closeAppended{appended};
  SetVolumeAnswerBound(std::chrono::milliseconds(0));
  struct TBoundBack {
    ~TBoundBack() { SetVolumeAnswerBound(std::chrono::milliseconds(-1)); }
  } boundBack;
  ASSERT_TRUE(volume.Freeze());
  std::string heldFailure = "not ended";
  std::thread writer([&] { heldFailure = RaisedSentence([&] { held.Write(block.data(), block.size()); }); });
  struct TJoin {
    test_support::TFrozenVolume& Volume;
    std::thread& Writer;
    ~TJoin() {
      Volume.Thaw();
      if (Writer.joinable()) Writer.join();
    }
  } join{volume, writer};
  // The writer is inside its write once the system says so.
  std::string writing;
  for (int i = 0; i < 60000 && writing.find("held.bin") == std::string::npos; ++i) {
    writing = ThreadsWritingFiles();
    if (writing.find("held.bin") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(writing.find("held.bin"), std::string::npos) << writing;

  const std::string refused(cDataVolumeNotAnsweringMessage);
  struct TCase {
    std::string Name;
    std::function<void()> Make;
    std::string Made;  // what it would have made
  };
  const std::vector<TCase> cases = {
      {"a stored file", [&] { TStoredFileStream file(volume.Folder + "/new.bin"); }, volume.Folder + "/new.bin"},
      {"a replaced file", [&] { ReplaceFileWhole(volume.Folder + "/replaced.txt", "new"); },
       volume.Folder + "/replaced.txt"},
      {"a copy", [&] { CopyFileWhole(work / "volume.img", volume.Folder + "/copy.bin"); }, volume.Folder + "/copy.bin"},
      {"an unnamed file", [&] { TStoredFileStream::Unnamed(spool); }, ""},
      {"an unnamed file in a folder not made yet", [&] { TStoredFileStream::Unnamed(volume.Folder + "/later/spool"); },
       volume.Folder + "/later"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RaisedSentence(c.Make), refused);
    if (!c.Made.empty()) {
      EXPECT_FALSE(fs::exists(c.Made));
    }
  }
  errno = 0;
  EXPECT_FALSE(ReplaceWithSymlink(volume.Folder + "/link", "held.bin"));
  EXPECT_EQ(errno, ETIMEDOUT);
  // A write through WriteAll is refused with nothing written; a pipe is no volume's.
  size_t written = 99;
  errno = 0;
  EXPECT_FALSE(WriteAll(appended, "a line\n", 7, &written));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(written, 0u);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  EXPECT_TRUE(WriteAll(pipe[1], "x", 1));
  ::close(pipe[0]);
  ::close(pipe[1]);
  try {
    TStoredFileStream file(volume.Folder + "/new.bin");
  } catch (const EInOutError& E) {
    EXPECT_EQ(E.ErrorCode, ETIMEDOUT);
  }
  // Nothing was made beside them, and another volume takes files as ever.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(volume.Folder)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 3u) << "spool, held.bin and appended.log only";
  EXPECT_EQ(RaisedSentence([&] { ReplaceFileWhole(work / "elsewhere.txt", "here"); }), "");
  EXPECT_NE(ThreadsWritingFiles().find("held.bin"), std::string::npos) << "the held write was cut";

  volume.Thaw();
  writer.join();
  EXPECT_EQ(heldFailure, "");
  EXPECT_EQ(RaisedSentence([&] { held.Commit(static_cast<int64_t>(block.size())); }), "");
  EXPECT_EQ(RaisedSentence([&] { ReplaceFileWhole(volume.Folder + "/replaced.txt", "after"); }), "");
  EXPECT_TRUE(WriteAll(appended, "a line\n", 7));
  EXPECT_EQ(test_support::ReadFile(volume.Folder + "/appended.log"), "a line\n");
  EXPECT_EQ(test_support::ReadFile(volume.Folder + "/replaced.txt"), "after");
}

// A work file closed without a flush stays; one neither closed nor committed goes.
TEST(StoredFileTest, AClosedWorkFileStaysAndAnUnfinishedOneGoes) {
  TempDir dir;
  {
    TStoredFileStream file(dir / "work.bin");
    file.WriteString("work");
    file.Close();
    EXPECT_EQ(file.Handle(), -1);
  }
  EXPECT_EQ(test_support::ReadFile(dir / "work.bin"), "work");
  {
    TStoredFileStream file(dir / "unfinished.bin");
    file.WriteString("part");
  }
  EXPECT_FALSE(fs::exists(dir / "unfinished.bin"));
}

// The names in a folder, the folder's own files only.
// The process's file mode mask.
mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::vector<std::string> NamesIn(const std::string& AFolder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(AFolder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::atomic<int> gInterruptions{0};
void CountInterruption(int) { gInterruptions.fetch_add(1); }

// A write into a pipe that is full: the writer waits in write(), and signals whose handler
// does not restart calls (no SA_RESTART) cut each wait short, before anything moved (EINTR)
// or after part of the block went (a short write). The reader starts only when the writer
// was interrupted while it waited, then takes the bytes in small pieces.
TEST(StoredFileTest, EveryByteIsWrittenThroughInterruptionsAndShortWrites) {
  struct sigaction action {};
  action.sa_handler = CountInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting write returns
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);

  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  gInterruptions = 0;
  std::atomic<bool> writing{true};
  std::atomic<bool> started{false};
  pthread_t writer{};
  bool ok = false;
  int error = 0;
  size_t written = 0;
  std::thread writerThread([&] {
    writer = ::pthread_self();
    started = true;
    ok = WriteAll(pipeEnds[1], sent.data(), sent.size(), &written);
    error = errno;
    // The reader sees the end of the pipe whatever went.
    ::close(pipeEnds[1]);
    writing = false;
  });
  while (!started) std::this_thread::yield();
  // Signals go to the writer until it is done; at most one every millisecond.
  std::thread interrupter([&] {
    while (writing) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string received;
  while (writing && gInterruptions.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(pipeEnds[0], piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(piece, static_cast<size_t>(n));
    if (received.size() == sent.size()) break;
  }
  writerThread.join();
  interrupter.join();
  ::close(pipeEnds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(ok) << std::strerror(error);
  EXPECT_EQ(written, sent.size());
  EXPECT_GE(gInterruptions.load(), 5);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes, or other bytes";
}

// What WriteAll answers, case by case: an empty write never reaches the descriptor, a
// descriptor that takes nothing fails with its error and says how much went.
TEST(StoredFileTest, WriteAllAnswersForEachKindOfDescriptor) {
  TempDir dir;
  const std::string fileName = dir / "file.bin";
  const int file = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int readOnly = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);

  struct TCase {
    std::string Name;
    int Handle;
    std::string Bytes;
    bool Ok;
    int Errno;
  };
  std::vector<TCase> cases = {
      {"an empty write on no descriptor at all", -1, "", true, 0},
      {"an empty write on a descriptor open for reading", readOnly, "", true, 0},
      {"bytes on a file", file, "all of it", true, 0},
      {"bytes on a descriptor open for reading", readOnly, "refused", false, EBADF},
      {"bytes on no descriptor", -1, "refused", false, EBADF},
  };
  if (full >= 0) cases.push_back({"bytes on a device that is always full", full, "no room", false, ENOSPC});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    errno = 0;
    size_t written = 12345;
    const bool ok = WriteAll(c.Handle, c.Bytes.data(), c.Bytes.size(), &written);
    EXPECT_EQ(ok, c.Ok);
    EXPECT_EQ(written, c.Ok ? c.Bytes.size() : 0u);
    if (!c.Ok) {
      EXPECT_EQ(errno, c.Errno) << std::strerror(errno);
    }
  }
  EXPECT_EQ(test_support::ReadFile(fileName), "all of it");
  ::close(file);
  ::close(readOnly);
  if (full >= 0) ::close(full);
}

// A file replaced whole: whatever happens to the write, the target holds the old bytes or
// the new ones whole, and no file of the write is left beside it.
TEST(StoredFileTest, AReplacedFileIsTheOldOrTheNewWholeAndLeavesNothingBeside) {
  TempDir dir;
  const std::string target = dir / "settings.ini";
  const std::string old = "[Old]\r\nA=1\r\n";
  const std::string fresh(100000, 'n');

  struct TCase {
    std::string Name;
    std::function<void()> Action;
    std::string_view Sentence;  // "" for success
    std::string After;          // the target's bytes after it
  };
  const std::vector<TCase> cases = {
      {"a whole write", [&] { ReplaceFileWhole(target, fresh); }, "", fresh},
      {"an empty file", [&] { ReplaceFileWhole(target, ""); }, "", ""},
      {"a stream replaced in pieces",
       [&] {
         TReplacedFileStream file(target);
         for (size_t at = 0; at < fresh.size(); at += 999) file.WriteString(std::string_view(fresh).substr(at, 999));
         file.Replace(static_cast<int64_t>(fresh.size()));
       },
       "", fresh},
      {"a stream given up before its end",
       [&] {
         TReplacedFileStream file(target);
         file.WriteString(fresh);
       },
       "", old},
      {"a stream that raises while it writes",
       [&] {
         TReplacedFileStream file(target);
         file.WriteString(fresh.substr(0, 10));
         throw EInOutError(std::string(cDataVolumeIOErrorMessage), EIO);
       },
       cDataVolumeIOErrorMessage, old},
      {"a stream shorter than announced",
       [&] {
         TReplacedFileStream file(target);
         file.WriteString(fresh);
         file.Replace(static_cast<int64_t>(fresh.size()) + 1);
       },
       cDataVolumeIOErrorMessage, old},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    test_support::WriteFile(target, old);
    EXPECT_EQ(RaisedSentence(c.Action), c.Sentence);
    EXPECT_TRUE(test_support::ReadFile(target) == c.After);
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"settings.ini"});
  }

  // The new file has the mode asked for, whatever the old one had.
  test_support::WriteFile(target, old);
  ::chmod(target.c_str(), 0644);
  ReplaceFileWhole(target, fresh, 0600);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A rename that cannot be made (a folder holds the name): the folder stays, nothing else.
  const std::string taken = dir / "taken";
  fs::create_directory(taken);
  test_support::WriteFile(fs::path(taken) / "inside", "x");
  EXPECT_EQ(RaisedSentence([&] { ReplaceFileWhole(taken, fresh); }), cDataVolumeIOErrorMessage);
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_EQ(NamesIn(dir.Path()), (std::vector<std::string>{"settings.ini", "taken"}));
  // A folder that is not there: nothing can be made, and it is said so.
  EXPECT_EQ(RaisedSentence([&] { ReplaceFileWhole(dir / "missing/file", fresh); }), cDataVolumeIOErrorMessage);
}

// A file placed only where there is none: an entry of the name (a link too, never followed)
// is kept as it is, and the new file leaves nothing beside it.
TEST(StoredFileTest, AFilePlacedOnlyWhereNoneIsNeverReplacesOne) {
  TempDir dir;
  const std::string target = dir / "settings.ini";
  {
    TReplacedFileStream file(target, 0600);
    file.WriteString("first");
    EXPECT_TRUE(file.PlaceIfAbsent(5));
  }
  EXPECT_EQ(test_support::ReadFile(target), "first");
  {
    TReplacedFileStream file(target, 0600);
    file.WriteString("second");
    EXPECT_FALSE(file.PlaceIfAbsent());
  }
  EXPECT_EQ(test_support::ReadFile(target), "first");
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"settings.ini"});
  // A link there, even one to nothing, is kept and not followed.
  const std::string link = dir / "link.ini";
  const std::string pointed = dir / "pointed";
  ASSERT_EQ(::symlink(pointed.c_str(), link.c_str()), 0);
  {
    TReplacedFileStream file(link, 0600);
    file.WriteString("third");
    EXPECT_FALSE(file.PlaceIfAbsent());
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(pointed));
  EXPECT_EQ(NamesIn(dir.Path()), (std::vector<std::string>{"link.ini", "settings.ini"}));
  // A file shorter than announced is not placed, and nothing is left.
  {
    TReplacedFileStream file(dir / "short.ini", 0600);
    file.WriteString("four");
    EXPECT_EQ(RaisedSentence([&] { file.PlaceIfAbsent(5); }), cDataVolumeIOErrorMessage);
  }
  EXPECT_EQ(NamesIn(dir.Path()), (std::vector<std::string>{"link.ini", "settings.ini"}));
}

// RenameIfAbsent moves an entry to a free name only; ReplaceWithSymlink puts a link where a
// link or a file was, at once and without following it, and leaves nothing beside.
TEST(StoredFileTest, ANameIsGivenOnlyWhereNoneIsAndALinkReplacesAtOnce) {
  TempDir dir;
  const std::string from = dir / "old.log";
  const std::string to = dir / "new.log";
  test_support::WriteFile(from, "old");
  test_support::WriteFile(to, "new");
  errno = 0;
  EXPECT_FALSE(RenameIfAbsent(from, to));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(test_support::ReadFile(from), "old");
  EXPECT_EQ(test_support::ReadFile(to), "new");
  fs::remove(to);
  EXPECT_TRUE(RenameIfAbsent(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(test_support::ReadFile(to), "old");
  errno = 0;
  EXPECT_FALSE(RenameIfAbsent(dir / "missing", dir / "any"));
  EXPECT_EQ(errno, ENOENT);

  const std::string link = dir / "lib";
  const std::string first = dir / "first";
  const std::string second = dir / "second";
  fs::create_directory(first);
  fs::create_directory(second);
  ASSERT_TRUE(ReplaceWithSymlink(link, first)) << std::strerror(errno);
  EXPECT_EQ(fs::read_symlink(link), first);
  // A link already there is replaced, not followed: the folder it named is untouched.
  ASSERT_TRUE(ReplaceWithSymlink(link, second)) << std::strerror(errno);
  EXPECT_EQ(fs::read_symlink(link), second);
  EXPECT_TRUE(fs::is_empty(first));
  EXPECT_TRUE(fs::is_empty(second));
  // A file there is replaced as well (the caller refuses what it must keep).
  ASSERT_TRUE(ReplaceWithSymlink(to, second)) << std::strerror(errno);
  EXPECT_EQ(fs::read_symlink(to), second);
  EXPECT_EQ(NamesIn(dir.Path()), (std::vector<std::string>{"first", "lib", "new.log", "second"}));
  // A folder is not replaced: false, and it stays with nothing beside it.
  errno = 0;
  EXPECT_FALSE(ReplaceWithSymlink(first, second));
  EXPECT_NE(errno, 0);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(first)));
  EXPECT_EQ(NamesIn(dir.Path()), (std::vector<std::string>{"first", "lib", "new.log", "second"}));
}

// A folder beneath a trusted top is reached without following a link at any step (a link
// planted where a folder is made later, in a folder others may write), and a step that is no
// folder, names no plain step, or belongs to another account is refused; nothing is made
// outside the top.
// A top with the folder AFirst made in it, and a folder outside it where planted links lead.
struct TPlantingGround {
  TPlantingGround(const std::string& ATopName, const std::string& AFirst) : Top(Dir / ATopName) {
    fs::create_directories(Top + "/" + AFirst);
    fs::create_directories(Outside);
  }
  TempDir Dir;
  std::string Top;
  std::string Outside = Dir / "outside";
};

TEST(StoredFileTest, AFolderBeneathItsTopIsReachedWithoutFollowingALink) {
  const TPlantingGround ground("top", "Data");
  const TempDir& dir = ground.Dir;
  const std::string& top = ground.Top;
  const std::string& outside = ground.Outside;
  struct Case {
    std::string Name;
    std::function<void()> Plant;  // what another account left beneath the top
    std::string Relative;
    TFolderFault Fault;
    std::string Step;  // where the walk stopped
  };
  const std::vector<Case> cases = {
      {"a link at the folder to make", [&] { fs::create_directory_symlink(outside, top + "/Data/Uploads"); },
       "Data/Uploads/A/B", TFolderFault::Link, "Data/Uploads"},
      {"a relative link to the top's own folder", [&] { fs::create_directory_symlink(".", top + "/Data/Uploads"); },
       "Data/Uploads", TFolderFault::Link, "Data/Uploads"},
      {"a link at a step further down",
       [&] {
         fs::create_directories(top + "/Data/Uploads");
         fs::create_directory_symlink(outside, top + "/Data/Uploads/A");
       },
       "Data/Uploads/A/B", TFolderFault::Link, "Data/Uploads/A"},
      {"a link at the last step",
       [&] {
         fs::create_directories(top + "/Data/Uploads/A");
         fs::create_directory_symlink(outside, top + "/Data/Uploads/A/B");
       },
       "Data/Uploads/A/B", TFolderFault::Link, "Data/Uploads/A/B"},
      {"a dangling link", [&] { fs::create_directory_symlink(outside + "/none", top + "/Data/Uploads"); },
       "Data/Uploads/A", TFolderFault::Link, "Data/Uploads"},
      {"a file at a step", [&] { test_support::WriteFile(top + "/Data/Uploads", "x"); }, "Data/Uploads/A",
       TFolderFault::NotFolder, "Data/Uploads"},
      {"a parent step", [] {}, "Data/../../outside", TFolderFault::BadName, "Data/.."},
      {"an empty step", [] {}, "Data//Uploads", TFolderFault::BadName, "Data/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::error_code ec;
    fs::remove_all(top + "/Data/Uploads", ec);
    c.Plant();
    TFolderFault fault = TFolderFault::None;
    std::string step;
    errno = 0;
    const TFolderHandle opened = OpenFolderBeneath(top, c.Relative, 0750, &fault, &step);
    EXPECT_FALSE(opened.Valid());
    EXPECT_EQ(fault, c.Fault) << FolderFaultText(fault);
    EXPECT_EQ(step, c.Step);
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(fs::is_empty(outside)) << NamesIn(outside).front();
    EXPECT_TRUE(fs::is_directory(top + "/Data"));
  }
  std::error_code ec;
  fs::remove_all(top + "/Data/Uploads", ec);
  // Nothing there: made step by step with the mode asked for; without a mode, a fault.
  TFolderFault fault = TFolderFault::None;
  EXPECT_FALSE(OpenFolderBeneath(top, "Data/Uploads/A", 0, &fault).Valid());
  EXPECT_EQ(fault, TFolderFault::Missing);
  const TFolderHandle made = OpenFolderBeneath(top, "Data/Uploads/A/B", 0750, &fault);
  ASSERT_TRUE(made.Valid()) << FolderFaultText(fault) << ": " << std::strerror(errno);
  EXPECT_EQ(fault, TFolderFault::None);
  for (const std::string folder : {"Data/Uploads", "Data/Uploads/A", "Data/Uploads/A/B"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((top + "/" + folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~Umask()) << folder;
  }
  struct stat opened {}, named {};
  ASSERT_EQ(::fstat(made.Handle(), &opened), 0);
  ASSERT_EQ(::stat((top + "/Data/Uploads/A/B").c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
  // Found again as it is; the top itself (a folder the server trusts) may be a link.
  EXPECT_TRUE(OpenFolderBeneath(top, "Data/Uploads/A/B", 0).Valid());
  fs::create_directory_symlink(top, dir / "top-link");
  EXPECT_TRUE(OpenFolderBeneath(dir / "top-link", "Data/Uploads/A/B", 0).Valid());
  EXPECT_TRUE(OpenFolderBeneath(top, "", 0).Valid());
  EXPECT_FALSE(OpenFolderBeneath(dir / "no-top", "Data", 0750, &fault).Valid());
  EXPECT_EQ(fault, TFolderFault::Missing);
  EXPECT_FALSE(fs::exists(dir / "no-top"));

  // A folder another account made there is refused (needs root to make one).
  if (::geteuid() == 0) {
    const std::string foreign = top + "/Data/Uploads/A/Foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(OpenFolderBeneath(top, "Data/Uploads/A/Foreign/C", 0750, &fault).Valid());
    EXPECT_EQ(fault, TFolderFault::OtherOwner);
    EXPECT_FALSE(OpenFolderBeneath(top, "Data/Uploads/A/Foreign", 0, &fault).Valid());
    EXPECT_EQ(fault, TFolderFault::OtherOwner);
    EXPECT_FALSE(fs::exists(foreign + "/C"));
  }
}

// A file replaced whole in a folder opened beneath its top stays in that folder: a link at the
// target's name is replaced, not followed, and a link swapped in for the folder's path after it
// was opened sends nothing elsewhere; one destroyed before its Replace leaves nothing.
TEST(StoredFileTest, AFileReplacedInAnOpenedFolderStaysInThatFolder) {
  TempDir dir;
  const std::string top = dir / "top";
  const std::string outside = dir / "outside";
  fs::create_directories(outside);
  test_support::WriteFile(outside + "/store.fdb", "the store");
  const TFolderHandle folder = OpenFolderBeneath(top.substr(0, top.rfind('/')), "top/Uploads", 0750);
  ASSERT_TRUE(folder.Valid()) << std::strerror(errno);
  const std::string uploads = top + "/Uploads";
  fs::create_symlink(outside + "/store.fdb", uploads + "/store.fdb");
  {
    TReplacedFileStream out(folder, uploads, "store.fdb", 0644);
    out.Write("upload", 6);
    out.Replace(6);
  }
  EXPECT_EQ(test_support::ReadFile(outside + "/store.fdb"), "the store");
  EXPECT_FALSE(fs::is_symlink(uploads + "/store.fdb"));
  EXPECT_EQ(test_support::ReadFile(uploads + "/store.fdb"), "upload");
  // The folder's path now names another folder: the descriptor's folder takes the file.
  fs::rename(uploads, top + "/moved");
  fs::create_directory_symlink(outside, uploads);
  {
    TReplacedFileStream out(folder, uploads, "second.txt", 0644);
    out.Write("second", 6);
    out.Replace(6);
    EXPECT_EQ(out.Target(), uploads + "/second.txt");
  }
  EXPECT_EQ(test_support::ReadFile(top + "/moved/second.txt"), "second");
  EXPECT_EQ(NamesIn(outside), (std::vector<std::string>{"store.fdb"}));
  {
    TReplacedFileStream out(folder, uploads, "unfinished.txt", 0644);
    out.Write("half", 4);
  }
  EXPECT_EQ(NamesIn(top + "/moved"), (std::vector<std::string>{"second.txt", "store.fdb"}));
  // Only one plain name is taken beside the folder.
  for (const std::string name : {"", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(TReplacedFileStream(folder, uploads, name, 0644), EInOutError);
  }
  EXPECT_EQ(NamesIn(top + "/moved"), (std::vector<std::string>{"second.txt", "store.fdb"}));
}

// Below the folder top (the data folder), the folders of work files are made and reached
// without following a link: an unnamed file is refused where a link stands at a folder on the
// way, and made in a folder of its own where none does. Outside the top, folders are made as
// named.
TEST(StoredFileTest, BelowTheFolderTopWorkFoldersAreReachedWithoutLinks) {
  const TPlantingGround ground("data", "cache");
  const TempDir& dir = ground.Dir;
  const std::string& data = ground.Top;
  const std::string& outside = ground.Outside;
  SetFolderTop(data + "/");
  std::string relative;
  EXPECT_TRUE(LiesBelowFolderTop(data + "/cache/FileCache/", relative));
  EXPECT_EQ(relative, "cache/FileCache");
  EXPECT_FALSE(LiesBelowFolderTop(data, relative));
  EXPECT_FALSE(LiesBelowFolderTop(data + "-other/cache", relative));
  for (const std::string planted : {"cache/FileCache", "cache"}) {
    SCOPED_TRACE(planted);
    fs::rename(data + "/cache", data + "/cache-was");
    if (planted != "cache") fs::create_directories(data + "/cache");
    fs::create_directory_symlink(outside, data + "/" + planted);
    errno = 0;
    EXPECT_EQ(OpenUnnamedFile(data + "/cache/FileCache/Bodies"), -1);
    EXPECT_EQ(errno, ELOOP);
    TFolderFault fault = TFolderFault::None;
    EXPECT_FALSE(OpenFolderBelowTop(data + "/cache/FileCache", 0700, &fault).Valid());
    EXPECT_EQ(fault, TFolderFault::Link);
    EXPECT_THROW(TStoredFileStream::Unnamed(data + "/cache/FileCache/Uploads"), EInOutError);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(data + "/" + planted));
    fs::remove_all(data + "/cache");
    fs::rename(data + "/cache-was", data + "/cache");
  }
  // Nothing planted: made (0700) and used.
  const int fd = OpenUnnamedFile(data + "/cache/FileCache/Bodies");
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_TRUE(WriteAll(fd, "body", 4));
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::lstat((data + "/cache/FileCache/Bodies").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~Umask());
  EXPECT_TRUE(fs::is_empty(data + "/cache/FileCache/Bodies"));
  // A file stored or replaced by its path below the top: its folder reached without a link.
  fs::create_directories(data + "/Data/Files");
  fs::create_directory_symlink(outside, data + "/Data/Search");
  for (const std::string& file : {data + "/Data/Search/SearchIndex.pending", data + "/Data/Search/x/../marker"}) {
    SCOPED_TRACE(file);
    try {
      ReplaceFileWhole(file, "planted");
      ADD_FAILURE() << "written through the link";
    } catch (const EInOutError& E) {
      EXPECT_EQ(E.ErrorCode, ELOOP);
      EXPECT_EQ(std::string(E.what()), cDataFolderLinkMessage);
    }
    EXPECT_THROW(TStoredFileStream(file, 0600), EInOutError);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  ReplaceFileWhole(data + "//Data/./Files/kept.txt", "kept");
  {
    TStoredFileStream stored(data + "/Data/Files/stored.txt", 0600);
    stored.Write("stored", 6);
    stored.Commit();
  }
  {
    TStoredFileStream unfinished(data + "/Data/Files/unfinished.txt", 0600);
    unfinished.Write("half", 4);
  }
  EXPECT_EQ(NamesIn(data + "/Data/Files"), (std::vector<std::string>{"kept.txt", "stored.txt"}));
  EXPECT_EQ(test_support::ReadFile(data + "/Data/Files/kept.txt"), "kept");
  // Outside the top a folder is made as named, as without one.
  const int elsewhere = OpenUnnamedFile(dir / "elsewhere/Bodies");
  EXPECT_GE(elsewhere, 0);
  if (elsewhere >= 0) ::close(elsewhere);
  SetFolderTop("");
  std::string none;
  EXPECT_FALSE(LiesBelowFolderTop(data + "/cache", none));
}

// On a volume that cannot take the new file, the old one stays whole.
TEST(StoredFileTest, AReplacementTheVolumeCannotHoldLeavesTheOldFileWhole) {
  TSmallVolume volume;
  QUARN_REQUIRE_REAL_PART(volume.Mounted) << "cannot mount a tmpfs (needs root): " << volume.MountError;
  const std::string target = volume.Dir / "kept.bin";
  const std::string old(1000, 'o');
  ReplaceFileWhole(target, old);
  EXPECT_EQ(RaisedSentence([&] { ReplaceFileWhole(target, std::string(512 * 1024, 'b')); }), cDataVolumeFullMessage);
  EXPECT_EQ(test_support::ReadFile(target), old);
  EXPECT_EQ(volume.Files(), std::vector<std::string>{"kept.bin"});
  // WriteAll itself says the volume is full.
  {
    const int fd = ::open((volume.Dir / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string big(512 * 1024, 'r');
    size_t written = 0;
    EXPECT_FALSE(WriteAll(fd, big.data(), big.size(), &written));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_LT(written, big.size());
    ::close(fd);
    fs::remove(volume.Dir / "raw.bin");
  }
  ASSERT_TRUE(volume.RemountReadOnly()) << std::strerror(errno);
  EXPECT_EQ(RaisedSentence([&] { ReplaceFileWhole(target, "new"); }), cDataVolumeReadOnlyMessage);
  EXPECT_EQ(test_support::ReadFile(target), old);
  EXPECT_EQ(volume.Files(), std::vector<std::string>{"kept.bin"});
}

// The streams that only take writes read nothing, and their position and size are what they
// counted.
TEST(StoredFileTest, AWriteOnlyStreamReadsNothingAndIsAsLongAsWhatItTook) {
  class TCounter : public TWriteOnlyStream {
   public:
    int64_t Write(const void*, int64_t ACount) override { return FCount += ACount, ACount; }
    int64_t GetSize() override { return FCount; }
    int64_t FCount = 0;
  } counter;
  counter.WriteString("twelve bytes");
  counter.SetSize(0);
  char buffer[4];
  EXPECT_EQ(counter.Read(buffer, sizeof buffer), 0);
  EXPECT_EQ(counter.GetSize(), 12);
  EXPECT_EQ(counter.Seek(0, TSeekOrigin::soBeginning), 12);
  EXPECT_EQ(counter.GetPosition(), 12);
  TStream& asStream = counter;
  EXPECT_EQ(asStream.CopyFrom(*std::make_unique<TStringStream>("abc"), 0), 3);
  EXPECT_EQ(counter.GetSize(), 15);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Work files are named by one rule, whatever makes them, and the sweep finds what stopped
// processes left by it: old ones of any target, or every one of a named target, and nothing
// else (other files, work files still young, folders below).
TEST(StoredFileTest, WorkFilesLeftBesideTheirTargetsAreFoundByTheirNames) {
  TempDir dir;
  const std::string folder = dir / "";
  const std::string store = folder + "Store.fdb";
  // The names the rule gives: beside the target, hidden, for that target; a target whose
  // name leaves no room for it gets a plain one.
  const std::string beside = WorkFileNameBeside(store);
  EXPECT_EQ(ExtractFileDir(beside), ExtractFileDir(store));
  EXPECT_TRUE(IsWorkFileName(ExtractFileName(beside)));
  EXPECT_TRUE(IsWorkFileName(ExtractFileName(beside), "Store.fdb"));
  EXPECT_FALSE(IsWorkFileName(ExtractFileName(beside), "Other.fdb"));
  const std::string longName(250, 'l');
  const std::string plain = ExtractFileName(WorkFileNameBeside(folder + longName));
  EXPECT_TRUE(IsWorkFileName(plain));
  EXPECT_LE(plain.size(), 255u);
  EXPECT_NE(WorkFileNameBeside(store), beside);
  for (const char* other : {"Store.fdb", ".Store.fdb.quarn-short.tmp", "Store.fdb.quarn-A1b2C3d4e5f6g7h8.tmp",
                            ".Store.fdb.quarn-A1b2C3d4e5f6g7h8.bak", ".Store.fdb.quarn-A1b2C3d4e5f6g7!8.tmp", ".tmp"})
    EXPECT_FALSE(IsWorkFileName(other)) << other;

  // What the two writers of replaced files leave when they are stopped before the rename.
  auto leave = [](const std::string& AName, int AAgeSeconds) {
    std::ofstream(AName) << "part";
    const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(AAgeSeconds);
    std::filesystem::last_write_time(AName, when);
  };
  const std::string oldOfStore = WorkFileNameBeside(store), youngOfStore = WorkFileNameBeside(store);
  const std::string oldOfSettings = WorkFileNameBeside(folder + "LocalQuarn.ini");
  const std::string youngOfSettings = WorkFileNameBeside(folder + "LocalQuarn.ini");
  leave(oldOfStore, 3600);
  leave(youngOfStore, 0);
  leave(oldOfSettings, 3600);
  leave(youngOfSettings, 0);
  leave(folder + "Store.fdb", 3600);
  std::filesystem::create_directory(folder + "below");
  const std::string below = WorkFileNameBeside(folder + "below/x");
  leave(below, 3600);

  // Old ones of any target go; young ones stay (a running process may still write them).
  EXPECT_EQ(RemoveWorkFilesLeft(folder, 600), 2);
  for (const std::string& gone : {oldOfStore, oldOfSettings}) EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  for (const std::string& kept : {youngOfStore, youngOfSettings, folder + "Store.fdb", below})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  // Every one of a named target goes, however young; others stay.
  EXPECT_EQ(RemoveWorkFilesLeft(folder, 0, "Store.fdb"), 1);
  EXPECT_FALSE(std::filesystem::exists(youngOfStore));
  EXPECT_TRUE(std::filesystem::exists(youngOfSettings));
  EXPECT_EQ(RemoveWorkFilesLeft(folder + "missing", 0), 0);
}

}  // namespace
}  // namespace quarn
