// The paths of the build that the tests and benchmarks use (the source tree, the catalog root
// and the programs the build made, its private Firebird root): read when the program runs,
// not compiled into it. The build names each one for a program as before
// (QUARN_SOURCE_ROOT, QUARN_SERVER_PROGRAM, ...), but as QUARN_BUILD_PATH(<its name>), and
// writes their values in the file "quarn-build-paths" of the build folder
// (cmake/QuarnBuildPaths.cmake); a program finds that file in the folder above its own that
// holds it. So no object holds the path of the checkout or of the build folder: a fresh clone
// in another folder compiles to the very objects an earlier clone compiled, and the compiler
// cache serves them.
//
// Use: the name as a const char* (std::string(QUARN_SOURCE_ROOT) + "/tests/..."), never
// pasted into a literal; "#ifdef NAME" still says whether the build names it for the program.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace quarn::test_support {

// The value of the build path AName (e.g. "QUARN_SOURCE_ROOT"); the program ends with a
// message when the build wrote no such path (a build folder from before the path was named).
inline const char* BuildPathOf(std::string_view AName) {
  static const std::map<std::string, std::string, std::less<>> paths = [] {
    std::map<std::string, std::string, std::less<>> read;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string folder = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    // Up from the program's folder to the build folder, which holds the file.
    for (size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0; slash = folder.rfind('/')) {
      folder.resize(slash);
      std::ifstream in(folder + "/quarn-build-paths");
      if (!in) continue;
      for (std::string line; std::getline(in, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos) read.emplace(line.substr(0, eq), line.substr(eq + 1));
      break;
    }
    return read;
  }();
  const auto found = paths.find(AName);
  if (found == paths.end()) {
    std::fprintf(stderr, "the build folder of this program names no path %.*s (no quarn-build-paths above it, or an "
                         "older one): configure the build again\n",
                 static_cast<int>(AName.size()), AName.data());
    std::abort();
  }
  return found->second.c_str();
}

}  // namespace quarn::test_support

#define QUARN_BUILD_PATH(NAME) ::quarn::test_support::BuildPathOf(#NAME)
