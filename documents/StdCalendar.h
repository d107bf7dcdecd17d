// Date-time editing and the calendar of the standard control library.
//
//  - DateTimeEdit edits a date, a time or a time stamp: an edit part (DateTimeInplaceEdit)
//    and a button part (DateTimeInplaceButton); its value is its field formatted in the
//    document's locale with a named format ("dfLong", "dfMedium", "dfShort",
//    "dfShortMMDDYYYY") or a pattern of its own;
//  - Calendar writes the empty frame of a month view: six rows of seven day cells
//    ("Day1" ... "Day42"), which the browser's script fills; CalendarHeader the month and
//    year boxes, CalendarDayNames the week-day names in the locale's order, CalendarDayToday
//    the caption of the current day. The other calendar classes only carry styles; the
//    size and border of a CalendarDayThisMonth part shape the day cells.
//
// Day names and the caption of the current day come from the locale and are escaped where
// they are written. A locale with fewer than seven abbreviated day names shows no names; a
// calendar too small for its parts gets day cells of size 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/SystemGlobalization.h"
#include "documents/StdButtons.h"
#include "documents/StdContainers.h"
#include "documents/StdEdits.h"
#include "documents/StdLists.h"

namespace quarn {

// The caption of the current day and the first day of the week (0: Sunday) of documents
// without a locale.
inline constexpr std::string_view cTodayName = "Today";
inline constexpr int32_t cFirstDayOfWeek = 0;

// The mode of a date-time editor (the values of TDateTimeMode, in one byte).
enum class TDateTimeEditMode : uint8_t { eTimeStamp, eDate, eTime };
QUARN_ENUM(TDateTimeEditMode, "eTimeStamp|eDate|eTime");

// The format letters of the named formats: "dfLong" "D", "dfMedium" "G", "dfShort" "d",
// "dfShortMMDDYYYY" "g" (names in any case); any other format unchanged.
std::string DateTimeFormatOfName(const std::string& AFormat);

class DateTimeEdit : public ButtonEditor {
  QUARN_CLASS(DateTimeEdit, ButtonEditor)
 public:
  DateTimeEdit();
  DateTimeEdit(TWebControl* AParent, std::string AName);

  TDateTimeEditMode fMode = TDateTimeEditMode::eDate;

  TDateTimeMode GetMode() const { return static_cast<TDateTimeMode>(fMode); }
  void InitFromTemplate(TWebControl& Template) override;
  std::string GetProperty_DBValue() override;
};

class DateTimeInplaceEdit : public TextEditPart {
  QUARN_CLASS(DateTimeInplaceEdit, TextEditPart)
 public:
  DateTimeInplaceEdit() = default;
  DateTimeInplaceEdit(TWebControl* AParent, std::string AName);

  std::string GetProperty_Value() override;
  std::string DataFieldSysName() override;
};

class DateTimeInplaceButton : public ButtonPart {
  QUARN_CLASS(DateTimeInplaceButton, ButtonPart)
 public:
  DateTimeInplaceButton() = default;
  DateTimeInplaceButton(TWebControl* AParent, std::string AName);
};

// The sizes of the day cells of a calendar (micrometres).
struct TCalendarCellSize {
  int32_t DayWidth = 0;
  int32_t DayHeight = 0;
  int32_t Top = 0;  // where the first row of days begins
};

class Calendar : public Container {
  QUARN_CLASS(Calendar, Container)
 public:
  Calendar();
  Calendar(TWebControl* AParent, std::string AName);

  TCalendarCellSize CalcSize();
  void RenderControlHTML(THTMLCanvas& Canvas) override;
};

class PopupCalendar : public Calendar {
  QUARN_CLASS(PopupCalendar, Calendar)
 public:
  PopupCalendar() = default;
  PopupCalendar(TWebControl* AParent, std::string AName);
};

class CalendarHeader : public Container {
  QUARN_CLASS(CalendarHeader, Container)
 public:
  CalendarHeader();
  CalendarHeader(TWebControl* AParent, std::string AName);
  void RenderControlHTML(THTMLCanvas& Canvas) override;
};

class CalendarDayNames : public Container {
  QUARN_CLASS(CalendarDayNames, Container)
 public:
  CalendarDayNames();
  CalendarDayNames(TWebControl* AParent, std::string AName);

  // The abbreviated name of a week day (0 Sunday; 7 is Sunday again), unescaped; empty
  // for a number outside 0 to 7 and for a locale with fewer than seven names.
  std::string GetWeekDayStr(int32_t ADay);
  void RenderControlHTML(THTMLCanvas& Canvas) override;
};

class CalendarDayToday : public Container {
  QUARN_CLASS(CalendarDayToday, Container)
 public:
  CalendarDayToday();
  CalendarDayToday(TWebControl* AParent, std::string AName);
  void RenderControlHTML(THTMLCanvas& Canvas) override;
};

// Style carriers of the calendar.
#define QUARN_CALENDAR_BUTTON(Name)                                                       \
  class Name : public Button {                                                            \
    QUARN_CLASS(Name, Button)                                                             \
   public:                                                                                \
    Name() = default;                                                                     \
    Name(TWebControl* AParent, std::string AName) : Name() { AttachTo(AParent, std::move(AName)); } \
  };
QUARN_CALENDAR_BUTTON(CalendarDayThisMonth)
QUARN_CALENDAR_BUTTON(CalendarDayOtherMonth)
QUARN_CALENDAR_BUTTON(CalendarPrevYear)
QUARN_CALENDAR_BUTTON(CalendarNextYear)
QUARN_CALENDAR_BUTTON(CalendarPrevMonth)
QUARN_CALENDAR_BUTTON(CalendarNextMonth)
#undef QUARN_CALENDAR_BUTTON

}  // namespace quarn
