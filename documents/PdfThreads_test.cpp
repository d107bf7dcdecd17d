// Many report threads at once over the one font manager: every thread asks for faces no
// one has loaded yet, at the same moment, and writes a complete file.
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "base/CoreHelpers.h"
#include "documents/PDFCanvas.h"
#include "documents/PdfFont.h"
#include "tests/support/PdfTestTools.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

using pdftest::Quote;
using pdftest::RunTool;

// Each thread builds three pages of six bordered blocks on a canvas of its own, so the font
// manager is what the threads share. The finished files are checked with two outside tools after
// all threads have ended.
TEST(PdfThreadsTest, SixteenReportsAtOnce) {
  QUARN_REQUIRE_REAL_PART(pdftest::HaveTool("qpdf") && pdftest::HaveTool("pdftotext"))
      << "qpdf and poppler-utils are not installed";
  constexpr int kThreads = 16;
  struct Face {
    const char* Name;
    bool Bold, Italic;
  } faces[] = {{"DejaVu Sans", false, false}, {"DejaVu Sans", true, false}, {"Arial", false, false},
               {"Arial", false, true},        {"DejaVu Serif", false, false}, {"Courier New", true, false}};
  // The test is about first loads, so it needs a process in which nothing has used a font yet.
  ASSERT_EQ(PdfFontManager().FontCount(), 0) << "a face was loaded before the threads started";
  std::vector<std::string> files(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      TDevicePDFCanvas canvas(nullptr, nullptr);
      canvas.OpenDocument(psA4, poPortrait, 210000, 297000);
      // Sixteen threads over six faces: each face is the first choice of two or three threads,
      // which then compete to load it.
      const Face& first = faces[t % std::size(faces)];
      canvas.SelectFont(first.Name, 0, 11, first.Bold, first.Italic, false, false);
      start.arrive_and_wait();
      // The first request for the face happens here, in all threads together.
      const int32_t h = canvas.GetBlockTextHeight(80000, bsNone, 0, 0, "measure me first", true);
      for (int page = 0; page < 3; ++page) {
        if (page > 0) canvas.InsertNewPage();
        for (int k = 0; k < 6; ++k) {
          // With k from 0 to 5, every thread goes through all six faces, each beginning at its own
          // first face.
          const Face& f = faces[(t + k) % std::size(faces)];
          canvas.SelectFont(f.Name, 0, 10, f.Bold, f.Italic, false, false);
          canvas.RectangleExt(10000, 10000 + k * 20000, 150000, 18000, bsSingle, cAllBorderSides, 200, 0, clNone,
                              "thread " + std::to_string(t) + " page " + std::to_string(page) + " line " +
                                  std::to_string(k) + " h" + std::to_string(h > 0) + " \xC3\xA9t\xC3\xA9",
                              taLeftJustify, vaTopJustify, true, false);
        }
      }
      canvas.CloseDocument();
      THttpStream response;
      canvas.WriteToResponseStream(response);
      // The vector has its full size before the threads start and each writes only its own slot,
      // so no lock is needed.
      files[static_cast<size_t>(t)] = std::string(response.View());
    });
  // The joins must come before the font count and the files are read.
  for (auto& th : threads) th.join();
  // Six faces, each loaded once and shared.
  EXPECT_EQ(PdfFontManager().FontCount(), 6);
  const std::string dir = test_support::ProgramTempDir("quarn-pdfthreads-");
  for (int t = 0; t < kThreads; ++t) {
    const std::string path = dir + "/t" + std::to_string(t) + ".pdf";
    test_support::WriteFile(path, files[static_cast<size_t>(t)]);
    const auto check = RunTool("qpdf --check " + Quote(path));
    EXPECT_EQ(check.ExitCode, 0) << t << ": " << check.Output;
    EXPECT_EQ(check.Output.find("WARNING"), std::string::npos) << check.Output;
    const auto txt = RunTool("pdftotext " + Quote(path) + " -");
    // This is the last line of the last page. Finding it shows that the file is complete, that the
    // measured height was above zero and that the accented letters survived the way to
    // Windows-1252 and back.
    EXPECT_NE(txt.Output.find("thread " + std::to_string(t) + " page 2 line 5 h1 \xC3\xA9t\xC3\xA9"), std::string::npos)
        << txt.Output;
  }
}

}  // namespace
}  // namespace quarn
