// A 500-control form written by the HTML canvas into a response buffer, against a plain
// writer appending the same lines from the same values (no control classes, no canvas).
// The ratio printed at the end is the canvas's time divided by the plain writer's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/CoreHelpers.h"
#include "bench/BenchSupport.h"
#include "documents/SystemColors.h"
#include "documents/WebCanvas.h"
#include "documents/WebControls.h"
#include "documents/WebDocumentUtils.h"

namespace {

using namespace quarn;

// Each control stands for one row of Values(). TForm turns the rows into controls for the canvas
// and WritePlain reads them directly, so a changed value reaches both writers.
constexpr int kControls = 500;

// An empty link means the control gets no anchor. Width and height include the border.
struct TPlainControl {
  int left, top, width, height, border;  // pixels
  int32_t color, borderColor, fontColor;
  int fontSize;
  bool bold;
  std::string name, link;
};

// The form's values: every control with a font, an inset border and colours; every tenth
// one with a link.
const std::vector<TPlainControl>& Values() {
  // Built on the first call and shared afterwards. The comparison in main makes that call, so
  // neither timing includes it.
  static const std::vector<TPlainControl> values = [] {
    std::vector<TPlainControl> v;
    for (int i = 0; i < kControls; ++i) {
      TPlainControl c;
      // Ten controls to a row: i = 23 gives left 10 + 3 * 110 = 340 and top 10 + 2 * 30 = 70.
      c.left = 10 + (i % 10) * 110;
      c.top = 10 + (i / 10) * 30;
      c.width = 100;
      c.height = 24;
      c.border = 2;
      c.color = 0x10000 * (i % 200) + 0x100 * ((i * 7) % 256) + 0xF0;
      c.borderColor = 0x808080 + i;
      c.fontColor = i * 97;
      c.fontSize = 8 + i % 6;
      c.bold = (i % 3) == 0;
      c.name = "Edit" + std::to_string(i);
      if (i % 10 == 0) c.link = "http://example.org/item?id=" + std::to_string(i);
      v.push_back(c);
    }
    return v;
  }();
  return values;
}

struct TForm {
  TWebDocument doc;
  TForm() {
    // WritePlain has this name fixed in its ids ("Form1_Edit0"), so the two must change together.
    doc.Name = doc.InstanceName = "Form1";
    for (const TPlainControl& v : Values()) {
      // WriteCanvas reaches the controls through doc.ChildObjects, whose order must match Values()
      // for the pages to compare equal.
      auto* c = new TWebControl(&doc, v.name);
      c->SetBounds(Pixel(v.left), Pixel(v.top), Pixel(v.width), Pixel(v.height));
      c->SetBorder(bsInSet, Pixel(v.border), v.borderColor, 15);
      c->SetProperty_Color(v.color);
      c->SetFont("Arial", v.fontSize, v.bold ? fsBold : 0, v.fontColor);
      c->FHyperlink = v.link;
    }
  }
};

// Red is the lowest byte of the colour, so the bytes are printed from the low end up: 0x0107F0
// becomes "#F00701". The masks keep each part to two digits, and the text with its final null
// fills the 8 bytes exactly.
std::string Hex(int32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
  return buf;
}

// The same page written directly: one string per line, CR LF after each.
void WritePlain(THttpStream& out) {
  std::string page;
  page.reserve(256 * 1024);
  for (const TPlainControl& v : Values()) {
    if (!v.link.empty()) page += "<a href=\"" + v.link + "\">\r\n";
    // The inset look comes from the darker shade at the left and top and the lighter one at the
    // right and bottom.
    const std::string darker = Hex(ChangeColorBrightness(v.borderColor, -40));
    const std::string lighter = Hex(ChangeColorBrightness(v.borderColor, 40));
    const std::string w = std::to_string(v.border) + "px solid";
    // Spacing, entities and property order must match the canvas byte for byte. CSS width excludes
    // the border, so a 100 by 24 control with a 2 pixel border is written as 96 by 20.
    page += "<div  id=\"Form1_" + v.name + "\"  style=\"border-left:" + darker + " " + w + ";border-bottom:" + lighter +
            " " + w + ";border-right:" + lighter + " " + w + ";border-top:" + darker + " " + w +
            ";font-family:&#39;Arial&#39;;font-size:" + std::to_string(v.fontSize) + "pt;color: " + Hex(v.fontColor) + ";" +
            (v.bold ? "font-weight:bold;" : "") + "position:absolute;cursor:default;background-color:" + Hex(v.color) +
            ";left:" + std::to_string(v.left) + "px;top:" + std::to_string(v.top) +
            "px;width:" + std::to_string(v.width - 2 * v.border) + "px;height:" + std::to_string(v.height - 2 * v.border) +
            "px;z-Index:0;\" >\r\n</div>\r\n";
    if (!v.link.empty()) page += "</a>\r\n";
  }
  page += "\r\n";
  out.WriteBuffer(page.data(), static_cast<int64_t>(page.size()));
}

// Makes a fresh canvas on each call, so its setup counts towards the time, while the form is only
// drawn and can be reused.
void WriteCanvas(TForm& form, THttpStream& out) {
  THTMLCanvas canvas(nullptr, &form.doc);
  canvas.OpenDocument();
  for (TWebControl* c : form.doc.ChildObjects) c->Draw(canvas);
  canvas.WriteToResponseStream(out);
}

void BM_PlainLines(benchmark::State& state) {
  for (auto _ : state) {
    THttpStream out;
    WritePlain(out);
    benchmark::DoNotOptimize(out.GetSize());
  }
}

void BM_HTMLCanvasForm(benchmark::State& state) {
  // Made outside the loop, so creating the controls is not timed, just as the plain writer starts
  // from finished values.
  TForm form;
  for (auto _ : state) {
    THttpStream out;
    WriteCanvas(form, out);
    benchmark::DoNotOptimize(out.GetSize());
  }
}

// PrintRatios in main looks these benchmarks up by name, so a renamed function must be renamed
// there too.
BENCHMARK(BM_PlainLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HTMLCanvasForm)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Both writers must produce the same page, or the comparison means nothing.
  {
    TForm form;
    THttpStream a, b;
    WriteCanvas(form, a);
    WritePlain(b);
    if (a.GetAsText() != b.GetAsText()) {
      // Only the first 600 bytes of each page are shown, so a later difference stops the run
      // without being visible here.
      std::fprintf(stderr, "the two writers differ:\n--- canvas\n%.600s\n--- plain\n%.600s\n", a.GetAsText().c_str(),
                   b.GetAsText().c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quarn::bench::SteadyHeapForTimings();
  quarn::bench::TRunTimes times;
  // Collects the run times that PrintRatios needs, so it has to come first.
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  quarn::bench::PrintRatios("Ratio to the plain writer (canvas / plain, target at most 3.00):", times,
                            {{"BM_HTMLCanvasForm", "BM_PlainLines", 3}});
  return quarn::bench::RatioExitCode();
}
