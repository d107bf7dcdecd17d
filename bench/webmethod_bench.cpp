// Web-method calls per second, in-process: one trivial operation (two numbers in, their sum
// out) called through the SOAP server and through the JSON server, each call a whole
// handler run (request and response objects, the handler, the lookup of the operation,
// reading the parameters, writing the answer) on a host adapter that holds the request in
// memory. No socket is involved.
//
// Call_EmptyHandler runs the same request through a handler that does nothing, to show how
// much of a call the handler base (request parsing, filters, cache headers) takes.
//
// SessionWalk is the look for the session in a SOAP body before it is parsed (the walk of its
// tags that picks the parse budget), over bodies of 1 and 10 MB with the session element
// first, last or missing (an anonymous sender's), of many small elements (records) or of a
// few large texts (files in base64 lines); its reference is a plain substring search for the
// session's start tag.
//
// SessionWalk_JSON is the same look in a JSON body (the walk of its reader's events): the
// member "SessionHandle" of the outermost object first, last or missing, beside a list of
// many small records or of a few large texts (base64 without line breaks); its reference is
// the parse of the same body into a tree; each walk / parse is printed beside its target (at
// most 1) and held to it (bench::CheckRatioTarget).
//
// The references, measured in the same run, are plain libraries doing the least any server
// must do with the same texts: pugixml parsing the request envelope and writing the answer
// envelope, and RapidJSON parsing the request object and writing the answer object. The
// ratios printed at the end are our time per call divided by the reference's.
#include <benchmark/benchmark.h>
#include <pugixml.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/SystemLog.h"
#include "base/pvx_json.h"
#include "bench/BenchSupport.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "tests/support/FakeHttpHost.h"

namespace quarn {
namespace {

// A POST to "/quarn/ws"; what is sent is dropped. The query and the body are the caller's
// (not copied per call), so that a call measures what the framework does.
class TWebMethodAdapter : public test_support::TMemoryAdapter {
 public:
  TWebMethodAdapter(const std::string& query, const std::string& body) : FQuery(query), FBody(body) {
    Status = 0;
    Method = "POST";
    URLText = "/quarn/ws";
    KeepSent = false;
  }
  std::string GetProperty_QueryString() override { return FQuery; }
  const char* GetProperty_Buffer() override { return FBody.data(); }
  int64_t GetProperty_BufferSize() override { return static_cast<int64_t>(FBody.size()); }

 private:
  const std::string& FQuery;
  const std::string& FBody;
};

class BenchStub : public TUnitStub {
 public:
  BenchStub() : TUnitStub("_BenchWebMethods") { PublishMethod<&BenchStub::AddNumbers_>("AddNumbers_"); }
  void AddNumbers_(TSoapServer& Server) {
    int32_t a = 0;
    int32_t b = 0;
    Server.RequestSerializer()->ReadInteger("A", a);
    Server.RequestSerializer()->ReadInteger("B", b);
    Server.ResponseSerializer()->WriteInteger("MethodResult", a + b);
  }
};

std::unique_ptr<TJSONObject> AddNumbers(TJSONServer& Server) {
  int32_t a = 0;
  int32_t b = 0;
  Server.RequestSerializer()->ReadInteger("A", a);
  Server.RequestSerializer()->ReadInteger("B", b);
  auto result = std::make_unique<TJSONObject>();
  result->AddInteger("MethodResult", a + b);
  return result;
}

[[maybe_unused]] const bool gvRegistered = [] {
  StubManager().RegisterUnitStub(std::make_unique<BenchStub>());
  JSONMethods().RegisterJSONWebMethod("AddNumbers", &AddNumbers);
  return true;
}();

const std::string cSoapQuery = "cls=soap";
const std::string cSoapBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<soap:Header><APIVersion>3</APIVersion></soap:Header>"
    "<soap:Body><AddNumbers xmlns=\"urn:quarn:services\"><A>2</A><B>40</B></AddNumbers></soap:Body>"
    "</soap:Envelope>";
const std::string cJsonQuery = "cls=json&jsonmethod=AddNumbers";
const std::string cJsonBody = R"({"A":2,"B":40,"APIVersion":"3"})";

// One whole handler run; the body size of the answer.
template <class TServer>
int64_t CallOnce(const std::string& query, const std::string& body) {
  TWebMethodAdapter adapter(query, body);
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  TServer server(request, response);
  server.ProcessRequest();
  return response.GetSize();
}

void Call_Soap(benchmark::State& state) {
  int64_t size = CallOnce<TSoapServer>(cSoapQuery, cSoapBody);
  if (size < 100) state.SkipWithError("the SOAP call did not answer");
  for (auto _ : state) benchmark::DoNotOptimize(CallOnce<TSoapServer>(cSoapQuery, cSoapBody));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Call_Soap)->Unit(benchmark::kMicrosecond);

// The handler base alone (request, response, a handler whose Execute does nothing): the
// part of each call that is not the web-method servers'.
void Call_EmptyHandler(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CallOnce<THttpServer>(cJsonQuery, cJsonBody));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Call_EmptyHandler)->Unit(benchmark::kMicrosecond);

void Call_Soap_Reference(benchmark::State& state) {
  for (auto _ : state) {
    pugi::xml_document request;
    request.load_buffer(cSoapBody.data(), cSoapBody.size());
    pugi::xml_node op = request.first_child().child("soap:Body").first_child();
    int a = op.child("A").text().as_int();
    int b = op.child("B").text().as_int();
    pugi::xml_document reply;
    pugi::xml_node env = reply.append_child("SOAP-ENV:Envelope");
    env.append_attribute("xmlns:SOAP-ENV") = "http://schemas.xmlsoap.org/soap/envelope/";
    pugi::xml_node body = env.append_child("SOAP-ENV:Body");
    body.append_attribute("xmlns") = "urn:quarn:services";
    body.append_child("AddNumbersResponse").append_child("MethodResult").text() = a + b;
    std::ostringstream out;
    reply.save(out, "  ");
    benchmark::DoNotOptimize(out.str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Call_Soap_Reference)->Unit(benchmark::kMicrosecond);

void Call_Json(benchmark::State& state) {
  int64_t size = CallOnce<TJSONServer>(cJsonQuery, cJsonBody);
  if (size != 19) state.SkipWithError("the JSON call did not answer");
  for (auto _ : state) benchmark::DoNotOptimize(CallOnce<TJSONServer>(cJsonQuery, cJsonBody));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Call_Json)->Unit(benchmark::kMicrosecond);

void Call_Json_Reference(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document request;
    request.Parse(cJsonBody.data(), cJsonBody.size());
    int a = request["A"].GetInt();
    int b = request["B"].GetInt();
    rapidjson::Document reply(rapidjson::kObjectType);
    reply.AddMember("MethodResult", a + b, reply.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    reply.Accept(writer);
    std::string text(buffer.GetString(), buffer.GetSize());
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Call_Json_Reference)->Unit(benchmark::kMicrosecond);

// Where the session element stands in a body.
enum TSessionAt { saFirst, saLast, saNone };

// A SOAP body of about AMegabytes MB: the session element first, last or not at all in the
// operation, the rest many small records or a few large texts (base64 lines of 76
// characters).
std::string SessionBody(int64_t AMegabytes, TSessionAt AAt, bool ALargeTexts) {
  const size_t size = static_cast<size_t>(AMegabytes) << 20;
  const std::string session = "<SessionHandle>{5E0C2B1A-7D44-4C1E-9A0B-3F2D6C8E1B77}</SessionHandle>";
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
      "  <soap:Body>\r\n    <m:Store xmlns:m=\"urn:quarn:services\">\r\n";
  body.reserve(size + 4096);
  if (AAt == saFirst) body += "      " + session + "\r\n";
  if (ALargeTexts) {
    const size_t texts = 4;
    const std::string line = std::string(76, 'Q').replace(0, 12, "UEsDBBQAAAAI") + "\r\n";
    for (size_t t = 0; t < texts; ++t) {
      body += "      <File Name=\"part-" + std::to_string(t) + ".dat\">\r\n";
      for (size_t n = 0; n < size / texts / line.size(); ++n) body += line;
      body += "      </File>\r\n";
    }
  } else {
    // As clients send them: no line breaks or indentation between the tags.
    for (int i = 0; body.size() < size; ++i) {
      const std::string n = std::to_string(i);
      body += "<Record><Guid>{0D6F3A2C-91B4-4E57-8C1D-" + std::string(12 - n.size(), '0') + n + "}</Guid><Name>Part " +
              n + "</Name><Description>A bracket &amp; its bolts</Description><Revision>3</Revision>"
              "<Locked>false</Locked><Attributes Kind=\"steel\" Mass=\"1.25\"/></Record>";
    }
  }
  if (AAt == saLast) body += "      " + session + "\r\n";
  body += "    </m:Store>\r\n  </soap:Body>\r\n</soap:Envelope>\r\n";
  return body;
}

// The body of a run's arguments (MB, session, large), made once.
const std::string& SessionBodyOf(const benchmark::State& state) {
  static std::map<std::tuple<int64_t, int64_t, int64_t>, std::string> bodies;
  const auto key = std::make_tuple(state.range(0), state.range(1), state.range(2));
  auto it = bodies.find(key);
  if (it == bodies.end())
    it = bodies.emplace(key, SessionBody(state.range(0), static_cast<TSessionAt>(state.range(1)), state.range(2) != 0))
             .first;
  return it->second;
}

void SessionWalk(benchmark::State& state) {
  const std::string& body = SessionBodyOf(state);
  const std::string expected = state.range(1) == saNone ? "" : "{5E0C2B1A-7D44-4C1E-9A0B-3F2D6C8E1B77}";
  if (SessionInXMLBody(body) != expected) state.SkipWithError("the walk did not find what the body holds");
  for (auto _ : state) benchmark::DoNotOptimize(SessionInXMLBody(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(SessionWalk)
    ->ArgNames({"MB", "session", "large"})
    ->ArgsProduct({{1, 10}, {saFirst, saLast, saNone}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void SessionWalk_Reference(benchmark::State& state) {
  const std::string& body = SessionBodyOf(state);
  for (auto _ : state) benchmark::DoNotOptimize(std::string_view(body).find("<SessionHandle>"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(SessionWalk_Reference)
    ->ArgNames({"MB", "session", "large"})
    ->ArgsProduct({{1, 10}, {saFirst, saLast, saNone}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// A JSON body of about AMegabytes MB, as SessionBody makes a SOAP one.
std::string SessionBodyJSON(int64_t AMegabytes, TSessionAt AAt, bool ALargeTexts) {
  const size_t size = static_cast<size_t>(AMegabytes) << 20;
  const std::string session = "\"SessionHandle\":\"{5E0C2B1A-7D44-4C1E-9A0B-3F2D6C8E1B77}\"";
  std::string body = "{";
  body.reserve(size + 4096);
  if (AAt == saFirst) body += session + ",";
  if (ALargeTexts) {
    const size_t texts = 4;
    const std::string chunk = std::string(76, 'Q').replace(0, 12, "UEsDBBQAAAAI");
    body += "\"Files\":[";
    for (size_t t = 0; t < texts; ++t) {
      body += std::string(t ? "," : "") + "{\"Name\":\"part-" + std::to_string(t) + ".dat\",\"Data\":\"";
      for (size_t n = 0; n < size / texts / chunk.size(); ++n) body += chunk;
      body += "\"}";
    }
  } else {
    body += "\"Records\":[";
    for (int i = 0; body.size() < size; ++i) {
      const std::string n = std::to_string(i);
      body += std::string(i ? "," : "") + "{\"Guid\":\"{0D6F3A2C-91B4-4E57-8C1D-" + std::string(12 - n.size(), '0') + n +
              "}\",\"Name\":\"Part " + n +
              "\",\"Description\":\"A bracket \\u0026 its bolts\",\"Revision\":3,\"Locked\":false,"
              "\"Attributes\":{\"Kind\":\"steel\",\"Mass\":1.25}}";
    }
  }
  body += "]";
  if (AAt == saLast) body += "," + session;
  body += "}";
  return body;
}

const std::string& SessionBodyJSONOf(const benchmark::State& state) {
  static std::map<std::tuple<int64_t, int64_t, int64_t>, std::string> bodies;
  const auto key = std::make_tuple(state.range(0), state.range(1), state.range(2));
  auto it = bodies.find(key);
  if (it == bodies.end())
    it = bodies
             .emplace(key, SessionBodyJSON(state.range(0), static_cast<TSessionAt>(state.range(1)), state.range(2) != 0))
             .first;
  return it->second;
}

void SessionWalk_JSON(benchmark::State& state) {
  const std::string& body = SessionBodyJSONOf(state);
  const std::string expected = state.range(1) == saNone ? "" : "{5E0C2B1A-7D44-4C1E-9A0B-3F2D6C8E1B77}";
  if (SessionInJSONBody(body) != expected) state.SkipWithError("the walk did not find what the body holds");
  for (auto _ : state) benchmark::DoNotOptimize(SessionInJSONBody(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(SessionWalk_JSON)
    ->ArgNames({"MB", "session", "large"})
    ->ArgsProduct({{1, 10}, {saFirst, saLast, saNone}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void SessionWalk_JSON_Reference(benchmark::State& state) {
  const std::string& body = SessionBodyJSONOf(state);
  if (!JSON::ParseValue(body)) state.SkipWithError("the body does not parse");
  for (auto _ : state) benchmark::DoNotOptimize(JSON::ParseValue(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(SessionWalk_JSON_Reference)
    ->ArgNames({"MB", "session", "large"})
    ->ArgsProduct({{1, 10}, {saFirst, saLast, saNone}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn

namespace {
// The targets of the ratios printed at the end: half again the medians of five runs on a
// loaded machine (SOAP 9.3, 3.2-15.4; JSON 24.7, 19.9-49).
constexpr double cSoapCallTarget = 15, cJsonCallTarget = 35;
// The walk against a substring search (0.2-21x over records, 3.5-39x over large texts, most
// where the session comes first and both stop at once, under a microsecond).
constexpr double cRecordsWalkTarget = 30, cLargeTextWalkTarget = 60;
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Without it the references' times follow the heap's state (what ran before them): the
  // ratio of a call to its reference went from 5 to 13 between runs of the same build.
  quarn::bench::SteadyHeapForTimings();
  quarn::bench::TRunTimes times;
  benchmark::RunSpecifiedBenchmarks(&times);
  benchmark::Shutdown();
  std::printf("\nCalls per second and ours / reference (real time per call):\n");
  for (const auto& [kind, target] : {std::pair<std::string, double>{"Call_Soap", cSoapCallTarget},
                                     std::pair<std::string, double>{"Call_Json", cJsonCallTarget}}) {
    const double ours = times.Find(kind), reference = times.Find(kind + "_Reference");
    // Times are in microseconds.
    if (ours > 0) std::printf("  %-10s %10.0f calls/s\n", kind.c_str(), 1e6 / ours);
    quarn::bench::HoldRatio(kind + " / " + kind + "_Reference", quarn::bench::RatioOf(ours, reference), target);
  }
  std::printf("\nThe session walk and walk / substring search (real time per body):\n");
  for (const auto& [name, ours] : times.Times) {
    if (!name.starts_with("SessionWalk/")) continue;
    std::printf("  %-40s %12.1f us\n", name.c_str(), ours);
    const double reference = times.Find("SessionWalk_Reference" + name.substr(name.find('/')));
    quarn::bench::HoldRatio(name + " / substring search", quarn::bench::RatioOf(ours, reference),
                            name.find("large:1") != std::string::npos ? cLargeTextWalkTarget : cRecordsWalkTarget);
  }
  // The walk decides how much of the body the parse may take: it costs at most the parse.
  std::printf("\nThe session walk of JSON and walk / parse (real time per body):\n");
  for (const auto& [name, ours] : times.Times) {
    if (!name.starts_with("SessionWalk_JSON/")) continue;
    std::printf("  %-40s %12.1f us\n", name.c_str(), ours);
    const double reference = times.Find("SessionWalk_JSON_Reference" + name.substr(name.find('/')));
    quarn::bench::HoldRatio(name + " / parse", quarn::bench::RatioOf(ours, reference), 1.0);
  }
  return quarn::bench::RatioExitCode(0);
}
