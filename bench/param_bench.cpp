// The multi-value parameter lookup end to end against what its reads cost at the least, in
// one run:
//
//   lookup      GetItemByParam2 with 1000 short values, through the stand-alone launcher, a
//               real Apache and mod_quarn on loopback (HTTP GET, the caller's session, the
//               three reads of parameters, revisions and live revisions through the request
//               layer, the JSONP answer)
//   raw reads   the same three reads with the bare Firebird client on the same store, after
//               the server has stopped: the parameters by the values' index and their name,
//               cParamLookupValueBlockSize values per statement as the lookup reads them, then
//               the revisions and the live revisions 500 GUIDs per statement, every column
//               read as text
//
// The store holds 10,000 released items of one revision each, with 10 parameters per
// revision (100,000 revision parameters), written with the system's Firebird tool. Prints
// the median of each and their ratio; the target is at most 3. A short run (QUARN_BENCH_SHORT=1)
// looks up 50 values among 500 items, once.
//
//     build/bench/param_bench [rounds]
//
// The build folder is found from this program's own path (build/bench/param_bench).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "api/ParamServer.h"
#include "bench/BenchSupport.h"
#include "bench/FirebirdRawClient.h"
#include "data/UniqueKeys.h"

#include "bench/BenchLaunchedServer.h"

namespace {

using namespace quarn;
using test_support::TLaunchedServer;
using Clock = std::chrono::steady_clock;

const int cItems = bench::Sized(10000, 500);
constexpr int cParametersPerRevision = 10;
const int cLookedUp = bench::Sized(1000, 50);
constexpr size_t cBlock = cParamLookupBlockSize;
constexpr const char* cReleased = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03";
constexpr const char* cPlanned = "1D97B9AF-1021-4C23-B675-6202C29684C9";

[[noreturn]] void Fail(const std::string& AWhat) {
  std::cerr << "param_bench: " << AWhat << "\n";
  std::exit(1);
}

double Seconds(Clock::time_point AFrom) { return std::chrono::duration<double>(Clock::now() - AFrom).count(); }

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[AValues.size() / 2];
}

std::string Value(int AIndex) {
  char text[16];
  std::snprintf(text, sizeof text, "V%05d", AIndex);
  return text;
}

std::string SeedScript() {
  return "SET TERM ^ ;\n"
         "EXECUTE BLOCK AS\n"
         "  DECLARE i INTEGER = 0;\n"
         "  DECLARE j INTEGER;\n"
         "  DECLARE item VARCHAR(36);\n"
         "  DECLARE rev VARCHAR(36);\n"
         "  DECLARE val VARCHAR(16);\n"
         "BEGIN\n"
         "  WHILE (i < " + std::to_string(cItems) + ") DO BEGIN\n"
         "    item = UUID_TO_CHAR(GEN_UUID());\n"
         "    rev = UUID_TO_CHAR(GEN_UUID());\n"
         "    val = 'V' || LPAD(i, 5, '0');\n"
         "    INSERT INTO ZEN_Item (GUID, HRID, FolderGUID, ContentTypeGUID, LifeCycleDefinitionGUID,\n"
         "      RevisionNamingSchemeGUID) VALUES (:item, 'BENCH' || :i, 'B0B0B0B0-0000-4000-8000-000000000001',\n"
         "      'CB3C11C4-E317-11DF-B822-12313F0024A2', '5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01',\n"
         "      '5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11');\n"
         "    INSERT INTO ZEN_ItemRevision (GUID, HRID, ItemGUID, RevisionId, LifeCycleStateGUID)\n"
         "      VALUES (:rev, 'BENCH' || :i || '-1', :item, '1', '" + std::string(cReleased) + "');\n"
         "    INSERT INTO ZEN_ItemRevisionParameter (GUID, HRID, ItemRevisionGUID, ParameterValue)\n"
         "      VALUES (UUID_TO_CHAR(GEN_UUID()), 'Part No.', :rev, :val);\n"
         "    j = 1;\n"
         "    WHILE (j < " + std::to_string(cParametersPerRevision) + ") DO BEGIN\n"
         "      INSERT INTO ZEN_ItemRevisionParameter (GUID, HRID, ItemRevisionGUID, ParameterValue)\n"
         "        VALUES (UUID_TO_CHAR(GEN_UUID()), 'Param' || :j, :rev, :val);\n"
         "      j = j + 1;\n"
         "    END\n"
         "    i = i + 1;\n"
         "  END\n"
         "END^\n"
         "SET TERM ; ^\n"
         "COMMIT;\n";
}

std::string Quoted(const std::vector<std::string>& AValues, size_t AFrom, size_t ABlock = cBlock) {
  std::string list;
  for (size_t i = AFrom; i < std::min(AValues.size(), AFrom + ABlock); ++i)
    list += (i > AFrom ? ",'" : "'") + AValues[i] + "'";
  return list;
}

// The three reads of the lookup with the bare client, every column read; answers the number
// of items with a live revision.
size_t RawReads(bench::TRawAttachment& AAttachment, const std::vector<std::string>& AValues) {
  std::vector<std::string> revisions, items;
  std::set<std::string> seenRevisions, seenItems, live;
  // The values are short: their first characters are the values themselves.
  const std::string key = "RPAD(ParameterValue, " + std::to_string(cParameterValueKeyLength) + ")";
  for (size_t from = 0; from < AValues.size(); from += cParamLookupValueBlockSize) {
    const std::string values = Quoted(AValues, from, cParamLookupValueBlockSize);
    bench::TRawStatement read(AAttachment,
                              "SELECT * FROM ZEN_ItemRevisionParameter WHERE (" + key + " IN (" + values +
                                  ")) AND (ParameterValue IN (" + values + ")) AND (HRID = 'Part No.')",
                              40);
    read.Execute(nullptr);
    while (read.Fetch()) {
      const std::string revision = read.RowText("ITEMREVISIONGUID");
      if (seenRevisions.insert(revision).second) revisions.push_back(revision);
    }
  }
  for (size_t from = 0; from < revisions.size(); from += cBlock) {
    bench::TRawStatement read(AAttachment,
                              "SELECT * FROM ZEN_ItemRevisionEx WHERE GUID IN (" + Quoted(revisions, from) + ")", 40);
    read.Execute(nullptr);
    while (read.Fetch()) {
      const std::string item = read.RowText("ITEMGUID");
      if (seenItems.insert(item).second) items.push_back(item);
    }
  }
  for (size_t from = 0; from < items.size(); from += cBlock) {
    bench::TRawStatement read(AAttachment,
                              "SELECT * FROM ZEN_ItemRevisionEx WHERE (ItemGUID IN (" + Quoted(items, from) +
                                  ")) AND (LifeCycleStateGUID <> '" + std::string(cPlanned) + "')",
                              40);
    read.Execute(nullptr);
    while (read.Fetch()) live.insert(read.RowText("ITEMGUID"));
  }
  return live.size();
}

// The number of item objects in a lookup's answer.
size_t AnsweredItems(const std::string& ABody) {
  size_t count = 0;
  for (size_t at = ABody.find("\"itemGUID\""); at != std::string::npos; at = ABody.find("\"itemGUID\"", at + 1))
    ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::Sized(5, 1);
  if (!std::filesystem::exists(QUARN_SERVER_PROGRAM)) Fail("the launcher is not built");
  std::vector<std::string> values;
  std::string list;
  for (int i = 0; i < cLookedUp; ++i) {
    values.push_back(Value(i * (cItems / cLookedUp)));
    list += (i ? "," : "") + values.back();
  }

  TLaunchedServer server;
  if (!server.Start()) Fail("the server did not start:\n" + server.Diagnostics());
  std::string output;
  const auto seeding = Clock::now();
  if (!server.RunStoreScript(SeedScript(), output)) Fail("cannot fill the store:\n" + output);
  std::cout << "store filled with " << cItems * cParametersPerRevision << " revision parameters in " << Seconds(seeding)
            << " s\n";
  const std::string login = server.Json("ISQuarnLogin", R"({"APIVersion":"2.0"})").Body;
  const size_t at = login.find("\"SessionID\":\"");
  if (at == std::string::npos) Fail("no session: " + login);
  const std::string session = login.substr(at + 13, 36);
  const std::string target =
      "/quarn/GetItemByParam2?ParamName=Part%20No.&FunctionName=cb&SessionID=" + session + "&ParamValue=" + list;

  std::vector<double> lookups;
  for (int round = 0; round <= rounds; ++round) {
    const auto started = Clock::now();
    const test_support::THttpAnswer answer = server.Get(target);
    const double took = Seconds(started);
    if (answer.Status != 200 || AnsweredItems(answer.Body) != static_cast<size_t>(cLookedUp))
      Fail("the lookup answered " + std::to_string(AnsweredItems(answer.Body)) + " items: " + answer.Head + "\n" +
           answer.Body.substr(0, 400));
    if (round > 0) lookups.push_back(took);  // the first warms the server up
  }
  server.Stop();

  // The bare client on the same store, with the server's Firebird root and lock folder.
  const std::string settings = server.Settings();
  const size_t key = settings.find("\nDatabaseFile=");
  if (key == std::string::npos) Fail("no store in the settings");
  std::string database = settings.substr(key + 14, settings.find('\n', key + 14) - key - 14);
  while (!database.empty() && std::isspace(static_cast<unsigned char>(database.back()))) database.pop_back();
  ::setenv("FIREBIRD", (server.Data + "/firebird").c_str(), 1);
  ::setenv("FIREBIRD_LOCK", (server.Data + "/firebird/lock").c_str(), 1);
  std::vector<double> raws;
  {
    bench::TRawAttachment attachment(database);
    for (int round = 0; round <= rounds; ++round) {
      const auto started = Clock::now();
      const size_t live = RawReads(attachment, values);
      const double took = Seconds(started);
      if (live != static_cast<size_t>(cLookedUp)) Fail("the raw reads found " + std::to_string(live) + " items");
      if (round > 0) raws.push_back(took);
    }
  }
  const double lookup = Median(lookups), raw = Median(raws);
  std::printf("GetItemByParam2, %d values over %d revision parameters, through Apache: %.1f ms (median of %d)\n",
              cLookedUp, cItems * cParametersPerRevision, lookup * 1000, rounds);
  std::printf("the same three reads with the bare Firebird client:            %.1f ms (median of %d)\n", raw * 1000,
              rounds);
  bench::HoldRatio("lookup / bare client", bench::RatioOf(lookup, raw), 3);
  return quarn::bench::RatioExitCode();
}
