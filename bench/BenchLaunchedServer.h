// The launched server for the HTTP benchmarks: the programs and the product root of the build
// folder this benchmark was built in (the benchmark lives in <build>/bench/).
#pragma once

#include <filesystem>
#include <string>

namespace quarn::bench {

// A path below the build folder.
inline std::string BuildPath(const std::string& ARelative) {
  static const std::string build =
      std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
  return build + "/" + ARelative;
}

}  // namespace quarn::bench

#define QUARN_SERVER_PROGRAM ::quarn::bench::BuildPath("hosts/standalone/quarn-server").c_str()
#define QUARN_SERVER_ROOT ::quarn::bench::BuildPath("root")
#include "tests/support/LaunchedServer.h"
