#include "base/ParseBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/SystemXML.h"
#include "base/pvx_json.h"

namespace quarn {
namespace {

// `count` copies of `piece`, inside `head` and `tail`.
std::string Repeated(const std::string& head, const std::string& piece, size_t count, const std::string& tail) {
  std::string text = head;
  text.reserve(head.size() + piece.size() * count + tail.size());
  for (size_t i = 0; i < count; ++i) text += piece;
  return text + tail;
}

// Parses under a budget of the text's own limit, or of `limit` when given; the message of
// the refusal, empty when the parse passed.
std::string ParseXMLWithin(const std::string& text, uint64_t limit = 0) {
  TParseBudget budget(limit ? limit : TParseBudget::LimitForText(text.size()));
  TParseBudgetScope scope(budget);
  TXMLDocument document("Root");
  try {
    document.SetValue(text);
  } catch (const EParseBudgetExceeded& E) {
    return E.what();
  }
  EXPECT_LE(budget.Charged(), budget.Limit());
  return {};
}

std::string ParseJSONWithin(const std::string& text, uint64_t limit = 0) {
  TParseBudget budget(limit ? limit : TParseBudget::LimitForText(text.size()));
  TParseBudgetScope scope(budget);
  try {
    std::unique_ptr<TJSONValue> value = JSON::ParseValue(text);
    EXPECT_TRUE(value);
  } catch (const EParseBudgetExceeded& E) {
    return E.what();
  }
  return {};
}

TEST(ParseBudget, ChargesCountUpToTheLimitAndTheRefusalNamesIt) {
  TParseBudget budget(1000);
  budget.Charge(600);
  EXPECT_TRUE(budget.TryCharge(400));
  EXPECT_EQ(budget.Charged(), 1000u);
  EXPECT_FALSE(budget.TryCharge(1));
  try {
    budget.Charge(1);
    FAIL() << "no refusal";
  } catch (const EParseBudgetExceeded& E) {
    EXPECT_STREQ(E.what(),
                 "The request is too large to be read: its parsed form would take more than the 1000 bytes allowed "
                 "for it.");
    EXPECT_EQ(E.ErrorCode, 413);
  }
  EXPECT_EQ(budget.Charged(), 1000u);
  EXPECT_EQ(TParseBudget::LimitForText(0), cParseFloorBytes);
  EXPECT_EQ(TParseBudget::LimitForText(1000), cParseFloorBytes + 1000 * cParseBytesPerTextByte);
  EXPECT_GT(TParseBudget::LimitForText(UINT64_MAX), cParseFloorBytes);  // no overflow
}

TEST(ParseBudget, ScopesNestAndAThreadWithoutOneIsNotBounded) {
  EXPECT_EQ(CurrentParseBudget(), nullptr);
  TParseBudget outer(100), inner(200);
  {
    TParseBudgetScope a(outer);
    EXPECT_EQ(CurrentParseBudget(), &outer);
    {
      TParseBudgetScope b(inner);
      EXPECT_EQ(CurrentParseBudget(), &inner);
      ChargeParse(150);
    }
    EXPECT_EQ(CurrentParseBudget(), &outer);
    EXPECT_THROW(ChargeParse(150), EParseBudgetExceeded);
  }
  EXPECT_EQ(CurrentParseBudget(), nullptr);
  EXPECT_EQ(inner.Charged(), 150u);
  ChargeParse(uint64_t(1) << 40);  // nothing to charge
  // A large tree without a budget is parsed as ever.
  EXPECT_EQ(ParseXMLWithin(Repeated("<Root>", "<a/>", 10000, "</Root>"), UINT64_MAX / 2), "");
}

// All budgets draw on one pool: while one holds it, another is refused with a message of
// its own; what a budget drew goes back when it ends.
TEST(ParseBudget, BudgetsShareOneProcessWidePool) {
  const uint64_t before = TParseBudget::ProcessLimit();
  const uint64_t drawn = TParseBudget::ProcessDrawn();
  TParseBudget::SetProcessLimit(drawn + (uint64_t(10) << 20));
  {
    auto first = std::make_unique<TParseBudget>(uint64_t(8) << 20);
    first->Charge(uint64_t(7) << 20);
    EXPECT_GE(TParseBudget::ProcessDrawn(), drawn + (uint64_t(7) << 20));
    TParseBudget second(uint64_t(8) << 20);
    second.Charge(uint64_t(2) << 20);
    try {
      second.Charge(uint64_t(2) << 20);
      FAIL() << "no refusal";
    } catch (const EParseBudgetExceeded& E) {
      EXPECT_STREQ(E.what(), "The server is reading too many large requests at once; send this one again later.");
      EXPECT_EQ(E.ErrorCode, 503);
    }
    first.reset();
    TParseBudget third(uint64_t(8) << 20);
    third.Charge(uint64_t(7) << 20);
  }
  EXPECT_EQ(TParseBudget::ProcessDrawn(), drawn);
  TParseBudget::SetProcessLimit(before);
}

// A tree costs at most a bounded multiple of its text: texts of records parse within it,
// texts made of the smallest elements or values do not.
TEST(ParseBudget, TreesOfHostileTextsAreRefusedAndThoseOfRecordsPass) {
  const std::string refusedXML = "The request is too large to be read";
  struct TCase {
    std::string Name;
    std::string Text;
    bool Json;
    bool Passes;
  };
  const std::string record = "<ZEN_Item><GUID>1E7E0000-0000-4000-8000-000000000001</GUID><HRID>ITEM-1</HRID>"
                             "<Description>a part of the frame</Description><RevisionId>1</RevisionId>"
                             "<FolderGUID>1E7E0000-0000-4000-8000-0000000000F0</FolderGUID></ZEN_Item>";
  const std::string jsonRecord = "{\"GUID\":\"1E7E0000-0000-4000-8000-000000000001\",\"HRID\":\"ITEM-1\","
                                 "\"Description\":\"a part of the frame\",\"RevisionId\":1,"
                                 "\"FolderGUID\":\"1E7E0000-0000-4000-8000-0000000000F0\"},";
  const size_t n = 400000;
  const std::vector<TCase> cases = {
      {"empty elements", Repeated("<Root>", "<a/>", n * 2, "</Root>"), false, false},
      {"elements of one character", Repeated("<Root>", "<a>1</a>", n, "</Root>"), false, false},
      {"comments", Repeated("<Root>", "<!---->", n, "</Root>"), false, false},
      {"attributes", Repeated("<Root>", "<a b='' c=''/>", n, "</Root>"), false, false},
      {"records", Repeated("<Root><Records>", record, 20000, "</Records></Root>"), false, true},
      {"a list of numbers", Repeated("{\"a\":[", "1,", n * 2, "1]}"), true, false},
      {"a list of empty lists", Repeated("{\"a\":[", "[],", n, "[]]}"), true, false},
      {"JSON records", Repeated("{\"Records\":[", jsonRecord, 20000, "{}]}"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string refusal = c.Json ? ParseJSONWithin(c.Text) : ParseXMLWithin(c.Text);
    if (c.Passes) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_EQ(refusal.rfind(refusedXML, 0), 0u) << refusal;
    }
  }
  // A budget of a fixed size refuses a large text of records too.
  EXPECT_NE(ParseXMLWithin(cases[4].Text, cAnonymousParseBytes), "");
  EXPECT_NE(ParseJSONWithin(cases[7].Text, cAnonymousParseBytes), "");
}

// Texts of small calls and large texts draw on pools of their own: while the large texts
// hold all of theirs, a small call is parsed; the pool of small calls refuses with a message
// of its own; what was drawn goes back to the pool it came from.
TEST(ParseBudget, SmallCallsDrawOnAPoolThatLargeTextsCannotSpend) {
  struct TCase {
    std::string Name;
    TParsePool Spent;
    uint64_t TextBytes;
    std::string Refusal;  // empty: charged
  };
  const std::vector<TCase> cases = {
      {"small text, large pool spent", ppLargeTexts, cSmallParseTextBytes, ""},
      {"large text, large pool spent", ppLargeTexts, cSmallParseTextBytes + 1,
       "The server is reading too many large requests at once; send this one again later."},
      {"size not said, large pool spent", ppLargeTexts, UINT64_MAX,
       "The server is reading too many large requests at once; send this one again later."},
      {"small text, small pool spent", ppSmallTexts, 100,
       "The server is reading too many requests at once; send this one again later."},
      {"large text, small pool spent", ppSmallTexts, uint64_t(50) << 20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint64_t before = TParseBudget::ProcessLimit(c.Spent);
    TParseBudget::SetProcessLimit(TParseBudget::ProcessDrawn(c.Spent), c.Spent);
    const TParsePool other = c.Spent == ppSmallTexts ? ppLargeTexts : ppSmallTexts;
    const uint64_t otherDrawn = TParseBudget::ProcessDrawn(other);
    {
      TParseBudget budget(uint64_t(8) << 20);
      budget.SetLimit(uint64_t(8) << 20, c.TextBytes);
      try {
        budget.Charge(uint64_t(2) << 20);
        EXPECT_EQ(c.Refusal, "");
        EXPECT_GE(TParseBudget::ProcessDrawn(other), otherDrawn + (uint64_t(2) << 20));
      } catch (const EParseBudgetExceeded& E) {
        EXPECT_EQ(E.what(), c.Refusal);
        EXPECT_EQ(E.ErrorCode, 503);
      }
    }
    EXPECT_EQ(TParseBudget::ProcessDrawn(other), otherDrawn);
    TParseBudget::SetProcessLimit(before, c.Spent);
  }
}

// A parse takes at most the time its budget allows: a text that would take longer is
// refused with a message of its own, in XML and in JSON; the time counts only while the
// budget is installed.
TEST(ParseBudget, AParsePastItsTimeIsRefused) {
  const std::string refusal =
      "The request takes too long to be read: its parse would take more than the 0 seconds of the server's time "
      "allowed for it.";
  const std::string xml = Repeated("<Root>", "<item><HRID>ITEM-1</HRID><Description>a part</Description></item>",
                                    40000, "</Root>");
  const std::string json =
      Repeated("{\"a\":[", "{\"HRID\":\"ITEM-1\",\"Description\":\"a part\"},", 40000, "{}]}");
  EXPECT_EQ(TParseBudget::DefaultCpuLimit(), cParseCpuSeconds);
  EXPECT_EQ(ParseXMLWithin(xml), "");
  EXPECT_EQ(ParseJSONWithin(json), "");
  TParseBudget::SetDefaultCpuLimit(0);
  EXPECT_EQ(ParseXMLWithin(xml), refusal);
  EXPECT_EQ(ParseJSONWithin(json), refusal);
  TParseBudget::SetDefaultCpuLimit(cParseCpuSeconds);
  try {
    TParseBudget budget(TParseBudget::LimitForText(xml.size()), xml.size());
    budget.SetCpuLimit(0);
    TXMLDocument document("Root");
    TParseBudgetScope scope(budget);
    document.SetValue(xml);
    FAIL() << "no refusal";
  } catch (const EParseBudgetExceeded& E) {
    EXPECT_EQ(E.what(), refusal);
    EXPECT_EQ(E.ErrorCode, 413);
  }
  // Time spent outside the budget's scopes is not the parse's.
  TParseBudget budget(1000);
  budget.SetCpuLimit(1e-3);
  volatile uint64_t spin = 0;
  for (uint64_t i = 0; i < 20000000; ++i) spin = spin + i;
  EXPECT_EQ(budget.CpuSeconds(), 0.0);
  {
    TParseBudgetScope scope(budget);
    for (uint64_t i = 0; i < 20000000; ++i) spin = spin + i;
  }
  const double spent = budget.CpuSeconds();
  EXPECT_GT(spent, 0.0);
  for (uint64_t i = 0; i < 20000000; ++i) spin = spin + i;
  EXPECT_EQ(budget.CpuSeconds(), spent);
}

}  // namespace
}  // namespace quarn
