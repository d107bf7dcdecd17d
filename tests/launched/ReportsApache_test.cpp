// Reports as a client meets them: the stand-alone launcher, a real Apache and mod_quarn on
// the test catalog of tests/shop (packed at build time), 1000 orders in an embedded Firebird
// database (the file "shop.fdb" in the catalog's root that the default connector opens), and
// the access control "IDSClient" with the fake identity service, under which a document
// needs a valid "SessionID".
//
// The report "OrderList" (document and page headers and footers, a region group with its
// sum, browser caching forbidden) as PDF: the answer's headers, the file checked by qpdf,
// its pages and text by poppler (headers and footers on every page, every order once, in
// order; sums as the database's own SQL gives them), unknown reports, the session check and
// two reports requested together. The report "Notes": where a label below a growing one is
// drawn (poppler's word boxes). The report "PictureBombs" (six pictures of 7000 x 7000 pixels
// from 35 bytes each, seconds of work each): its render stops when its client leaves.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LaunchedServer.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/ShopServerTest.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::TextLines;

constexpr int cOrders = 1000;






class ReportsApacheTest : public test_support::TShopServerTest {
 protected:
  // The shop's database is made between the server's first start and its second.
  static void SetUpTestSuite() { StartShopSuite(cOrders); }
};


// The text of a PDF per page (pdftotext -layout), each page's lines trimmed, empty ones left out.
struct TPdfText {
  bool QpdfClean = false;
  std::string QpdfOutput;
  int Pages = -1;
  std::vector<std::vector<std::string>> PageLines;
};

std::string Tool(const std::string& ACommand, int& AExit) {
  std::string out;
  AExit = -1;
  if (FILE* p = ::popen((ACommand + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    AExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return out;
}

TPdfText ReadPdf(const std::string& APdf, const std::string& ATag) {
  TPdfText t;
  const std::string path = fs::temp_directory_path().string() + "/quarn-rep-apache-" + std::to_string(::getpid()) +
                           "-" + ATag + ".pdf";
  test_support::WriteFile(path, APdf);
  int exit = -1;
  t.QpdfOutput = Tool("qpdf --check '" + path + "'", exit);
  t.QpdfClean = exit == 0 && t.QpdfOutput.find("No syntax or stream encoding errors") != std::string::npos;
  const std::string info = Tool("pdfinfo '" + path + "'", exit);
  std::smatch m;
  if (std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)"))) t.Pages = std::stoi(m[1]);
  const std::string text = Tool("pdftotext -layout '" + path + "' -", exit);
  std::vector<std::string> page;
  std::string line;
  auto flush = [&] {
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t") + 1);
    if (!line.empty()) page.push_back(line);
    line.clear();
  };
  for (char ch : text) {
    if (ch == '\f') {
      flush();
      t.PageLines.push_back(page);
      page.clear();
    } else if (ch == '\n') {
      flush();
    } else {
      line += ch;
    }
  }
  flush();
  if (!page.empty()) t.PageLines.push_back(page);
  fs::remove(path);
  return t;
}

// Detail rows ("id total") and single numbers (the sums) in reading order.
void RowsAndSums(const TPdfText& T, std::vector<std::string>& AIds, std::vector<std::string>& ASums) {
  const std::regex row("^([0-9]+)\\s+([0-9]+)$"), sum("^([0-9]+)$");
  for (const auto& page : T.PageLines)
    for (const std::string& l : page) {
      std::smatch m;
      if (std::regex_match(l, m, row))
        AIds.push_back(m[1]);
      else if (std::regex_match(l, m, sum))
        ASums.push_back(m[1]);
    }
}

bool HaveTools() {
  int exit = -1;
  Tool("command -v qpdf && command -v pdfinfo && command -v pdftotext", exit);
  return exit == 0;
}

TEST_F(ReportsApacheTest, OrderListAsPdfWithEveryOrderAndTheSums) {
  QUARN_REQUIRE_REAL_PART(HaveTools()) << "qpdf and poppler-utils are needed";
  const THttpAnswer a = Get("/quarn/OrderList?cls=rep");
  ASSERT_EQ(a.Status, 200) << a.Head << "\n" << a.Body.substr(0, 300) << "\n" << Server().Diagnostics();
  EXPECT_EQ(a.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(a.Body.substr(0, 8), "%PDF-1.3");
  // Exactly one caching header.
  std::string head = a.Head;
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t cacheControl = 0;
  for (size_t at = head.find("\ncache-control:"); at != std::string::npos; at = head.find("\ncache-control:", at + 1))
    ++cacheControl;
  EXPECT_EQ(cacheControl, 1u) << a.Head;
  EXPECT_EQ(a.Header("Cache-Control"), "private, max-age=0");
  // The catalog forbids caching "OrderList": no date to revalidate against.
  EXPECT_EQ(head.find("\nlast-modified:"), std::string::npos) << a.Head;

  const TPdfText t = ReadPdf(a.Body, "main");
  EXPECT_TRUE(t.QpdfClean) << t.QpdfOutput;
  EXPECT_GT(t.Pages, 1);
  ASSERT_EQ(static_cast<int>(t.PageLines.size()), t.Pages);
  // Page 1: the document header, then the page header; later pages open with the page
  // header; every page closes with the page footer; the document footer on the last page.
  for (size_t page = 0; page < t.PageLines.size(); ++page) {
    const std::vector<std::string>& lines = t.PageLines[page];
    ASSERT_GE(lines.size(), 2u) << "page " << page + 1;
    if (page == 0) {
      EXPECT_EQ(lines[0], "Order list");
      EXPECT_EQ(lines[1], "Orders by customer");
    } else {
      EXPECT_EQ(lines[0], "Orders by customer") << "page " << page + 1;
    }
    EXPECT_EQ(lines.back(), "Quarn orders") << "page " << page + 1;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Orders by customer"), 1) << "page " << page + 1;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Quarn orders"), 1) << "page " << page + 1;
    const bool last = page + 1 == t.PageLines.size();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "End of list"), last ? 1 : 0) << "page " << page + 1;
    if (page > 0) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "Order list"), 0) << "page " << page + 1;
    }
  }
  std::vector<std::string> ids, sums;
  RowsAndSums(t, ids, sums);
  const std::vector<std::string> all = Column("SELECT ID FROM ORDERS ORDER BY REGION DESC, ID");
  ASSERT_EQ(all.size(), static_cast<size_t>(cOrders));
  EXPECT_EQ(ids, all);
  // The region sums, each once.
  EXPECT_EQ(sums, Column("SELECT SUM(TOTAL) FROM ORDERS GROUP BY REGION ORDER BY REGION DESC"));
}

// The words of a PDF as poppler places them (pdftotext -bbox): the text and its box, in
// points from the top left of its page.
struct TPdfWord {
  std::string Text;
  double XMin = 0, YMin = 0, XMax = 0, YMax = 0;
};

std::vector<TPdfWord> PdfWords(const std::string& APdf, const std::string& ATag) {
  const std::string path = fs::temp_directory_path().string() + "/quarn-rep-apache-" + std::to_string(::getpid()) +
                           "-" + ATag + ".pdf";
  test_support::WriteFile(path, APdf);
  int exit = -1;
  const std::string html = Tool("pdftotext -bbox '" + path + "' -", exit);
  fs::remove(path);
  std::vector<TPdfWord> words;
  const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), word); it != std::sregex_iterator(); ++it)
    words.push_back({(*it)[5], std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  return words;
}

// The report "Notes": a label that grows with its text (several lines in 40 mm) and, 1 mm
// below its design bottom, a label of one line. The second is drawn below the last line of
// the first, never over it.
TEST_F(ReportsApacheTest, ALabelBelowAGrowingLabelIsDrawnBelowIt) {
  QUARN_REQUIRE_REAL_PART(HaveTools()) << "qpdf and poppler-utils are needed";
  const THttpAnswer a = Get("/quarn/Notes?cls=rep");
  ASSERT_EQ(a.Status, 200) << a.Head << "\n" << a.Body.substr(0, 300) << "\n" << Server().Diagnostics();
  ASSERT_EQ(a.Header("Content-Type"), "application/pdf");
  EXPECT_TRUE(ReadPdf(a.Body, "notes-check").QpdfClean);
  const std::vector<TPdfWord> words = PdfWords(a.Body, "notes");
  const std::set<std::string> below = {"Signed:", "Dispatch", "Desk"};
  std::vector<TPdfWord> note, after;
  for (const TPdfWord& w : words) (below.count(w.Text) ? after : note).push_back(w);
  std::string placed;
  for (const TPdfWord& w : words)
    placed += w.Text + " (" + std::to_string(w.XMin) + ", " + std::to_string(w.YMin) + " - " + std::to_string(w.YMax) + ")\n";
  SCOPED_TRACE(placed);
  ASSERT_EQ(after.size(), 3u) << "the label below is drawn once, whole";
  ASSERT_GE(note.size(), 30u) << "the note is drawn whole";
  EXPECT_EQ(note.front().Text, "Every");
  EXPECT_EQ(note.back().Text, "morning.");
  std::set<long> lines;
  double noteBottom = 0;
  for (const TPdfWord& w : note) {
    lines.insert(std::lround(w.YMin));
    noteBottom = std::max(noteBottom, w.YMax);
  }
  // The note grew: its text takes more lines than its 5 mm hold.
  EXPECT_GE(lines.size(), 4u);
  for (const TPdfWord& w : after)
    EXPECT_GT(w.YMin, noteBottom) << w.Text << " at " << w.YMin << " pt, the note's last line ends at " << noteBottom
                                  << " pt";
}

TEST_F(ReportsApacheTest, UnknownReportIs500WithTheMessage) {
  const THttpAnswer a = Get("/quarn/Nope?cls=rep");
  EXPECT_EQ(a.Status, 500);
  EXPECT_EQ(a.Header("Content-Type").substr(0, 10), "text/plain") << a.Head;
  EXPECT_EQ(a.Body, "####\rReport 'Nope' not found in catalog!\r");
}

TEST_F(ReportsApacheTest, ReportsNeedAValidSession) {
  for (const std::string& url : {std::string("/quarn/OrderList?cls=rep"),
                                  std::string("/quarn/OrderList?cls=rep&SessionID=0C0C0000-0000-4000-8000-00000000DEAD")}) {
    const THttpAnswer a = Server().Get(url);
    EXPECT_EQ(a.Status, 403) << url;
    EXPECT_EQ(a.Body.find("%PDF"), std::string::npos) << url;
  }
}

// Asks for ATarget on a connection of its own and closes it as soon as the request is sent,
// as a client that gives up on its answer. False when the request could not be sent.
bool AskAndLeave(int APort, const std::string& ATarget) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(APort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) + "\r\nConnection: close\r\n\r\n";
  bool sent = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  for (size_t at = 0; sent && at < request.size();) {
    const ssize_t n = ::send(s, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    sent = n > 0;
    at += sent ? static_cast<size_t>(n) : 0;
  }
  ::close(s);
  return sent;
}

size_t Occurrences(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++n;
  return n;
}

TEST_F(ReportsApacheTest, ARenderStopsWhenItsClientLeaves) {
  const std::string stopped = "The client has gone away: the render of 'PictureBombs' stopped.";
  const std::string asked = "\"GET /quarn/PictureBombs HTTP/1.1\"";
  const std::string accessLog = Server().Data + "/run/access.log";
  const size_t before = Occurrences(Server().AppLogs(), stopped);
  const size_t answered = Occurrences(test_support::ReadFile(accessLog), asked);
  ASSERT_TRUE(AskAndLeave(Server().Port, "/quarn/PictureBombs?cls=rep&SessionID=" + Session));
  // The request ends (the web server logs it), and the application has logged that the render
  // stopped; a render that went on would draw all six pictures and log no stop. Waited for as
  // a condition (bounded: ten minutes).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (Occurrences(test_support::ReadFile(accessLog), asked) == answered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Occurrences(test_support::ReadFile(accessLog), asked), answered + 1) << Server().Diagnostics();
  EXPECT_EQ(Occurrences(Server().AppLogs(), stopped), before + 1) << Server().Diagnostics();
  // The server goes on answering.
  const THttpAnswer notes = Get("/quarn/Notes?cls=rep");
  EXPECT_EQ(notes.Status, 200);
  EXPECT_EQ(notes.Body.substr(0, 5), "%PDF-");
}

TEST_F(ReportsApacheTest, PictureBombsAreDrawnWhole) {
  // Six pictures of 7000 x 7000 pixels from 35 bytes each: the answer is a valid PDF with
  // each of them whole (its picture and its soft mask), as pdfimages lists them.
  QUARN_REQUIRE_REAL_PART(HaveTools()) << "qpdf and poppler-utils are needed";
  const THttpAnswer a = Get("/quarn/PictureBombs?cls=rep");
  ASSERT_EQ(a.Status, 200) << a.Head << "\n" << a.Body.substr(0, 300) << "\n" << Server().Diagnostics();
  const TPdfText t = ReadPdf(a.Body, "bombs");
  EXPECT_TRUE(t.QpdfClean) << t.QpdfOutput;
  EXPECT_EQ(t.Pages, 1);
  const std::string path = fs::temp_directory_path().string() + "/quarn-rep-apache-" + std::to_string(::getpid()) +
                           "-bombs.pdf";
  test_support::WriteFile(path, a.Body);
  int exit = -1;
  const std::string list = Tool("pdfimages -list '" + path + "'", exit);
  fs::remove(path);
  ASSERT_EQ(exit, 0) << list;
  size_t pictures = 0, masks = 0;
  const std::regex entry("^\\s*1\\s+\\d+\\s+(image|smask)\\s+7000\\s+7000\\s");
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) ++(m[1] == "image" ? pictures : masks);
  }
  EXPECT_EQ(pictures, 6u) << list;
  EXPECT_EQ(masks, 6u) << list;
}

TEST_F(ReportsApacheTest, TwoReportsTogetherAreBothValid) {
  QUARN_REQUIRE_REAL_PART(HaveTools()) << "qpdf and poppler-utils are needed";
  std::vector<THttpAnswer> answers(2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([this, &answers, i] { answers[i] = Get("/quarn/OrderList?cls=rep"); });
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].Status, 200) << i;
    const TPdfText t = ReadPdf(answers[i].Body, "together" + std::to_string(i));
    EXPECT_TRUE(t.QpdfClean) << t.QpdfOutput;
    std::vector<std::string> ids, sums;
    RowsAndSums(t, ids, sums);
    EXPECT_EQ(ids.size(), static_cast<size_t>(cOrders)) << i;
  }
}

}  // namespace
}  // namespace quarn
