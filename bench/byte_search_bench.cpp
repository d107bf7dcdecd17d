// The byte searches of the readers of outside text (base/ByteSearch.h), each against its
// portable form (one byte at a time) and the C library where it has the same search, on
// the texts the readers meet: long runs without the byte looked for.
//
//   TextStops_*      a text of 64 KiB without "<", "&" or a line break (an XML text)
//   StringStops_*    a JSON string of 64 KiB without a quote, backslash or control byte
//                    (_Wide: 32 bytes at a time where the processor has the wider vectors)
//   Indentation_*    64 KiB of blanks and line breaks between tags
//   Name_*           a name of 256 characters
//   FindText_*       "<SessionHandle" at the end of 1 MiB of XML (the walk for the session)
//   FindWord_*       a JSON name at the end of 1 MiB of JSON, case ignored, or an escape
//                    (_Wide: sixty-four places at a time with the wider vectors)
//
// The ratio of each fast form to the portable form is what says whether the vector code
// pays; the figures are in docs/developing.md.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/ByteSearch.h"

namespace {

using namespace quarn::bytesearch;

constexpr TByteClass<1> kBlanks{{{0, ' '}}};
constexpr TByteClass<6> kNameChars{{{'a', 'z'}, {'A', 'Z'}, {'0', ':'}, {'-', '.'}, {'_', '_'}, {128, 255}}};
constexpr TByteClass<4> kTextStops{{{'<', '<'}, {'&', '&'}, {'\r', '\r'}, {'\n', '\n'}}};
constexpr TByteClass<3> kStringStops{{{'"', '"'}, {'\\', '\\'}, {0, 0x1F}}};

const std::string& PlainText() {
  static const std::string text = [] {
    std::string t;
    while (t.size() < (64 << 10)) t += "Revised bracket for the pump housing, see drawing 17 ";
    t.resize(64 << 10);
    t.back() = '<';
    return t;
  }();
  return text;
}

const std::string& Indentation() {
  static const std::string text = [] {
    std::string t;
    while (t.size() < (64 << 10)) t += "\r\n                ";
    t.resize(64 << 10);
    t.back() = '<';
    return t;
  }();
  return text;
}

const std::string& Name() {
  static const std::string text = std::string(255, 'n') + ">";
  return text;
}

const std::string& XmlBody() {
  static const std::string text = [] {
    std::string t = "<soap:Envelope><soap:Body><q:AddZEN_Folders><Records>";
    while (t.size() < (1 << 20)) t += "<ZEN_Folder><HRID>Folder 17</HRID><Description>Sessions of the pump</Description></ZEN_Folder>";
    return t + "<SessionHandle>S</SessionHandle></q:AddZEN_Folders></soap:Body></soap:Envelope>";
  }();
  return text;
}

const std::string& JsonBody() {
  static const std::string text = [] {
    std::string t = "{\"Records\":[";
    while (t.size() < (1 << 20)) t += "{\"HRID\":\"Folder 17\",\"Description\":\"Seals of the pump, see notes\"},";
    return t + "{}],\"SessionHandle\":\"S\"}";
  }();
  return text;
}

template <auto AClass, bool AFast>
void ClassSearch(benchmark::State& state, const std::string& text, bool ANotIn) {
  for (auto _ : state) {
    size_t at;
    if (ANotIn)
      at = AFast ? FindNotIn<AClass>(text.data(), 0, text.size()) : FindNotInPortable<AClass>(text.data(), 0, text.size());
    else
      at = AFast ? FindIn<AClass>(text.data(), 0, text.size()) : FindInPortable<AClass>(text.data(), 0, text.size());
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void TextStops_Fast(benchmark::State& s) { ClassSearch<kTextStops, true>(s, PlainText(), false); }
void TextStops_Portable(benchmark::State& s) { ClassSearch<kTextStops, false>(s, PlainText(), false); }
void StringStops_Fast(benchmark::State& s) { ClassSearch<kStringStops, true>(s, PlainText(), false); }
void StringStops_Portable(benchmark::State& s) { ClassSearch<kStringStops, false>(s, PlainText(), false); }
void Indentation_Fast(benchmark::State& s) { ClassSearch<kBlanks, true>(s, Indentation(), true); }
void Indentation_Portable(benchmark::State& s) { ClassSearch<kBlanks, false>(s, Indentation(), true); }
void Name_Fast(benchmark::State& s) { ClassSearch<kNameChars, true>(s, Name(), true); }
void Name_Portable(benchmark::State& s) { ClassSearch<kNameChars, false>(s, Name(), true); }
BENCHMARK(TextStops_Fast);
BENCHMARK(TextStops_Portable);
BENCHMARK(StringStops_Fast);
BENCHMARK(StringStops_Portable);
void StringStops_Wide(benchmark::State& state) {
  const std::string& text = PlainText();
  for (auto _ : state) benchmark::DoNotOptimize(FindInWide<kStringStops>(text.data(), 0, text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(StringStops_Wide);
BENCHMARK(Indentation_Fast);
BENCHMARK(Indentation_Portable);
BENCHMARK(Name_Fast);
BENCHMARK(Name_Portable);

void TextStops_Memchr(benchmark::State& state) {
  // One byte of the four, as the C library looks for it: a floor for the class search.
  const std::string& text = PlainText();
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), '<', text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(TextStops_Memchr);

constexpr std::string_view kTag = "<SessionHandle";

void FindText_Fast(benchmark::State& state) {
  const std::string& text = XmlBody();
  for (auto _ : state) benchmark::DoNotOptimize(FindText(text.data(), 0, text.size(), kTag));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void FindText_Memmem(benchmark::State& state) {
  const std::string& text = XmlBody();
  for (auto _ : state) benchmark::DoNotOptimize(memmem(text.data(), text.size(), kTag.data(), kTag.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(FindText_Fast);
BENCHMARK(FindText_Memmem);

enum TWordSearch { wsPortable, wsFast, wsWide };

template <TWordSearch AHow>
void FindWordIn(benchmark::State& state) {
  const std::string& text = JsonBody();
  const std::array<TWordEnds, 2> ends{TWordEnds{'s', 'n', 6, true}, TWordEnds{'\\', 'u', 1}};
  auto confirm = [&](size_t at) { return text[at] == '\\' || strncasecmp(text.data() + at, "session", 7) == 0; };
  for (auto _ : state)
    benchmark::DoNotOptimize(AHow == wsWide   ? FindWordWide(ends, text.data(), 0, text.size(), confirm)
                             : AHow == wsFast ? FindWord(ends, text.data(), 0, text.size(), confirm)
                                              : FindWordPortable(ends, text.data(), 0, text.size(), confirm));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void FindWord_Fast(benchmark::State& s) { FindWordIn<wsFast>(s); }
void FindWord_Portable(benchmark::State& s) { FindWordIn<wsPortable>(s); }
void FindWord_Wide(benchmark::State& s) { FindWordIn<wsWide>(s); }
BENCHMARK(FindWord_Fast);
BENCHMARK(FindWord_Portable);
BENCHMARK(FindWord_Wide);

}  // namespace

BENCHMARK_MAIN();
