// The calendar and the date-time editor: calendars read by the template reader and copied
// as a request copies its document, drawn on an HTML canvas; dates read from an embedded
// Firebird store and formatted by the editor.
#include "documents/StdCalendar.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemGlobalization.h"
#include "base/SystemXML.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/RealPart.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

// A calendar 70 000 x 60 000 micrometres: header 8 000, names 6 000, today 6 000; the day
// cells carry a left and right border of 529.
constexpr const char* cCalendarTemplate =
    "<pvx:object pvx:name=\"Cal\">\n"
    "  <c pvx:class=\"Calendar\" pvx:name=\"Month\" Width=\"70000\" Height=\"60000\">\n"
    "    <h pvx:class=\"CalendarHeader\" pvx:name=\"Head\" Width=\"70000\" Height=\"8000\"/>\n"
    "    <n pvx:class=\"CalendarDayNames\" pvx:name=\"Names\" Top=\"8000\" Width=\"70000\" Height=\"6000\"/>\n"
    "    <t pvx:class=\"CalendarDayToday\" pvx:name=\"Today\" Top=\"54000\" Width=\"70000\" Height=\"6000\"/>\n"
    "    <d pvx:class=\"CalendarDayThisMonth\" pvx:name=\"ThisMonth\" BorderStyle=\"bsSingle\" BorderWidth=\"529\">\n"
    "      <BorderSides pvx:type=\"set\"><bsLeft/><bsRight/></BorderSides>\n"
    "    </d>\n"
    "    <o pvx:class=\"CalendarDayOtherMonth\" pvx:name=\"OtherMonth\"/>\n"
    "    <p pvx:class=\"CalendarPrevMonth\" pvx:name=\"Prev\"/>\n"
    "    <x pvx:class=\"CalendarNextMonth\" pvx:name=\"Next\"/>\n"
    "  </c>\n"
    "  <e pvx:class=\"DateTimeEdit\" pvx:name=\"When\" Mode=\"eTimeStamp\" Format=\"dfShort\" Width=\"30000\" "
    "Height=\"6000\" Caption=\"'&lt;b&gt;x'\">\n"
    "    <i pvx:class=\"DateTimeInplaceEdit\" pvx:name=\"WhenEdit\" Width=\"24000\" Height=\"6000\"/>\n"
    "    <j pvx:class=\"DateTimeInplaceButton\" pvx:name=\"WhenButton\" Left=\"24000\" Width=\"6000\" "
    "Height=\"6000\"/>\n"
    "  </e>\n"
    "  <b pvx:class=\"Calendar\" pvx:name=\"Bare\" Width=\"70000\" Height=\"60000\"/>\n"
    "  <s pvx:class=\"PopupCalendar\" pvx:name=\"Small\" Width=\"3000\" Height=\"9000\">\n"
    "    <h pvx:class=\"CalendarHeader\" pvx:name=\"SmallHead\" Height=\"8000\"/>\n"
    "    <n pvx:class=\"CalendarDayNames\" pvx:name=\"SmallNames\" Height=\"6000\"/>\n"
    "  </s>\n"
    "</pvx:object>\n";

// The template as the catalog keeps it, and a copy of it as a request gets it.
class TCalendarDoc {
 public:
  // Parses the template text, clones the result and names the clone "Cal". That name is the prefix
  // of the ids the tests look for, such as "Cal_MonthDay1", so the two must change together.
  TCalendarDoc() {
    TXMLElement root("pvx:object");
    root.SetValue(cCalendarTemplate);
    LoadFromXMLDocument(Template, nullptr, root);
    Copy = Template.CloneDocument();
    Copy->InstanceName = "Cal";
  }
  // Declared before Copy, so the clone is destroyed first: members go in reverse order of
  // declaration.
  TWebDocument Template;
  std::unique_ptr<TWebDocument> Copy;

  // The control's HTML, drawn with its parts.
  std::string Draw(const std::string& AName) {
    // EXPECT is used, not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string. The empty result then lets the caller's own checks go on
    // without a null control.
    TWebControl* c = Copy->ControlByName(AName);
    EXPECT_NE(c, nullptr) << AName;
    if (!c) return {};
    THTMLCanvas canvas(nullptr, Copy.get());
    canvas.OpenDocument();
    c->Draw(canvas);
    return canvas.GetText();
  }
};

// Gives the first capture group of each match, in the order of the text. A pattern therefore needs
// a group even where a test only counts matches; without one each entry would be an empty string.
std::vector<std::string> Matches(const std::string& AText, const std::string& APattern) {
  std::vector<std::string> found;
  const std::regex re(APattern);
  for (auto it = std::sregex_iterator(AText.begin(), AText.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1].str());
  return found;
}

// Checks the sizes CalcSize computes, then that the HTML uses the same sizes, so a failure shows
// whether the arithmetic or the drawing moved.
TEST(StdCalendar, FortyTwoDayCellsSizedByTheParts) {
  TCalendarDoc doc;
  auto* cal = dynamic_cast<Calendar*>(doc.Copy->ControlByName("Month"));
  ASSERT_NE(cal, nullptr);
  const TCalendarCellSize s = cal->CalcSize();
  // Each of the seven columns gets 10 000; the left and right borders of 529 come off it, leaving
  // 8 942.
  EXPECT_EQ(s.DayWidth, 70000 / 7 - 2 * 529);
  // 60 000 less header, names and today row leaves 40 000; integer division by six rows gives 6
  // 666, with 4 left over below the last row.
  EXPECT_EQ(s.DayHeight, (60000 - 8000 - 6000 - 6000) / 6);
  EXPECT_EQ(s.Top, 8000 + 6000);

  const std::string html = doc.Draw("Month");
  std::vector<std::string> expected;
  // The whole list is compared, not just its length, so a missing, doubled or misplaced day number
  // fails too.
  for (int i = 1; i <= 42; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(Matches(html, "id=\"Cal_MonthDay([0-9]+)\""), expected) << html;
  EXPECT_EQ(Matches(html, "id=\"Cal_Month(Days)\"").size(), 1u);
  // Six rows, one below the other, each as high as a day.
  std::vector<std::string> tops;
  // Row tops run 14 000, 20 666 and so on to 47 330. Each is converted to pixels from its full
  // offset, so rounding does not add up from row to row.
  for (int w = 0; w < 6; ++w) tops.push_back(GetCoordStr(s.Top + w * s.DayHeight));
  EXPECT_EQ(Matches(html, "<div style=\"position:absolute;left:0px;top:([0-9]+px);width:100%;height:" +
                              GetCoordStr(s.DayHeight) + "\">"),
            tops);
  // The padding of 4px is drawn on top of the CSS height, so the height written is 4 less than the
  // row's in pixels. The string also serves as a regular expression below, which works because it
  // holds no special characters.
  const std::string cell = "style=\"float:left;padding-top:4px;vertical-align:middle;width:" + GetCoordStr(s.DayWidth) +
                           ";height:" + ToPx(GetCoordIntInPixel(s.DayHeight) - 4) + "\"></div>";
  EXPECT_EQ(Matches(html, "(" + cell + ")").size(), 42u) << cell;

  // The header: month and year boxes, the year from half the header's width.
  EXPECT_NE(html.find("<div  id=\"Cal_HeadMonth\"  style=\"position:absolute;width:50%;height:100%;text-align:right;"
                      "vertical-align:middle;padding-top:4px;padding-right:4px;\"></div>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<div  id=\"Cal_HeadYear\"  style=\"position:absolute;width:50%;height:100%;text-align:left;"
                      "vertical-align:middle;padding-top:4px;padding-left:4px;left:" +
                      GetCoordStr(35000) + "\"></div>"),
            std::string::npos);
  // No locale: single letters from Sunday, and "Today".
  EXPECT_EQ(Matches(html, "vertical-align:middle\">([^<]*)</div>"),
            (std::vector<std::string>{"S", "M", "T", "W", "T", "F", "S", "Today"}));
  // The names have no border to take off, so each gets the full 10 000. That equals a day cell
  // with its borders, 8 942 + 2 * 529, and keeps names and days in line.
  EXPECT_EQ(Matches(html, "float:left;padding-top:4px;width:([0-9]+px);height:100%").size(), 7u);
  EXPECT_EQ(Matches(html, "float:left;padding-top:4px;width:([0-9]+px);height:100%")[0], GetCoordStr(10000));
}

// In "Bare" no part takes height: 60 000 / 6 gives 10 000 and the days start at 0. In "Small" the
// width is 3 000 / 7 = 428, and the parts need 14 000 of a height of 9 000, so the day height
// stops at 0 instead of going to -5 000.
TEST(StdCalendar, CellSizesWithoutPartsAndTooSmall) {
  TCalendarDoc doc;
  struct TCase {
    const char* Name;
    int32_t Width, Height, Top;
  } cases[] = {
      {"Bare", 10000, 10000, 0},  // the whole height in six rows
      {"Small", 428, 0, 14000},   // parts taller than the calendar: no negative sizes
  };
  for (const TCase& c : cases) {
    // "Small" is a PopupCalendar in the template, so this cast also requires that class to derive
    // from Calendar.
    auto* cal = dynamic_cast<Calendar*>(doc.Copy->ControlByName(c.Name));
    ASSERT_NE(cal, nullptr) << c.Name;
    const TCalendarCellSize s = cal->CalcSize();
    EXPECT_EQ(s.DayWidth, c.Width) << c.Name;
    EXPECT_EQ(s.DayHeight, c.Height) << c.Name;
    EXPECT_EQ(s.Top, c.Top) << c.Name;
  }
  const std::string small = doc.Draw("Small");
  // A height of 0 less the 4px of padding must also stop at 0; all 42 cells are still written.
  EXPECT_EQ(Matches(small, "(;height:0px\"></div>)").size(), 42u) << small;
  // Looks for a minus sign right after a colon, which is how a negative size or position would
  // appear in a style.
  EXPECT_TRUE(Matches(small, "(:-[0-9])").empty()) << small;
}

TEST(StdCalendar, DayNamesFollowTheLocale) {
  TCalendarDoc doc;
  TLocaleInfo locale;
  // The document keeps a pointer to this object, so the changes made by the setters in the loop
  // show at the next draw without a new document.
  doc.Copy->Locale = &locale;
  // Names are listed from Sunday as number 0, and column i asks for number FirstDay + i. With a
  // first day of 9 the columns ask for 9 to 15: 9 wraps to 2, "Tu", and 13 to 6, "Sa", while 14
  // and 15 stay out of range and are blank. With -3 the first three columns are negative and
  // blank, and the fourth is 0, "Su".
  struct TCase {
    const char* Names;
    int FirstDay;
    const char* Today;
    std::vector<std::string> Expected;
  } cases[] = {
      {"Su, Mo, Tu, We, Th, Fr, Sa", 1, "Heute",
       {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su", "Heute"}},
      {"Su, Mo, Tu, We, Th, Fr, Sa", 0, "Today", {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa", "Today"}},
      {"Su, Mo, Tu, We, Th, Fr, Sa", 6, "T", {"Sa", "Su", "Mo", "Tu", "We", "Th", "Fr", "T"}},
      // Names and caption from the locale are text, never markup.
      {"<img src=x onerror=alert(1)>, M, T, W, T, F, S", 0, "<b>now</b>",
       {"&lt;img src=x onerror=alert(1)&gt;", "M", "T", "W", "T", "F", "S", "&lt;b&gt;now&lt;/b&gt;"}},
      // Fewer than seven names: no names, the page still comes.
      {"A, B, C", 1, "Today", {"", "", "", "", "", "", "", "Today"}},
      // A first day outside the week: numbers wrap once, what stays outside has no name.
      {"Su, Mo, Tu, We, Th, Fr, Sa", 9, "Today", {"Tu", "We", "Th", "Fr", "Sa", "", "", "Today"}},
      {"Su, Mo, Tu, We, Th, Fr, Sa", -3, "Today", {"", "", "", "Su", "Mo", "Tu", "We", "Today"}},
  };
  for (const TCase& c : cases) {
    locale.DateTimeLocale().SetAbbreviatedDayNames(c.Names);
    locale.DateTimeLocale().SetFirstDayOfTheWeek(c.FirstDay);
    locale.DateTimeLocale().SetTodayName(c.Today);
    const std::string html = doc.Draw("Month");
    // The pattern wants the style to end at vertical-align:middle, as it does for the names and
    // the today caption. Day cells and header boxes have more style after it, so exactly eight
    // texts are expected.
    EXPECT_EQ(Matches(html, "vertical-align:middle\">([^<]*)</div>"), c.Expected) << c.Names << " " << c.FirstDay;
    // Searches the whole page for a raw tag, also in places the pattern above does not reach.
    EXPECT_EQ(html.find("<img"), std::string::npos);
  }
}

// Checks that the template's attributes reach the editor of the cloned document and that both of
// its parts can be found by type.
TEST(StdCalendar, EditorFromTheTemplate) {
  TCalendarDoc doc;
  auto* edit = dynamic_cast<DateTimeEdit*>(doc.Copy->ControlByName("When"));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->GetMode(), eTimeStamp);
  EXPECT_EQ(edit->fFormat, "dfShort");
  ASSERT_NE(edit->GetPart<DateTimeInplaceEdit>(), nullptr);
  ASSERT_NE(edit->GetPart<DateTimeInplaceButton>(), nullptr);
  // Unbound, the part shows the editor's caption, as text.
  const std::string html = doc.Draw("When");
  // The id is made of the document's instance name, the part's name "WhenEdit" and the suffix
  // "Edit".
  EXPECT_NE(html.find("id=\"Cal_WhenEditEdit\""), std::string::npos) << html;
  // XML decoding turns the template's caption into '<b>x' with its quotes. The quotes mark a
  // literal and are dropped, and the rest is escaped again for the attribute.
  EXPECT_NE(html.find("value=\"&lt;b&gt;x\""), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

// Without a document there is no locale, so the single letters apply. A number from 7 to 13 has 7
// taken off once: 8 becomes 1, "M". 14 would still be 7 and gives an empty name, as does -1.
TEST(StdCalendar, WeekDayNumbersWrapOnce) {
  CalendarDayNames names;
  struct TCase {
    int32_t Day;
    const char* Name;
  } cases[] = {{0, "S"}, {1, "M"}, {6, "S"}, {7, "S"}, {8, "M"}, {13, "S"}, {14, ""}, {-1, ""}};
  for (const TCase& c : cases) EXPECT_EQ(names.GetWeekDayStr(c.Day), c.Name) << c.Day;
}

// Without script nothing needs to look up a cell by id, so the page carries no id at all.
TEST(StdCalendar, NoScriptPageWritesNoIds) {
  TCalendarDoc doc;
  doc.Copy->NoJavaScript = true;
  const std::string html = doc.Draw("Month");
  EXPECT_EQ(html.find("id="), std::string::npos);
  // The cells themselves must remain: the pattern allows only blanks between the tag name and the
  // style, where an id would stand.
  EXPECT_EQ(Matches(html, "(<div  style=\"float:left;padding-top:4px;vertical-align:middle)").size(), 42u);
}

// A known name is matched as a whole and without regard to case, so "dfShortMMDDYYYY" is not taken
// for "dfShort". Other text, the empty string included, comes back unchanged as a custom pattern.
TEST(StdCalendar, NamedFormats) {
  struct TCase {
    const char* Format;
    const char* Letters;
  } cases[] = {{"dfLong", "D"},       {"dfMedium", "G"}, {"dfShort", "d"},  {"DFSHORT", "d"}, {"dfshort", "d"},
               {"dfShortMMDDYYYY", "g"}, {"yyyy-MM-dd", "yyyy-MM-dd"}, {"", ""}};
  for (const TCase& c : cases) EXPECT_EQ(DateTimeFormatOfName(c.Format), c.Letters) << c.Format;
  // A new editor starts as a plain date in medium format, which is what a template gets when it
  // sets neither attribute.
  DateTimeEdit edit;
  EXPECT_EQ(edit.fFormat, "dfMedium");
  EXPECT_EQ(edit.GetMode(), eDate);
}

// Dates from the store, formatted by the editor in the document's locale.
class StdCalendarStore : public ::testing::Test {
 protected:
  // Runs once for the whole suite. An exception is kept as text in Error() and reported by SetUp,
  // so each test names the cause instead of failing on a missing connection.
  static void SetUpTestSuite() {
    try {
      // Comes before the store is made, because the Firebird engine finds its files through the
      // FIREBIRD environment variable.
      if (!test_support::UseBuildFirebirdRoot()) {
        Error() = "cannot point FIREBIRD at the build's root";
        return;
      }
      const std::string root =
          test_support::ProgramTempDir("quarn-cal-");
      // The last argument of 0 leaves a value that is already set in the environment untouched.
      setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 0);
      Connector() = test_support::NewEmbeddedStore(root, "cal.fdb");
      Connection() = Connector()->CreateConnection();
      Connection()->SetConnected(true);
      // The cast is unchecked; it rests on the connection coming from the TIBOServiceConnector
      // made just above.
      auto* ibo = static_cast<TIBOServiceConnection*>(Connection().get());
      ibo->ExecuteImmediate("CREATE TABLE DATES (ID INTEGER NOT NULL PRIMARY KEY, D DATE, TS TIMESTAMP)");
      // The timestamp is midnight on purpose for the check: the time must still be written, as
      // "12:00:00 AM". Row 2 holds nulls, which must format as empty text.
      ibo->ExecuteImmediate("INSERT INTO DATES (ID, D, TS) VALUES (1, '2026-12-13', '2026-12-13 00:00:00')");
      ibo->ExecuteImmediate("INSERT INTO DATES (ID, D, TS) VALUES (2, NULL, NULL)");
    } catch (const std::exception& e) {
      Error() = e.what();
    }
  }
  void SetUp() override { QUARN_REQUIRE_REAL_PART(Error().empty()) << Error(); }
  // Function-local statics are built at first use and shared by the suite's static setup and its
  // tests.
  static std::string& Error() {
    static std::string e;
    return e;
  }
  static std::shared_ptr<TIBOServiceConnector>& Connector() {
    static std::shared_ptr<TIBOServiceConnector> c;
    return c;
  }
  // First used after Connector(), so it is built later and destroyed earlier at exit: the
  // connection goes before its connector.
  static std::unique_ptr<TDatabaseServiceConnection>& Connection() {
    static std::unique_ptr<TDatabaseServiceConnection> c;
    return c;
  }
};

// Each case binds the editor to one field and checks the same text in three places: the editor's
// own value, its edit part's value and the drawn HTML.
TEST_F(StdCalendarStore, EditorFormatsItsFieldAndThePartShowsIt) {
  TWebDocument doc;
  doc.InstanceName = "F";
  TLocaleInfo locale;
  doc.Locale = &locale;
  auto* edit = new DateTimeEdit(&doc, "When");
  // The editor is passed as parent, which makes the part its child and the editor the source of
  // the part's value.
  auto* part = new DateTimeInplaceEdit(edit, "WhenEdit");
  new DateTimeInplaceButton(edit, "WhenButton");
  ASSERT_EQ(edit->ChildObjects.Count(), 2);

  struct TCase {
    int Id;
    const char* Column;
    const char* Format;
    TDateTimeEditMode Mode;
    const char* Expected;
  } cases[] = {
      {1, "D", "dfShort", TDateTimeEditMode::eDate, "Dec 13, 2026"},
      {1, "D", "DfShort", TDateTimeEditMode::eDate, "Dec 13, 2026"},
      {1, "D", "dfLong", TDateTimeEditMode::eDate, "Sunday, December 13, 2026"},
      {1, "D", "dfShortMMDDYYYY", TDateTimeEditMode::eDate, "12/13/2026"},
      {1, "D", "yyyy-MM-dd", TDateTimeEditMode::eDate, "2026-12-13"},
      {1, "TS", "dfShort", TDateTimeEditMode::eTimeStamp, "Dec 13, 2026 12:00:00 AM"},
      {2, "D", "dfShort", TDateTimeEditMode::eDate, ""},
  };
  for (const TCase& c : cases) {
    auto rs = Connection()->CreateDBRecordset("SELECT * FROM DATES WHERE ID = " + std::to_string(c.Id), "", nullptr,
                                              false);
    rs->Open();
    edit->DBField = rs->FindField(c.Column);
    ASSERT_NE(edit->DBField, nullptr);
    edit->IsVariant = true;
    edit->fFormat = c.Format;
    edit->fMode = c.Mode;
    EXPECT_EQ(edit->GetProperty_DBValue(), c.Expected) << c.Format;
    // The edit part shows its editor's value.
    EXPECT_EQ(part->GetProperty_Value(), c.Expected) << c.Format;
    THTMLCanvas canvas(nullptr, &doc);
    canvas.OpenDocument();
    edit->Draw(canvas);
    // For the null row this looks for value="", so the attribute has to be written even when there
    // is nothing to show.
    EXPECT_NE(canvas.GetText().find("value=\"" + std::string(c.Expected) + "\""), std::string::npos)
        << canvas.GetText();
    // The field comes from rs, which goes out of scope at the end of this pass; the editor must
    // not keep pointing at it.
    edit->DBField = nullptr;
  }
}

}  // namespace
}  // namespace quarn
