// The control library as the template reader sees it: every one of the 68 class names is
// registered with its kinds of document (the library linked whole, as the product links
// it), Band and TabSheet are found although they are registered for no kind, a class the
// factory does not know becomes the placeholder only when the element asks for it, and the
// library's entity encoding.
#include "documents/SystemControlsSTD.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/SystemXML.h"
#include "documents/StdContainers.h"
#include "documents/WebContainers.h"
#include "documents/WebTemplates.h"

namespace quarn {
namespace {

std::string JoinLines(const std::vector<std::string>& ALines) {
  std::string r;
  for (const std::string& l : ALines) r += l + "\n";
  return r;
}

TEST(StandardControls, AllSixtyEightAreRegisteredWithTheirKinds) {
  std::set<std::string> names;
  for (const TStandardControlEntry& e : cStandardControls) names.insert(e.Name);
  EXPECT_EQ(names.size(), 68u) << "every name once";
  const std::vector<std::string> problems = StandardControlProblems();
  EXPECT_TRUE(problems.empty()) << JoinLines(problems);
}

TEST(StandardControls, KindsAsTheTemplateVocabularySaysForASample) {
  struct TCase {
    const char* Name;
    TWebControlCategory Category;
  } cases[] = {
      {"Band", 0},
      {"TabSheet", 0},
      {"Container", WebControlCategory(ccForm) | WebControlCategory(ccReport)},
      {"PageBreak", WebControlCategory(ccReport)},
      {"SubReport", WebControlCategory(ccReport)},
      {"Button", WebControlCategory(ccForm)},
      {"Repeater", WebControlCategory(ccForm) | WebControlCategory(ccReport)},
  };
  for (const TCase& c : cases) {
    bool listed = false;
    for (const TStandardControlEntry& e : cStandardControls)
      if (std::string(e.Name) == c.Name) {
        listed = true;
        EXPECT_EQ(e.Category, c.Category) << c.Name;
      }
    EXPECT_TRUE(listed) << c.Name;
  }
  // The library's list is in the order it registers: Band first, ContainerSetPage last.
  EXPECT_STREQ(cStandardControls[0].Name, "Band");
  EXPECT_STREQ(cStandardControls[cStandardControlCount - 1].Name, "ContainerSetPage");
}

// A template naming Band, TabSheet, an unknown class with and without "IsCustomControl",
// and the placeholder's own class name.
constexpr const char* cTemplate =
    "<pvx:object pvx:name=\"Vocabulary\">\n"
    "  <b pvx:class=\"Band\" pvx:name=\"Detail\" Height=\"5000\" NavigationBar=\"visible:true\">\n"
    "    <t pvx:class=\"TabSheet\" pvx:name=\"Sheet\"/>\n"
    "    <g pvx:class=\"Gadget\" pvx:name=\"Kept\" IsCustomControl=\"1\" Width=\"700\">\n"
    "      <c pvx:class=\"Container\" pvx:name=\"Inside\"/>\n"
    "    </g>\n"
    "    <g pvx:class=\"Gadget\" pvx:name=\"Dropped\"><c pvx:class=\"Container\" pvx:name=\"DroppedChild\"/></g>\n"
    "    <g pvx:class=\"TCustomControl\" pvx:name=\"ByOwnName\"/>\n"
    "  </b>\n"
    "</pvx:object>\n";

TEST(StandardControls, TemplatesFindBandTabSheetAndThePlaceholderOnlyWhenAsked) {
  TWebDocument doc;
  TXMLElement root("pvx:object");
  root.SetValue(TemplateBody(cTemplate));
  LoadFromXMLDocument(doc, nullptr, root);
  ASSERT_EQ(doc.ChildObjects.Count(), 1);
  auto* band = dynamic_cast<Band*>(doc.ChildObjects[0]);
  ASSERT_NE(band, nullptr) << doc.ChildObjects[0]->ClassName();
  EXPECT_EQ(band->NavigationBar, "visible:true");
  EXPECT_EQ(band->fHeight, 5000);

  std::vector<std::string> names;
  for (TWebControl* c : band->ChildObjects) names.push_back(c->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Sheet", "Kept"}));
  ASSERT_EQ(band->ChildObjects.Count(), 2);
  EXPECT_EQ(band->ChildObjects[0]->ClassName(), "TabSheet");

  TWebControl* kept = band->ChildObjects[1];
  EXPECT_NE(dynamic_cast<TCustomControl*>(kept), nullptr) << kept->ClassName();
  EXPECT_EQ(kept->ClassName(), "TCustomControl");
  EXPECT_EQ(kept->ObjectType, "Gadget");
  EXPECT_EQ(kept->fWidth, 700);
  ASSERT_EQ(kept->ChildObjects.Count(), 1) << "the placeholder keeps its children";
  EXPECT_EQ(kept->ChildObjects[0]->ClassName(), "Container");
  // A placeholder is a container: its own background and style set.
  EXPECT_NE(dynamic_cast<ContainerBackground*>(kept->FControlBackground.get()), nullptr);

  // The placeholder's class name is no template vocabulary.
  EXPECT_EQ(WebControlFactory().GetWebControlInfo("TCustomControl"), nullptr);
}

TEST(StandardControls, ThePlaceholderMadeDirectlyKeepsTheTemplatesClassName) {
  std::unique_ptr<TWebControl> c = CreateCustomControl("Spinner");
  EXPECT_EQ(c->ClassName(), "TCustomControl");
  EXPECT_EQ(c->ObjectType, "Spinner");
  EXPECT_TRUE(CustomControlClass()->InheritsFrom(TCustomControl::StaticClassInfo()));
  std::unique_ptr<TSerializable> made = CustomControlClass()->Create();
  EXPECT_NE(dynamic_cast<TCustomControl*>(made.get()), nullptr);
}

TEST(StandardControls, HTMLEscapeEncodesTheMarkupCharactersInOrder) {
  struct TCase {
    const char* In;
    const char* Out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a & b", "a &amp; b"},
      {"<b>", "&lt;b&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"&amp;", "&amp;amp;"},
      {"&lt;&quot;", "&amp;lt;&amp;quot;"},
      {"\"><script>alert(1)</script>", "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"it's", "it&#39;s"},
  };
  for (const TCase& c : cases) EXPECT_EQ(HTMLEscape(c.In), c.Out) << c.In;
}

TEST(StandardControls, GetIDWritesTheIdAttribute) {
  EXPECT_EQ(GetID("B2"), "id=\"B2\"");
  EXPECT_EQ(GetID(""), "id=\"\"");
}

}  // namespace
}  // namespace quarn
