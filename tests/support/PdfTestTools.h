// Test helpers for the PDF writer's tests: run the real PDF tools (qpdf, poppler-utils) on
// a written file and read their output, and read PNG pages back as pixels.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace quarn::pdftest {

struct TToolRun {
  int ExitCode = -1;
  std::string Output;  // stdout and stderr together
};

// Runs a shell command line made only of our own paths and fixed options.
inline TToolRun RunTool(const std::string& ACommand) {
  TToolRun run;
  FILE* p = ::popen((ACommand + " 2>&1").c_str(), "r");
  if (!p) return run;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) run.Output.append(buf.data(), n);
  const int status = ::pclose(p);
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline bool HaveTool(const std::string& AName) {
  return RunTool("command -v " + AName + " >/dev/null").ExitCode == 0;
}

inline std::string Quote(const std::string& APath) { return "'" + APath + "'"; }

// A PPM (P6) page as written by pdftoppm; empty when it cannot be read.
struct TPixmap {
  int Width = 0;
  int Height = 0;
  std::vector<unsigned char> Rgb;
  std::array<int, 3> At(int X, int Y) const {
    const size_t i = (static_cast<size_t>(Y) * Width + X) * 3;
    return {Rgb[i], Rgb[i + 1], Rgb[i + 2]};
  }
};

inline TPixmap ReadPpm(const std::string& APath) {
  TPixmap pm;
  const std::string data = quarn::test_support::ReadFile(APath);
  int w = 0, h = 0, maxv = 0, consumed = 0;
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &maxv, &consumed) != 3 || maxv != 255) return pm;
  const size_t start = static_cast<size_t>(consumed) + 1;
  if (data.size() < start + static_cast<size_t>(w) * h * 3) return pm;
  pm.Width = w;
  pm.Height = h;
  pm.Rgb.assign(data.begin() + static_cast<long>(start), data.begin() + static_cast<long>(start) + static_cast<long>(w) * h * 3);
  return pm;
}

// Renders page `APage` (from 1) of a PDF at `ADpi` into a pixmap.
inline TPixmap RenderPage(const std::string& APdf, int APage, int ADpi, const std::string& AOutBase) {
  const std::string cmd = "pdftoppm -r " + std::to_string(ADpi) + " -f " + std::to_string(APage) + " -l " +
                          std::to_string(APage) + " -singlefile " + Quote(APdf) + " " + Quote(AOutBase);
  if (RunTool(cmd).ExitCode != 0) return TPixmap{};
  return ReadPpm(AOutBase + ".ppm");
}

}  // namespace quarn::pdftest
