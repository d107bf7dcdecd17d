// A 100-page text report through the PDF canvas against a plain writer of the same file.
//
//   BM_PdfCanvasReport    TDevicePDFCanvas: 100 pages, each one text box of "Arial" with
//                         accented letters that the writer wraps into 50 lines
//   BM_SnprintfBaseline   the reference: the same lines, broken beforehand, written with
//                         snprintf into the same objects (information, font widths,
//                         descriptor and dictionary, content streams, pages, catalog, page
//                         tree, resources, cross-reference table, trailer)
//
// After the runs: the ratio canvas / baseline (the target is at most 4) and the time
// pdftotext takes to read the canvas's file, for scale.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/CoreHelpers.h"
#include "base/SystemLog.h"
#include "bench/BenchSupport.h"
#include "documents/PDFCanvas.h"
#include "documents/PdfFont.h"

namespace {

using namespace quarn;

// The page count fixes the baseline's object numbers: page p has its content stream at 7 + 2p and
// its page object at 8 + 2p, so page 99 is object 206 and the catalog 207.
constexpr int cPages = 100;
constexpr int cLinesPerPage = 50;
constexpr int32_t cBoxLeft = 15000, cBoxTop = 15000, cBoxWidth = 180000;  // micrometres
constexpr int cFontSize = 8;

const char* const cWords[] = {"Präsentation", "Überprüfung", "Ärger", "café", "naïve", "façade", "Größe",
                              "smörgåsbord", "déjà", "vu", "crème", "brûlée", "el", "niño", "señor", "år",
                              "report", "the", "quarterly", "numbers", "and", "rows", "of", "figures", "über"};

// One page's text: words with accented letters, long enough for 50 lines in the box.
std::string PageText(int APage, int64_t AWords) {
  std::string text;
  for (int64_t w = 0; w < AWords; ++w) {
    if (w) text += (w % 11 == 0) ? ", " : " ";
    // Step 7 and the 25 words share no factor, so every word appears once before the sequence
    // repeats; page 0 begins with entries 0, 7 and 14. A word count divisible by 7 would leave
    // most words unused. A larger AWords only appends to the same text, which the search in Input
    // relies on.
    text += cWords[(w * 7 + APage) % std::size(cWords)];
  }
  return text;
}

// Material for both writers, prepared once. Texts[p] and Lines[p] hold the same page: the canvas
// wraps the first itself, while the baseline gets the second already broken and converted. Both
// use LineHeight, so their pages are laid out with one line pitch.
struct TBenchInput {
  std::vector<std::string> Texts;                  // per page, UTF-8
  std::vector<std::vector<std::string>> Lines;     // per page, as the writer breaks them (Windows-1252)
  int64_t LineHeight = 0;                          // tenths of a millimetre
  std::string Widths;                              // the font's widths array
  // In thousandths of the font size.
  double Ascent = 0;
};

// Built on the first call and kept for the rest of the run. Each benchmark calls this before its
// timed loop, so that the wrapping and searching here stay out of the measurements.
const TBenchInput& Input() {
  static const TBenchInput input = [] {
    TBenchInput in;
    TDevicePDFCanvas canvas(nullptr, nullptr);
    // Page size and font must match those in CanvasReport, or the lines broken here would differ
    // from the ones the canvas draws.
    canvas.OpenDocument(psA4, poPortrait, 210000, 297000);
    canvas.SelectFont("Arial", 0, cFontSize, false, false, false, false);
    TPdfPage& page = canvas.PdfDocHandle()->Page();
    in.LineHeight = page.TextHeight("A");
    const int64_t width = TDevicePDFCanvas::ScaleCoordinateValue(cBoxWidth);
    for (int p = 0; p < cPages; ++p) {
      // The fewest words that wrap into 50 lines.
      int64_t words = 200;
      std::vector<std::string> lines;
      // Grows by five words at a time to keep the number of wraps low, and stops at the first
      // count that gives 50 lines or more.
      for (;; words += 5) {
        page.WordWrapLines(lines, PageText(p, words), width, true);
        if (static_cast<int>(lines.size()) >= cLinesPerPage) break;
      }
      // Runs only when the last step overshot: if 605 words gave 51 lines, 604, 603 and so on are
      // tried until 50 remain. The last wrap leaves lines in step with words, and both are stored
      // below.
      while (static_cast<int>(lines.size()) > cLinesPerPage) {
        --words;
        page.WordWrapLines(lines, PageText(p, words), width, true);
      }
      in.Texts.push_back(PageText(p, words));
      // The baseline escapes byte by byte, so each character has to be a single byte by then.
      for (std::string& l : lines) l = PdfTextToAnsi(l);
      in.Lines.push_back(lines);
    }
    TPdfFont& font = PdfFontManager().GetFont("Arial", 0);
    in.Widths = font.GetWidthData();
    in.Ascent = font.Ascent();
    return in;
  }();
  return input;
}

// The report as the server hands it over: written into the response.
void CanvasReport(THttpStream& AResponse) {
  const TBenchInput& in = Input();
  TDevicePDFCanvas canvas(nullptr, nullptr);
  canvas.OpenDocument(psA4, poPortrait, 210000, 297000);
  // In micrometres, with room for one line more than the text has; a LineHeight of 32 gives 51 *
  // 32 * 100 = 163200.
  const int32_t boxHeight = static_cast<int32_t>((cLinesPerPage + 1) * in.LineHeight * 100);
  for (int p = 0; p < cPages; ++p) {
    // OpenDocument already provides the first page, so only the later ones are inserted.
    if (p) canvas.InsertNewPage();
    canvas.SelectFont("Arial", 0, cFontSize, false, false, false, false);
    canvas.DrawText(cBoxLeft, cBoxTop, cBoxLeft + cBoxWidth, cBoxTop + boxHeight, taLeftJustify, vaTopJustify,
                    in.Texts[static_cast<size_t>(p)], true, false);
  }
  canvas.CloseDocument();
  canvas.WriteToResponseStream(AResponse);
}

// The plain writer: the same objects with snprintf and appends.
std::string BaselineReport() {
  const TBenchInput& in = Input();
  std::string out;
  out.reserve(1 << 20);
  std::vector<size_t> offsets;
  char buf[256];
  auto line = [&](std::string_view s) {
    out.append(s);
    out += "\r\n";
  };
  // Begins object n and records its byte offset in slot n - 1. Objects may come in any order,
  // since skipped slots stay zero until their turn, but each number up to the highest must be
  // started before the cross-reference table is written. It overwrites buf, so callers fill buf
  // only afterwards.
  auto start = [&](int n) {
    if (static_cast<size_t>(n) > offsets.size()) offsets.resize(static_cast<size_t>(n));
    offsets[static_cast<size_t>(n) - 1] = out.size();
    std::snprintf(buf, sizeof(buf), "%d 0 obj", n);
    line(buf);
  };
  int next = 1;
  line("%PDF-1.3");
  start(next++);
  line("<<");
  line("/CreationDate(D:20261213090000)");
  line("/Title()");
  line("/Producer(Polvex version 1.0)");
  line(">>");
  line("endobj");
  // Numbers 2 and 3 are held back for the page tree and the resources, which are written last but
  // referred to earlier.
  next = 4;
  const int widths = next++;
  start(widths);
  line("[");
  line(in.Widths);
  line("]");
  line("endobj");
  const int desc = next++;
  start(desc);
  line("<<\r\n/Type /FontDescriptor\r\n/FontName /Arial\r\n/Ascent 905\r\n/Descent -212\r\n/ItalicAngle "
       "0\r\n/CapHeight 905\r\n/Flags 32\r\n/FontBBox [0 0 0 0]\r\n>>");
  line("endobj");
  const int font = next++;
  start(font);
  std::snprintf(buf, sizeof(buf),
                "<<\r\n/Type /Font\r\n/Subtype /TrueType\r\n/Name /F0\r\n/BaseFont /Arial\r\n/Encoding "
                "/WinAnsiEncoding\r\n/FirstChar 32\r\n/LastChar 255\r\n/Widths %d 0 R\r\n/FontDescriptor %d 0 R\r\n>>",
                widths, desc);
  line(buf);
  line("endobj");
  // Tenths of a millimetre to points: 254 of them make an inch of 72 points.
  const double scale = 72.0 / 254.0;
  // Distance from the top of a line to its baseline in points, where 8 is the font size and has to
  // follow cFontSize. An Ascent of 905 gives 7.24.
  const double a = 8 * in.Ascent / 1000.0;
  std::vector<int> pages;
  std::string content, escaped;
  for (int p = 0; p < cPages; ++p) {
    content.clear();
    int64_t top = cBoxTop / 100;
    for (const std::string& l : in.Lines[static_cast<size_t>(p)]) {
      escaped.clear();
      for (char c : l) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '(' || c == ')' || c == '\\') {
          escaped += '\\';
          // Bytes above 'z' are written as three octal digits, so é (0xE9) becomes \351.
          escaped += c;
        } else if (b > 0x7A) {
          std::snprintf(buf, sizeof(buf), "\\%03o", b);
          escaped += buf;
        } else {
          escaped += c;
        }
      }
      // PDF measures y upwards from the bottom edge, hence 2970 - top for the A4 height. The first
      // line lies at x = 150 * 72 / 254 = 42.520 and y = 799.370 - a. The text itself bypasses
      // buf, whose 256 bytes need only hold the operators.
      const int n = std::snprintf(buf, sizeof(buf), "BT\r\n/F0 %d Tf\r\n0 0 0 rg\r\n%.3f %.3f Td\r\n(", cFontSize,
                                  (cBoxLeft / 100) * scale, (2970 - top) * scale - a);
      content.append(buf, static_cast<size_t>(n));
      content += escaped;
      content += ") Tj\r\nET\r\n";
      top += in.LineHeight;
    }
    const int c = next++;
    start(c);
    // The length must be the exact byte count of the stream, which is why content is complete
    // before its object starts.
    std::snprintf(buf, sizeof(buf), "<<\r\n/Length %zu\r\n>>\r\nstream", content.size());
    line(buf);
    out += content;
    line("endstream");
    line("endobj");
    const int pg = next++;
    start(pg);
    std::snprintf(buf, sizeof(buf), "<<\r\n/Type /Page\r\n/Parent 2 0 R\r\n/Contents %d 0 R\r\n>>", c);
    line(buf);
    line("endobj");
    pages.push_back(pg);
  }
  const int catalog = next++;
  start(catalog);
  line("<<\r\n/Type /Catalog\r\n/Pages 2 0 R\r\n>>");
  line("endobj");
  // Written only now because the Kids list needs the numbers of all pages.
  start(2);
  line("<<\r\n/Type /Pages\r\n/Kids [");
  for (int pg : pages) {
    std::snprintf(buf, sizeof(buf), "%d 0 R", pg);
    line(buf);
  }
  std::snprintf(buf, sizeof(buf), "]\r\n/Count %d\r\n/Resources 3 0 R\r\n/MediaBox [ 0 0 595.276 841.89 ]\r\n>>",
                cPages);
  line(buf);
  line("endobj");
  start(3);
  std::snprintf(buf, sizeof(buf), "<<\r\n/ProcSet [ /PDF/Text/ImageC ]\r\n/Font <<\r\n/F0 %d 0 R\r\n>>\r\n>>", font);
  line(buf);
  line("endobj");
  // Taken before the keyword is written, since startxref must point at the word xref itself.
  const size_t xref = out.size();
  line("xref");
  std::snprintf(buf, sizeof(buf), "0 %zu", offsets.size() + 1);
  line(buf);
  line("0000000000 65535 f");
  for (size_t o : offsets) {
    // The format demands entries of exactly 20 bytes: 18 characters here plus the line end.
    std::snprintf(buf, sizeof(buf), "%010zu 00000 n", o);
    line(buf);
  }
  std::snprintf(buf, sizeof(buf),
                "trailer\r\n<<\r\n/Size %zu\r\n/Root %d 0 R\r\n/Info 1 0 R\r\n/ID [(1) (1)]\r\n>>\r\nstartxref\r\n%zu",
                offsets.size() + 1, catalog, xref);
  line(buf);
  line("%%EOF");
  return out;
}

void BM_PdfCanvasReport(benchmark::State& state) {
  Input();
  size_t bytes = 0;
  for (auto _ : state) {
    THttpStream response;
    CanvasReport(response);
    bytes = static_cast<size_t>(response.GetSize());
    benchmark::DoNotOptimize(response.GetBuffer());
  }
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_PdfCanvasReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnprintfBaseline(benchmark::State& state) {
  Input();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string file = BaselineReport();
    bytes = file.size();
    benchmark::DoNotOptimize(file);
  }
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_SnprintfBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds pdftotext takes to read the file; a negative value when it cannot.
double PdfToTextSeconds(const std::string& AFile) {
  // A writable array, because mkstemp replaces the X characters with the name it chose.
  char path[] = "/tmp/quarn-pdf-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  const ssize_t written = write(fd, AFile.data(), AFile.size());
  close(fd);
  double seconds = -1;
  // After a short or failed write pdftotext is not run and the result stays -1; the temporary file
  // is removed either way.
  if (written == static_cast<ssize_t>(AFile.size())) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string cmd = std::string("pdftotext '") + path + "' /dev/null 2>/dev/null";
    // The time includes starting the shell and the process. A non-zero status, as when the tool is
    // not installed, also leaves -1.
    if (std::system(cmd.c_str()) == 0)
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  unlink(path);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both appenders are removed before the first canvas exists, so they take no part in the timed
  // runs.
  quarn::Logger().Appenders().UnRegisterAppender("PolvexDebugOut");
  quarn::Logger().Appenders().UnRegisterAppender("PolvexLogFile");
  quarn::bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  quarn::bench::PrintRatios("Ratio to the reference (ours / reference; target at most 4):", times,
                            {{"BM_PdfCanvasReport", "BM_SnprintfBaseline", 4}});
  THttpStream response;
  // A fresh report outside the timed runs, used only as input for pdftotext.
  CanvasReport(response);
  const std::string file(response.View());
  const double pdftotext = PdfToTextSeconds(file);
  if (pdftotext >= 0)
    std::printf("  pdftotext reading the canvas's %zu-byte file: %.1f ms (canvas: %.1f %s)\n", file.size(),
                pdftotext * 1000.0, times.Find("BM_PdfCanvasReport"), times.Unit("BM_PdfCanvasReport").c_str());
  return quarn::bench::RatioExitCode();
}
