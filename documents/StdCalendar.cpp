/*
 * Formats the field value of a date-time editor and writes the empty HTML frame of a month view.
 * The editor's edit part asks its parent for value and field name, so the binding lives in the
 * editor alone. The calendar derives its cell size from its own size less the heights of its
 * parts, then writes 42 empty cells; the header, day-name and current-day parts each write their
 * own box. Texts come from the current locale, or from fixed defaults without one. Constructors
 * taking a parent run the default constructor first, so defaults and style bits are set before
 * AttachTo.
 */
#include "documents/StdCalendar.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/CommonUtils.h"
#include "data/SystemConnectors.h"
#include "data/SystemDatabase.h"
#include "documents/SystemControlsSTD.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"

namespace quarn {

QUARN_DEFINE_CLASS(DateTimeEdit, ButtonEditor, QMemberAs(DateTimeEdit, fMode, "Mode"))
QUARN_DEFINE_CLASS(DateTimeInplaceEdit, TextEditPart)
QUARN_DEFINE_CLASS(DateTimeInplaceButton, ButtonPart)
QUARN_DEFINE_CLASS(Calendar, Container)
QUARN_DEFINE_CLASS(PopupCalendar, Calendar)
QUARN_DEFINE_CLASS(CalendarHeader, Container)
QUARN_DEFINE_CLASS(CalendarDayNames, Container)
QUARN_DEFINE_CLASS(CalendarDayToday, Container)
QUARN_DEFINE_CLASS(CalendarDayThisMonth, Button)
QUARN_DEFINE_CLASS(CalendarDayOtherMonth, Button)
QUARN_DEFINE_CLASS(CalendarPrevYear, Button)
QUARN_DEFINE_CLASS(CalendarNextYear, Button)
QUARN_DEFINE_CLASS(CalendarPrevMonth, Button)
QUARN_DEFINE_CLASS(CalendarNextMonth, Button)

void RegisterStdCalendar() {
  // Enters all fourteen classes defined above in the factory, under the form category. A new
  // calendar class needs both a definition above and a line here.
  TWebControlFactory& f = WebControlFactory();
  const TWebControlCategory form = WebControlCategory(ccForm);
  f.RegisterWebControl(DateTimeEdit::StaticClassInfo(), form);
  f.RegisterWebControl(DateTimeInplaceButton::StaticClassInfo(), form);
  f.RegisterWebControl(DateTimeInplaceEdit::StaticClassInfo(), form);
  f.RegisterWebControl(Calendar::StaticClassInfo(), form);
  f.RegisterWebControl(CalendarHeader::StaticClassInfo(), form);
  f.RegisterWebControl(CalendarDayThisMonth::StaticClassInfo(), form);
  f.RegisterWebControl(CalendarDayOtherMonth::StaticClassInfo(), form);
  f.RegisterWebControl(CalendarDayNames::StaticClassInfo(), form);
  f.RegisterWebControl(CalendarDayToday::StaticClassInfo(), form);
  f.RegisterWebControl(CalendarPrevYear::StaticClassInfo(), form);
  f.RegisterWebControl(CalendarNextYear::StaticClassInfo(), form);
  f.RegisterWebControl(CalendarPrevMonth::StaticClassInfo(), form);
  f.RegisterWebControl(CalendarNextMonth::StaticClassInfo(), form);
  f.RegisterWebControl(PopupCalendar::StaticClassInfo(), form);
}

namespace {

// How many entries a locale list text names (0 when it separates none: such a text
// changes no entry of the locale).
int LocaleListCount(std::string_view AText) {
  // Counts separating commas; a comma after a backslash belongs to the entry. "Sun,Mon" gives 2
  // and "a\,b,c" gives 2 as well, while "Sunday" has no separator and gives 0, not 1.
  int commas = 0;
  for (size_t i = 0; i < AText.size(); ++i)
    if (AText[i] == ',' && !(i > 0 && AText[i - 1] == '\\')) ++commas;
  return commas == 0 ? 0 : commas + 1;
}

// The style attribute is left open on purpose: each user appends the closing quote and bracket,
// and may add further style text before them. The div has to be closed by the user too.
constexpr const char* cFrameOpen = "<div style=\"position:absolute;left:0px;top:0px;width:100%;height:100%";

}  // namespace

std::string DateTimeFormatOfName(const std::string& AFormat) {
  if (SameText(AFormat, "dfLong")) return "D";
  if (SameText(AFormat, "dfMedium")) return "G";
  if (SameText(AFormat, "dfShort")) return "d";
  if (SameText(AFormat, "dfShortMMDDYYYY")) return "g";
  return AFormat;
}

// ---------------------------------------------------------------------------------------
// DateTimeEdit and its parts.

DateTimeEdit::DateTimeEdit() { fFormat = "dfMedium"; }

DateTimeEdit::DateTimeEdit(TWebControl* AParent, std::string AName) : DateTimeEdit() {
  AttachTo(AParent, std::move(AName));
}

// The template arrives as a general control, so the mode is copied only when it really is a
// DateTimeEdit. With any other template fMode keeps its value, eDate by default.
void DateTimeEdit::InitFromTemplate(TWebControl& Template) {
  TWebControlContainer::InitFromTemplate(Template);
  if (auto* t = dynamic_cast<DateTimeEdit*>(&Template)) fMode = t->fMode;
}

// The format name is translated only here, so fFormat keeps the name: the default "dfMedium"
// becomes "G". An editor without a field gives an empty text. GetMode casts the one-byte mode to
// TDateTimeMode, so both enumerations must keep their values in step.
std::string DateTimeEdit::GetProperty_DBValue() {
  if (!DBField) return {};
  return FormatDBField(*DBField, nullptr, DateTimeFormatOfName(fFormat), RichTextOutputFormat(), GetDBCharset(),
                       GetProperty_CurrentLocale(), GetMode());
}

DateTimeInplaceEdit::DateTimeInplaceEdit(TWebControl* AParent, std::string AName) : DateTimeInplaceEdit() {
  AttachTo(AParent, std::move(AName));
}

// The part shows the value of the whole editor, because the field is bound there. Only a part
// without a parent falls back to its own value.
std::string DateTimeInplaceEdit::GetProperty_Value() {
  return Parent ? Parent->GetProperty_Value() : TextEditPart::GetProperty_Value();
}

// Follows the parent in the same way as the value, so that the input refers to the field whose
// value it shows.
std::string DateTimeInplaceEdit::DataFieldSysName() {
  return Parent ? Parent->DataFieldSysName() : TextEditPart::DataFieldSysName();
}

DateTimeInplaceButton::DateTimeInplaceButton(TWebControl* AParent, std::string AName) : DateTimeInplaceButton() {
  AttachTo(AParent, std::move(AName));
}

// ---------------------------------------------------------------------------------------
// Calendar.

Calendar::Calendar() { CtrlStyles |= CtrlStyle(csFont); }

Calendar::Calendar(TWebControl* AParent, std::string AName) : Calendar() { AttachTo(AParent, std::move(AName)); }

PopupCalendar::PopupCalendar(TWebControl* AParent, std::string AName) : PopupCalendar() {
  AttachTo(AParent, std::move(AName));
}

// Shares the calendar's area among seven columns and six rows. For example, 210000 by 100000 with
// day names of 8000, a header of 10000 and a current-day part of 10000 leaves 72000 / 6 = 12000
// per row, a width of 30000 and a top of 18000. A border of 100 on all four sides then makes the
// cells 29800 by 11800.
TCalendarCellSize Calendar::CalcSize() {
  TCalendarCellSize s;
  // The sums run in 64 bits so that extreme part sizes cannot overflow; the results are clamped to
  // 32 bits at the end.
  int64_t height = GetProperty_htmlHeight();
  int64_t width = GetProperty_htmlWidth() / 7;
  int64_t top = 0;
  if (CalendarDayNames* names = GetPart<CalendarDayNames>()) {
    height -= names->GetProperty_Height();
    top += names->GetProperty_Height();
  }
  if (CalendarHeader* header = GetPart<CalendarHeader>()) {
    height -= header->GetProperty_Height();
    top += header->GetProperty_Height();
  }
  // This part takes height but does not move the top, so the space it needs stays free below the
  // last row.
  if (CalendarDayToday* today = GetPart<CalendarDayToday>()) height -= today->GetProperty_Height();
  height /= 6;
  // The border is taken off after the division because every cell has its own, and only for the
  // sides that are drawn.
  if (CalendarDayThisMonth* day = GetPart<CalendarDayThisMonth>(); day && day->GetProperty_BorderStyle() != bsNone) {
    const int64_t border = day->GetProperty_BorderWidth();
    const THTMLBorderSides sides = day->GetProperty_BorderSides();
    if (HasSide(sides, bsLeft)) width -= border;
    if (HasSide(sides, bsRight)) width -= border;
    if (HasSide(sides, bsTop)) height -= border;
    if (HasSide(sides, bsBottom)) height -= border;
  }
  // A calendar too small for its parts has empty cells rather than negative sizes.
  s.DayWidth = static_cast<int32_t>(std::clamp<int64_t>(width, 0, INT32_MAX));
  s.DayHeight = static_cast<int32_t>(std::clamp<int64_t>(height, 0, INT32_MAX));
  s.Top = static_cast<int32_t>(std::clamp<int64_t>(top, INT32_MIN, INT32_MAX));
  return s;
}

// Writes six absolutely placed rows, each with seven floating cells. The cells get ids but no
// text.
void Calendar::RenderControlHTML(THTMLCanvas& Canvas) {
  const TCalendarCellSize s = CalcSize();
  Canvas.WritelnString("<div " + GetCtrlIDExt("Days") + " style=\"text-align:center;cursor:pointer\">");
  const std::string width = GetCoordStr(s.DayWidth);
  // Each cell has 4 pixels of top padding, which adds to its height in the standard box model. A
  // row of 30 pixels therefore gets cells of 26, and rows under 4 pixels get 0 instead of a
  // negative height.
  const std::string innerHeight = ToPx(std::max<int32_t>(0, GetCoordIntInPixel(s.DayHeight) - 4));
  // Kept in 64 bits because six rows of the largest possible height would not fit into 32.
  int64_t top = s.Top;
  for (int w = 0; w < 6; ++w) {
    Canvas.WritelnString("<div style=\"position:absolute;left:0px;top:" + GetCoordStr(top) +
                         ";width:100%;height:" + GetCoordStr(s.DayHeight) + "\">");
    std::string days;
    // Cells are numbered on through the rows, 7 * w + d: the third cell of the third row (w = 2, d
    // = 3) is "Day17" and the last one "Day42".
    for (int d = 1; d <= 7; ++d)
      days += "<div " + GetCtrlIDExt("Day" + std::to_string(7 * w + d)) +
              " style=\"float:left;padding-top:4px;vertical-align:middle;width:" + width + ";height:" + innerHeight +
              "\"></div>";
    Canvas.WriteString(days);
    top += s.DayHeight;
    Canvas.WritelnString("</div>");
  }
  Canvas.WritelnString("</div>");
}

// ---------------------------------------------------------------------------------------
// Header, day names, current day.

CalendarHeader::CalendarHeader() { CtrlStyles |= CtrlStyle(csFont); }

CalendarHeader::CalendarHeader(TWebControl* AParent, std::string AName) : CalendarHeader() {
  AttachTo(AParent, std::move(AName));
}

// Two empty boxes share the width: the month is aligned right in the left half and the year left
// in the right half, so the two texts meet in the middle.
void CalendarHeader::RenderControlHTML(THTMLCanvas& Canvas) {
  Canvas.WritelnString(std::string(cFrameOpen) + "\">");
  Canvas.WritelnString("<div " + GetCtrlIDExt("Month") +
                       " style=\"position:absolute;width:50%;height:100%;text-align:right;vertical-align:middle;"
                       "padding-top:4px;padding-right:4px;\"></div>");
  Canvas.WritelnString("<div " + GetCtrlIDExt("Year") +
                       " style=\"position:absolute;width:50%;height:100%;text-align:left;vertical-align:middle;"
                       "padding-top:4px;padding-left:4px;left:" +
                       GetCoordStr(GetProperty_htmlWidth() / 2) + "\"></div>");
  Canvas.WritelnString("</div>");
}

CalendarDayNames::CalendarDayNames() { CtrlStyles |= CtrlStyle(csFont); }

CalendarDayNames::CalendarDayNames(TWebControl* AParent, std::string AName) : CalendarDayNames() {
  AttachTo(AParent, std::move(AName));
}

// One subtraction maps 7 to 13 onto 0 to 6. The caller counts on from the first day of the week
// and needs this: a week starting on Saturday (6) runs up to 12, which is Friday (5). Negative
// numbers and those from 14 on give an empty name.
std::string CalendarDayNames::GetWeekDayStr(int32_t ADay) {
  if (ADay > 6) ADay -= 7;
  if (ADay < 0 || ADay > 6) return {};
  if (const TLocaleInfo* locale = GetProperty_CurrentLocale()) {
    // The list is counted before a name is asked for, so a list with fewer than seven entries
    // yields no name for any day, instead of some names from the list and some from elsewhere.
    if (LocaleListCount(locale->DateTimeLocale().AbbreviatedDayNames()) < 7) return {};
    return locale->GetAbbreviatedDayName(ADay);
  }
  static constexpr const char* cLetters[7] = {"S", "M", "T", "W", "T", "F", "S"};
  return cLetters[ADay];
}

// Writes seven columns starting with the locale's first day. With a first day of 1 the numbers run
// from 1 to 7, Monday to Sunday. The column width is a seventh of the control, as in CalcSize but
// without the cell border.
void CalendarDayNames::RenderControlHTML(THTMLCanvas& Canvas) {
  const TLocaleInfo* locale = GetProperty_CurrentLocale();
  const int32_t first = locale ? locale->DateTimeLocale().FirstDayOfTheWeek() : cFirstDayOfWeek;
  const std::string width = GetCoordStr(std::max<int32_t>(0, GetProperty_htmlWidth() / 7));
  Canvas.WritelnString(std::string(cFrameOpen) + "\">");
  for (int32_t i = 0; i < 7; ++i) {
    // A first day far outside the week gives no names rather than a wrapped number.
    const int64_t day = static_cast<int64_t>(first) + i;
    const std::string name =
        day >= INT32_MIN && day <= INT32_MAX ? GetWeekDayStr(static_cast<int32_t>(day)) : std::string();
    Canvas.WritelnString("<div style=\"float:left;padding-top:4px;width:" + width +
                         ";height:100%;text-align:center;vertical-align:middle\">" + HTMLEscape(name) + "</div>");
  }
  Canvas.WritelnString("</div>");
}

CalendarDayToday::CalendarDayToday() { CtrlStyles |= CtrlStyle(csFont); }

CalendarDayToday::CalendarDayToday(TWebControl* AParent, std::string AName) : CalendarDayToday() {
  AttachTo(AParent, std::move(AName));
}

// Writes the caption as one centred box. The caption can come from the locale, so it is escaped
// here like the day names.
void CalendarDayToday::RenderControlHTML(THTMLCanvas& Canvas) {
  const TLocaleInfo* locale = GetProperty_CurrentLocale();
  const std::string caption = locale ? locale->DateTimeLocale().TodayName() : std::string(cTodayName);
  Canvas.WritelnString(std::string(cFrameOpen) + ";\">");
  Canvas.WritelnString(
      "<div style=\"padding-top:4px;width:100%;height:100%;text-align:center;vertical-align:middle\">" +
      HTMLEscape(caption) + "</div>");
  Canvas.WritelnString("</div>");
}

}  // namespace quarn
