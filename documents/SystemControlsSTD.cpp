/*
 * Lists the control class names that templates may use, compares the control factory with that
 * list, and makes the placeholder for application classes. StandardControlProblems reads the table
 * against what the factory holds at that moment, so it is useful only once the controls are
 * registered. The placeholder is made either through the class reference given to the factory or
 * directly by CreateCustomControl, and both ways run AutoInitialize on the new object.
 */
#include "documents/SystemControlsSTD.h"

#include "base/SystemExt.h"
#include "documents/StdContainers.h"

namespace quarn {

namespace {
constexpr TWebControlCategory cNone = 0;
constexpr TWebControlCategory cForm = WebControlCategory(ccForm);
constexpr TWebControlCategory cReport = WebControlCategory(ccReport);
constexpr TWebControlCategory cBoth = cForm | cReport;
}  // namespace

// The bound is cStandardControlCount, so a new row needs that constant raised too. Too many rows
// do not compile; too few leave entries with a null Name, which StandardControlProblems cannot
// handle.
const TStandardControlEntry cStandardControls[cStandardControlCount] = {
    {"Band", cNone},
    {"Button", cForm},
    {"CheckBox", cBoth},
    {"ComboBox", cForm},
    {"DateTimeEdit", cForm},
    {"TextEdit", cForm},
    {"MaskEdit", cForm},
    {"Flash", cForm},
    {"Image", cBoth},
    {"TextLabel", cBoth},
    {"ListBox", cForm},
    {"PageBreak", cReport},
    {"PaintBox", cBoth},
    {"Container", cBoth},
    {"OptionButton", cBoth},
    {"Rectangle", cBoth},
    {"SubForm", cForm},
    {"SubReport", cReport},
    {"TabSheet", cNone},
    {"TabControl", cForm},
    {"TabButton", cForm},
    {"DateTimeInplaceButton", cForm},
    {"DateTimeInplaceEdit", cForm},
    {"Calendar", cForm},
    {"CalendarHeader", cForm},
    {"CalendarDayThisMonth", cForm},
    {"CalendarDayOtherMonth", cForm},
    {"CalendarDayNames", cForm},
    {"CalendarDayToday", cForm},
    {"CalendarPrevYear", cForm},
    {"CalendarNextYear", cForm},
    {"CalendarPrevMonth", cForm},
    {"CalendarNextMonth", cForm},
    {"PopupCalendar", cForm},
    {"ComboInplaceButton", cForm},
    {"ComboInplaceEdit", cForm},
    {"PopupListbox", cForm},
    {"PopupWindow", cForm},
    {"PopupHeader", cForm},
    {"PopupWindowContainer", cForm},
    {"PopupLabel", cForm},
    {"PopupButton", cForm},
    {"ListBoxItem", cForm},
    {"ProgressBar", cForm},
    {"ProgressBarProgress", cForm},
    {"ProgressBarStatusLabel", cForm},
    {"DropDown", cForm},
    {"DropContainer", cForm},
    {"DropButton", cForm},
    {"SplitButton", cForm},
    {"PopupContainer", cForm},
    {"MenuBar", cForm},
    {"Menu", cForm},
    {"SubMenu", cForm},
    {"SubMenuButton", cForm},
    {"SplitMenuButton", cForm},
    {"MenuItem", cForm},
    {"MenuSeparator", cForm},
    {"SubMenuBar", cForm},
    {"Widget", cForm},
    {"Repeater", cBoth},
    {"FileUploader", cForm},
    {"FileSelectButton", cForm},
    {"FileSubmitButton", cForm},
    {"FileEdit", cForm},
    {"ContainerSet", cForm},
    {"ContainerSetRibbon", cForm},
    {"ContainerSetPage", cForm},
};

std::string GetID(std::string_view AName) { return "id=\"" + std::string(AName) + "\""; }

// Walks the table, not the factory, so a factory entry that the table lacks, such as
// CustomControl, is not reported. One name can give two lines, for its category and for its class.
std::vector<std::string> StandardControlProblems() {
  std::vector<std::string> problems;
  const TWebControlFactory& factory = WebControlFactory();
  for (const TStandardControlEntry& e : cStandardControls) {
    // The library's own entry: the first one whose class has exactly this name (a legacy
    // or "TWeb" name of the same class does not count).
    const TWebControlInfo* found = nullptr;
    for (int i = 0; i < factory.Count() && !found; ++i) {
      const TWebControlInfo& info = factory.Items(i);
      if (info.CtrlClass && info.CtrlClass->ClassName() == e.Name) found = &info;
    }
    if (!found) {
      problems.push_back(std::string(e.Name) + ": not registered");
      // The checks below read through found, which is null here.
      continue;
    }
    if (found->Category != e.Category)
      problems.push_back(std::string(e.Name) + ": category " + std::to_string(found->Category) + ", expected " +
                         std::to_string(e.Category));
    // The template reader must find the same class by the name.
    const TWebControlInfo* byName = factory.GetWebControlInfo(e.Name);
    // Compares the classes, not the entries, so a second entry for the same class passes.
    if (!byName || byName->CtrlClass != found->CtrlClass)
      problems.push_back(std::string(e.Name) + ": the factory finds another class by this name");
  }
  return problems;
}

namespace {

TSerializable* MakeCustomControl() {
  auto* control = new TCustomControl();
  control->AutoInitialize();
  return control;
}

}  // namespace

// The static local is built on the first call and lives until the program ends, so each call
// returns the same pointer and the factory may keep it.
TSerializableClass CustomControlClass() {
  // Found by the factory under "CustomControl" (the template reader's name for it); what
  // it makes is a TCustomControl.
  static const TClassInfo info("CustomControl", TCustomControl::StaticClassInfo(), &MakeCustomControl, {});
  return &info;
}

std::unique_ptr<TWebControl> CreateCustomControl(std::string_view AClassName) {
  auto control = std::make_unique<TCustomControl>();
  control->AutoInitialize();
  // ClassName() is TCustomControl for each placeholder, so the template's own name, such as
  // "Spinner", survives only here.
  control->ObjectType = std::string(AClassName);
  return control;
}

void RegisterCustomControl() {
  // Category 0 means neither form nor report, as for Band and TabSheet; lookup by name still
  // works.
  WebControlFactory().RegisterWebControl(CustomControlClass(), 0);
}

}  // namespace quarn
