// Templates into control trees: value cleaning, the factory with its legacy names, the
// reader's property forms (attributes, dotted paths, sets, lists), child controls (unknown,
// custom, design-time only), skipped values logged, the catalog's template hook, and
// objects and locales read from streams (also by the catalog at start-up).
#include "documents/WebTemplates.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/BaseRegistration.h"
#include "base/CommonUtils.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemGlobalization.h"
#include "documents/DocumentsStart.h"
#include "server/ResourcePackage.h"
#include "server/SystemCatalog.h"
#include "tests/support/LibraryRegistrations.h"
#include "tests/support/LogCapture.h"

namespace quarn {
namespace {

// The template reader's own registrations, without the control library's classes: the fakes
// below stand in for them.
::testing::Environment* const gLibraries = test_support::RegisterLibrariesEnvironment(
    {&RegisterBaseClasses, &RegisterWebDocumentUtilities, &RegisterTemplateTypes});

// Control classes of the tests, named as the control library names its classes. They live in
// this file's unnamed namespace: the control library's own classes of these names are others.
class Button : public TWebControl {
  QUARN_CLASS(Button, TWebControl)
};
// Found in the tests under "TWebEdit", "edit" and "Memo". None of these is "TextEdit" or
// "TWebTextEdit", so the matches depend on the legacy name map.
class TextEdit : public TWebControl {
  QUARN_CLASS(TextEdit, TWebControl)
};
class Container : public TWebControl {
  QUARN_CLASS(Container, TWebControl)
};
// Takes the place of a template class the factory does not know when the element carries
// IsCustomControl="1", as "Gadget" does in the template below.
class CustomControl : public TWebControl {
  QUARN_CLASS(CustomControl, TWebControl)
};
QUARN_DEFINE_CLASS(Button, TWebControl)
QUARN_DEFINE_CLASS(TextEdit, TWebControl)
QUARN_DEFINE_CLASS(Container, TWebControl)
QUARN_DEFINE_CLASS(CustomControl, TWebControl)

void RegisterTestControls() {
  // The static initialiser runs the registrations once per process. The factory appends without
  // looking for duplicates, so a second run would raise Count(). Tests that need the classes call
  // this first and so can run alone or in any order.
  static const bool done = [] {
    WebControlFactory().RegisterWebControl(Button::StaticClassInfo(), WebControlCategory(ccForm));
    WebControlFactory().RegisterWebControl(TextEdit::StaticClassInfo(), WebControlCategory(ccForm));
    // The category is a bit set: ccForm is bit 0 and ccReport bit 1, so the two together give 1 |
    // 2 = 3.
    WebControlFactory().RegisterWebControl(Container::StaticClassInfo(),
                                           WebControlCategory(ccForm) | WebControlCategory(ccReport));
    WebControlFactory().RegisterWebControl(CustomControl::StaticClassInfo(), WebControlCategory(ccForm));
    return true;
  }();
  (void)done;
}

TEST(TemplateValues, AreCleanedBeforeUse) {
  // A suffix is dropped only when what stands before it is a number: "1E+5D" gives "1E+5", while
  // "s", "1x5s" and "12a" stay whole. A lone "'" is its own first and last character, so nothing
  // is left of it.
  struct TCase {
    const char* In;
    const char* Out;
  } cases[] = {
      {"10s", "10"}, {"1.5d", "1.5"}, {"5s", "5"},     {"-3C", "-3"},   {"1E+5D", "1E+5"}, {"'abc'", "abc"},
      {"'", ""},     {"\"x\"", "x"},  {"{ab}", "ab"},  {"abc", "abc"},  {"12a", "12a"},   {"s", "s"},
      {"1x5s", "1x5s"}, {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(TReader::GetPropValue(c.In), c.Out) << c.In;
}

TEST(WebControlFactory, FindsClassesByNameAndLegacyName) {
  RegisterTestControls();
  // "TWebButton" matches as "TWeb" plus the class name, and "button" because case is ignored.
  // "edit", "Memo" and the two panel names share no such form with their classes and are found
  // through the legacy map.
  struct TCase {
    const char* Name;
    const char* Class;  // "" when none
  } cases[] = {
      {"Button", "Button"}, {"TWebButton", "Button"}, {"button", "Button"}, {"TWebEdit", "TextEdit"},
      {"edit", "TextEdit"}, {"Memo", "TextEdit"},     {"TWebPanel", "Container"}, {"Panel", "Container"},
      {"NoSuchControl", ""},
  };
  for (const TCase& c : cases) {
    std::unique_ptr<TWebControl> made = WebControlFactory().CreateWebControl(c.Name);
    if (*c.Class == 0) {
      EXPECT_EQ(made, nullptr) << c.Name;
    } else {
      // A fatal check, because the next line dereferences the control.
      ASSERT_NE(made, nullptr) << c.Name;
      EXPECT_EQ(made->ClassName(), c.Class) << c.Name;
    }
  }
  try {
    // Valid indexes run from 0 to Count() - 1, so Count() is the first bad one. The expected
    // message is built from Count() too, and stays right when further classes are registered.
    WebControlFactory().Items(WebControlFactory().Count());
    ADD_FAILURE() << "no error for a bad index";
  } catch (const EListError& E) {
    EXPECT_EQ(std::string(E.what()), "Index error: _TWebControlInfoList.GetItems(" +
                                         std::to_string(WebControlFactory().Count()) + ")");
  }
}

// Besides plain values the template holds the awkward ones: a number with a suffix (Top), a set
// member that does not exist (bsNowhere), text for a number (Height of Panel1), an unknown class
// with a child (c5), the same class marked as custom (c7), a design-time control with a child
// (c8), and a Hint that counts as binary because it begins with "{" and has no "pvx:type".
constexpr const char* cTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<pvx:object pvx:name=\"OrdersForm\" Width=\"20000\" Caption=\"'Orders'\">\n"
    "  <c1 pvx:class=\"Button\" pvx:name=\"Button1\" Left=\"2540\" Top=\"1270s\" Caption=\"'OK'\">\n"
    "    <Font.Name>Arial</Font.Name>\n"
    "    <BorderSides pvx:type=\"SET\"><bsLeft/><bsTop/><bsNowhere/></BorderSides>\n"
    "    <Properties pvx:type=\"list\"><i>'Style'</i><i>Big</i></Properties>\n"
    "  </c1>\n"
    "  <c2 pvx:class=\"TWebPanel\" pvx:name=\"Panel1\" Height=\"'abc'\" Width=\"500\">\n"
    "    <c3 pvx:class=\"TWebEdit\" pvx:name=\"Total\" DataField=\"=Sum(Total)\"/>\n"
    "    <c4 pvx:class=\"Memo\" pvx:name=\"Note\" DataField=\"Note\"/>\n"
    "  </c2>\n"
    "  <c5 pvx:class=\"Gadget\" pvx:name=\"Lost\"><c6 pvx:class=\"Button\" pvx:name=\"LostChild\"/></c5>\n"
    "  <c7 pvx:class=\"Gadget\" pvx:name=\"Custom\" IsCustomControl=\"1\"/>\n"
    "  <c8 pvx:class=\"Button\" pvx:name=\"DesignOnly\" DesignTimeOnly=\"True\">\n"
    "    <c9 pvx:class=\"Button\" pvx:name=\"DesignChild\"/>\n"
    "  </c8>\n"
    "  <Hint>{0A0B}</Hint>\n"
    "</pvx:object>\n";

// One load is checked from the root down: the document's own properties, then its children in
// template order, then the children of the panel. The document has no name and no document data is
// passed, so the object type comes from the root's "pvx:name".
TEST(ControlReader, BuildsTheTreeFromATemplate) {
  RegisterTestControls();
  // Must exist before the load, since the warning about Height is written while the template is
  // read.
  test_support::TLogCapture log;
  TWebDocument doc;
  TXMLElement root("pvx:object");
  root.SetValue(TemplateBody(cTemplate));
  LoadFromXMLDocument(doc, nullptr, root);

  EXPECT_EQ(doc.ObjectType, "OrdersForm");
  EXPECT_EQ(doc.fWidth, 20000);
  EXPECT_EQ(doc.fCaption, "Orders");
  EXPECT_EQ(doc.fHint, "") << "a binary value is skipped";
  std::vector<std::string> names;
  for (TWebControl* c : doc.ChildObjects) names.push_back(c->Name);
  // Lost and DesignOnly are absent, and their children LostChild and DesignChild are not moved up
  // to the document in their place.
  EXPECT_EQ(names, (std::vector<std::string>{"Button1", "Panel1", "Custom"}));
  // Stops the test here when the count is wrong, so that the indexing below cannot run past the
  // list.
  ASSERT_EQ(doc.ChildObjects.Count(), 3);

  TWebControl& button = *doc.ChildObjects[0];
  EXPECT_EQ(button.ClassName(), "Button");
  EXPECT_EQ(button.ObjectType, "Button");
  EXPECT_EQ(button.fLeft, 2540);
  EXPECT_EQ(button.fTop, 1270);
  EXPECT_EQ(button.fCaption, "OK");
  ASSERT_NE(button.fFont, nullptr);
  EXPECT_EQ(button.fFont->fName, "Arial");
  // The set becomes one bit per member, and the unknown bsNowhere adds none without spoiling the
  // two known ones.
  EXPECT_EQ(button.fBorderSides, (1 << bsLeft) | (1 << bsTop));
  ASSERT_EQ(button.FProperties.Count(), 2);
  // List items are cleaned like attribute values: 'Style' arrives without its quotes.
  EXPECT_EQ(button.FProperties[0], "Style");
  EXPECT_EQ(button.Parent, &doc);
  EXPECT_EQ(button.WebDocument, &doc);

  TWebControl& panel = *doc.ChildObjects[1];
  EXPECT_EQ(panel.ClassName(), "Container");
  // ObjectType keeps the class name as the template writes it, while ClassName() is that of the
  // class the factory found.
  EXPECT_EQ(panel.ObjectType, "TWebPanel");
  // "'abc'" is no height: skipped and logged; the next attribute is still read.
  EXPECT_EQ(panel.fHeight, 0);
  EXPECT_EQ(panel.fWidth, 500);
  // Cleaning turns "'abc'" into "abc", which is still no number. The log line names the template
  // by the root's "pvx:name", and the count of 1 shows that the fault is reported once.
  EXPECT_EQ(log.Recorder->Count(llWarn, "Template 'OrdersForm', control 'Panel1', property 'Height'"), 1);
  ASSERT_EQ(panel.ChildObjects.Count(), 2);
  TWebControl& total = *panel.ChildObjects[0];
  EXPECT_EQ(total.ClassName(), "TextEdit");
  EXPECT_TRUE(total.IsVariant);
  // The leading "=" makes the DataField an expression. The call to Sum in it does not make the
  // control an aggregate; that flag follows the form's AggregateCtrls, and there is no form data
  // here.
  EXPECT_TRUE(total.IsExpression);
  EXPECT_FALSE(total.IsAggregate);
  TWebControl& note = *panel.ChildObjects[1];
  EXPECT_TRUE(note.IsVariant);
  EXPECT_FALSE(note.IsExpression);

  TWebControl& custom = *doc.ChildObjects[2];
  EXPECT_EQ(custom.ClassName(), "CustomControl");
  EXPECT_EQ(custom.ObjectType, "Gadget");
}

// The cut ends right after "?>", so a line break behind the declaration stays in the text. Without
// a declaration the first line is kept whole, even when it holds the entire root element.
TEST(DocumentTemplates, OnlyTheDeclarationIsTakenOffTheFront) {
  EXPECT_EQ(TemplateBody("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a/>"), "\n<a/>");
  EXPECT_EQ(TemplateBody("<a x=\"1\"/>\n<!-- second line -->"), "<a x=\"1\"/>\n<!-- second line -->");
  EXPECT_EQ(TemplateBody("<?xml version=\"1.0\"?><a/>"), "<a/>");
}

TEST(DocumentTemplates, TheCatalogHookBuildsOrRefusesTemplates) {
  RegisterTestControls();
  // Fills the hook that catalog.LoadDocumentTemplate calls below, so it has to come before the
  // first load.
  InstallDocumentTemplateService();
  TCatalog& catalog = Catalog();
  TFormData* form = catalog.AddForm("Orders");
  // The resource is found by this name, so it must equal the name under which the resource is
  // added to ResourceList.
  form->TemplateName = "Orders.xml";
  // The root element below has no "pvx:name"; the document's object type can come only from here.
  form->XMLObjectType = "OrdersForm";
  // The entry is the control's name, "=" and the function. The control named Total is matched by
  // the part before "=" and gets IsAggregate.
  form->AggregateCtrls.Add("Total=Sum");
  // A template whose first line is already an element (nothing may be dropped).
  auto good = std::make_unique<TResourceData>(
      "Orders.xml", ".xml", "<pvx:object><c pvx:class=\"TWebEdit\" pvx:name=\"Total\" DataField=\"Total\"/></pvx:object>",
      0.0);
  // ResourceList gets a plain pointer and ResourceDataList the ownership. The order matters: after
  // the move `good` is null and could no longer give its name or address. The object itself does
  // not move, so the stored pointer stays valid.
  catalog.ResourceList.AddValue(good->Name, good.get());
  catalog.ResourceDataList.push_back(std::move(good));
  catalog.LoadDocumentTemplate(*form);
  // The cast gives nullptr both for a missing template and for an object that is no TWebDocument,
  // so the one check below covers both.
  auto* doc = dynamic_cast<TWebDocument*>(form->Template.get());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->Name, "Orders");
  EXPECT_EQ(doc->ObjectType, "OrdersForm");
  ASSERT_EQ(doc->ChildObjects.Count(), 1);
  EXPECT_TRUE(doc->ChildObjects[0]->IsAggregate);

  TFormData* broken = catalog.AddForm("Broken");
  broken->TemplateName = "Broken.xml";
  // The inner element is never closed, which makes the text not well-formed. The form must then
  // end up with no template at all rather than one holding the Button read so far.
  auto bad = std::make_unique<TResourceData>("Broken.xml", ".xml", "<pvx:object><c pvx:class=\"Button\"></pvx:object>", 0.0);
  catalog.ResourceList.AddValue(bad->Name, bad.get());
  catalog.ResourceDataList.push_back(std::move(bad));
  test_support::TLogCapture log;
  catalog.LoadDocumentTemplate(*broken);
  EXPECT_EQ(broken->Template, nullptr);
  EXPECT_EQ(log.Recorder->Count(llError, "Template 'Broken.xml' of document 'Broken' is not well-formed"), 1);
}

// A German locale: attributes on the root, a property element, dotted names for both parts.
constexpr const char* cGermanLocale =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<pvx:object Name=\"de_DE\" Language=\"de\"\n"
    "  DateTimeLocale.DayNames=\"Sonntag,Montag,Dienstag,Mittwoch,Donnerstag,Freitag,Samstag\"\n"
    "  DateTimeLocale.FirstDayOfTheWeek=\"2\" NumericLocale.DecimalSeparator=\",\"\n"
    "  NumericLocale.GroupingSeparator=\".\">\n"
    "  <DateTimeLocale.DateFormats>dddd d. MMMM yyyy,d. MMMM yyyy,dd.MM.yyyy,dd.MM.yy</DateTimeLocale.DateFormats>\n"
    "</pvx:object>\n";

// The text starts with a byte-order mark and a declaration, so this also covers their removal on
// the way into the locale.
TEST(StreamObjects, ALocaleIsReadIntoItsParts) {
  TLocaleInfo locale;
  // Taken before the load, to compare with afterwards: the resource gives no PerMill.
  const std::string perMill = locale.NumericLocale().PerMill();
  ASSERT_TRUE(LoadLocaleResource(locale, cGermanLocale, "de_DE.xml"));
  locale.Loaded();
  EXPECT_EQ(locale.Name(), "de_DE");
  EXPECT_EQ(locale.Language(), "de");
  // Day names count from 0 in the order of the list: 0 is Sonntag, 1 is Montag.
  EXPECT_EQ(locale.DateTimeLocale().DayName(1), "Montag");
  EXPECT_EQ(locale.DateTimeLocale().FirstDayOfTheWeek(), 2);
  EXPECT_EQ(locale.DateTimeLocale().LongDateFormat(), "dddd d. MMMM yyyy");
  // DateFormats is one comma-separated list told apart by position: its first entry is the long
  // date format and its third the short one.
  EXPECT_EQ(locale.DateTimeLocale().ShortDateFormat(), "dd.MM.yyyy");
  EXPECT_EQ(locale.NumericLocale().DecimalSeparator(), ",");
  EXPECT_EQ(locale.NumericLocale().GroupingSeparator(), ".");
  // In the pattern "," and "." are fixed placeholders for grouping and decimals; the output takes
  // the locale's own signs, so 1234.5 becomes 1.234,50.
  EXPECT_EQ(locale.NumericLocale().ToString("#,##0.00", "", 1234.5), "1.234,50");
  // What the resource leaves out keeps the locale's value.
  EXPECT_EQ(locale.NumericLocale().PerMill(), perMill);
  EXPECT_EQ(locale.DateTimeLocale().MonthName(0), "January");
}

// Every part a resource gives reaches the locale, the two that a numeric locale's copy leaves
// alone (the currency code and the general format) too; a locale loaded over another takes the
// second resource's values where it gives them and keeps the first's elsewhere.
TEST(StreamObjects, EveryPartOfALocaleResourceIsTaken) {
  TLocaleInfo locale;
  ASSERT_TRUE(LoadLocaleResource(locale, cGermanLocale, "de_DE.xml"));
  // Loads into the same object without a reset, so whatever this text does not give must still
  // hold the German value.
  ASSERT_TRUE(LoadLocaleResource(locale,
                                 "<pvx:object Name=\"de_CH\" NumericLocale.CurrencyCode=\"CHF\" "
                                 "NumericLocale.GeneralFormat=\"#,##0.###\" NumericLocale.GroupingSeparator=\"\xE2\x80\x99\" "
                                 "DateTimeLocale.TodayName=\"Heute\" DateTimeLocale.AMPMDesignators=\"vorm.,nachm.\"/>",
                                 "de_CH.xml"));
  locale.Loaded();
  EXPECT_EQ(locale.Name(), "de_CH");
  EXPECT_EQ(locale.Language(), "de");
  const TNumericLocale& num = locale.NumericLocale();
  EXPECT_EQ(num.CurrencyCode(), "CHF");
  EXPECT_EQ(num.GeneralFormat(), "#,##0.###");
  // The format name "G" resolves to the locale's general format, so the new value must be visible
  // by this way too.
  EXPECT_EQ(num.GetNumericFormat("G"), "#,##0.###");
  EXPECT_EQ(num.GroupingSeparator(), "\xE2\x80\x99");
  EXPECT_EQ(num.DecimalSeparator(), ",");
  // The literal is split because a hex escape takes in all hex digits that follow: unsplit, "\x99"
  // would swallow the digits 234.
  EXPECT_EQ(num.ToString("#,##0.00", "", 1234.5), "1\xE2\x80\x99" "234,50");
  const TDateTimeLocale& dt = locale.DateTimeLocale();
  EXPECT_EQ(dt.TodayName(), "Heute");
  // AMPMDesignators is a comma-separated pair, the morning sign first.
  EXPECT_EQ(dt.AMDesignator(), "vorm.");
  EXPECT_EQ(dt.PMDesignator(), "nachm.");
  EXPECT_EQ(dt.DayName(1), "Montag");
  EXPECT_EQ(dt.FirstDayOfTheWeek(), 2);
  EXPECT_EQ(dt.ShortDateFormat(), "dd.MM.yyyy");
}

// Covers two levels of fault. Text that is cut off, empty or has the wrong root makes the whole
// load fail and changes nothing; a single bad value costs just that value, and the load still
// succeeds.
TEST(StreamObjects, FaultyTextLeavesTheLocaleAlone) {
  struct TCase {
    const char* Text;
    const char* Logged;
  } cases[] = {
      {"<pvx:object Name=\"xx\" Language=\"xx\"", "Locale resource 'bad.xml' cannot be read"},
      {"<locale Name=\"xx\" Language=\"xx\"/>", "not \"pvx:object\""},
      {"", "Locale resource 'bad.xml' cannot be read"},
  };
  for (const TCase& c : cases) {
    // Log and locale are made anew for each case, so the count of 1 and the unchanged values
    // belong to that case alone.
    test_support::TLogCapture log;
    TLocaleInfo locale;
    // Gives the locale a value of its own, so that a locale left alone can be told from one that
    // was emptied.
    locale.SetLanguage("en");
    EXPECT_FALSE(LoadLocaleResource(locale, c.Text, "bad.xml")) << c.Text;
    EXPECT_EQ(locale.Language(), "en") << c.Text;
    EXPECT_EQ(locale.Name(), "") << c.Text;
    EXPECT_EQ(log.Recorder->Count(llError, c.Logged), 1) << c.Text;
  }
  // A value its property cannot take is skipped and logged; the rest is read.
  test_support::TLogCapture log;
  TLocaleInfo locale;
  ASSERT_TRUE(LoadLocaleResource(
      locale, "<pvx:object Language=\"fr\" DateTimeLocale.FirstDayOfTheWeek=\"Monday\"/>", "fr_FR.xml"));
  EXPECT_EQ(locale.Language(), "fr");
  // "Monday" is no number, so the property keeps the 1 it had before the load.
  EXPECT_EQ(locale.DateTimeLocale().FirstDayOfTheWeek(), 1);
  EXPECT_EQ(log.Recorder->Count(llWarn, "Template 'fr_FR.xml'"), 1);
}

TEST(StreamObjects, AStreamIsReadToItsEnd) {
  TFont font;
  TMemoryStream fontStream;
  fontStream.WriteString("<pvx:object Name=\"Liberation Sans\" Height=\"12\"><Style pvx:type=\"set\"><fsBold/></Style></pvx:object>");
  // Reading starts at the stream's position, which is at the end after writing. Without the rewind
  // the reader would get empty text and raise EXMLParseError.
  fontStream.SetPosition(0);
  LoadInstanceFromStream(font, fontStream, "font.xml");
  EXPECT_EQ(font.fName, "Liberation Sans");
  EXPECT_EQ(font.fHeight, 12);
  // fsBold is the first member of the style set, bit 0, so the set has the value 1.
  EXPECT_EQ(font.fStyle, 1);
}

// The catalog loads its locales through the stream reader at start-up: "DefaultLocale"
// gives the default language, every listed locale is registered under its name.
TEST(StreamObjects, TheCatalogLoadsItsLocales) {
  const std::string root = CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-locales-", 10);
  {
    TResourcePackageWriter w(root + "/Quarn.Pxr");
    TGlobalCatalogSource global;
    global.RequiresPXD = false;
    w.AddSection(cSectionGlobalCatalog, EncodeGlobalCatalog(global));
    TPackageSectionWriter locales;
    // Three outcomes in one list: de_DE has a readable resource, xx_XX has none, and the resource
    // of broken is cut off. DefaultLocale is not listed, yet it is read for the default language.
    locales.WriteStringList(std::vector<std::string>{"de_DE", "xx_XX", "broken"});
    w.AddSection(cSectionLocales, locales.Data());
    w.AddResource("DefaultLocale.xml", ".xml", "<pvx:object Name=\"nl_NL\" Language=\"nl\"/>");
    w.AddResource("de_DE.xml", ".xml", cGermanLocale);
    w.AddResource("broken.xml", ".xml", "<pvx:object Language=");
    w.Finish();
  }
  // Points the catalog at the folder just written, so it must be set before Initialize(). The
  // variable holds for the whole process and is therefore unset at the end.
  setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 1);
  // The hook is not bound to one catalog object: the catalog made below uses it although it is
  // created after this call.
  InstallDocumentTemplateService();
  test_support::TLogCapture log;
  {
    // A catalog of its own instead of the shared Catalog(), which holds the forms of another test.
    // The block ends its life before the folder is removed.
    TCatalog c;
    c.Initialize();
    EXPECT_EQ(c.DefaultLanguage, "nl");
    TLocaleInfo* german = c.GetProperty_LocaleInfo("de_DE");
    ASSERT_NE(german, nullptr);
    EXPECT_EQ(german->Language(), "de");
    EXPECT_EQ(german->NumericLocale().DecimalSeparator(), ",");
    EXPECT_EQ(c.GetProperty_LocaleInfo("xx_XX"), nullptr);   // no resource
    EXPECT_EQ(c.GetProperty_LocaleInfo("broken"), nullptr);  // not readable
    EXPECT_EQ(log.Recorder->Count(llError, "Locale resource 'broken.xml' cannot be read"), 1);
  }
  unsetenv("QUARN_ROOT_DIRECTORY");
  std::error_code ec;
  // The overload with an error code does not throw, so a failed clean-up does not fail the test.
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace quarn
