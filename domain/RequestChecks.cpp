#include "domain/zen_Requests.h"

#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "base/UnicodeText.h"
#include "domain/RequestsInternal.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Checks.

namespace requests_internal {

// The first object of the filter (page size 1), or nullptr; ARead tells whether the read
// succeeded.
std::unique_ptr<ZEN_Object> ReadFirst(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                      TZEN_Class AObjectClass, ZEN_GetResult& ARead) {
  ZEN_ObjectList found(true);
  AConnection.GetObjects(AFilter, AObjectClass, found, ARead, 0, 1);
  if (found.Count() == 0) return nullptr;
  std::unique_ptr<ZEN_Object> first(found.GetItems(0));
  found.Delete(0);
  return first;
}

}  // namespace requests_internal

namespace {

// Whether a row matches: 1 found, 0 none, -1 the read failed (ARead says why, and the kind
// of the store's failure).
int ProbeRow(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
             ZEN_GetResult& ARead) {
  const bool found = ReadFirst(AConnection, AFilter, AObjectClass, ARead) != nullptr;
  if (!ARead.Success) return -1;
  return found ? 1 : 0;
}

}  // namespace

std::unique_ptr<ZEN_Object> ExistingObject(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                           TZEN_Class AObjectClass, ZEN_Result& AResult,
                                           const std::string& AErrorIfNotExists) {
  ZEN_GetResult read;
  std::unique_ptr<ZEN_Object> row = ReadFirst(AConnection, AFilter, AObjectClass, read);
  // A read that failed keeps its kind (the database unavailable, say): the caller tells a
  // failure of the store from a record the rules refused by it.
  if (!read.Success) {
    AResult.SetError("Failed to validate " + CaptionOf(AObjectClass) + ". " + read.Message, read.Failure);
    return nullptr;
  }
  if (!row)
    SetResultError(AResult, AErrorIfNotExists.empty() ? "Invalid or deleted " + CaptionOf(AObjectClass) + "."
                                                      : AErrorIfNotExists);
  return row;
}

bool AssertObjectExists(TDataConnection_Abstract& AConnection, const std::string& AGUID, TZEN_Class AObjectClass,
                        ZEN_Result& AResult, const std::string& AErrorIfNotExists) {
  if (AGUID.empty()) {
    SetResultError(AResult, AErrorIfNotExists.empty() ? "Invalid " + CaptionOf(AObjectClass) + "." : AErrorIfNotExists);
    return false;
  }
  // A row this transaction already read or added itself is there still.
  if (AConnection.RemembersRow(AObjectClass, AGUID)) {
    AResult.Success = true;
    return true;
  }
  return WithContext("_zen_Requests.AssertObjectExistsWithFilter",
                     {{"AGUID", AGUID}, {"AObjectClass", Ptr(AObjectClass)}, {"AResult", Ptr(&AResult)}}, [&] {
                       const std::unique_ptr<ZEN_Object> row = ExistingObject(
                           AConnection, TSqlCondition::Equal("GUID", AGUID), AObjectClass, AResult, AErrorIfNotExists);
                       if (!row) return false;
                       AConnection.RememberRow(AObjectClass, AGUID, *row);
                       AResult.Success = true;
                       return true;
                     });
}

bool AssertObjectNotExists(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter, TZEN_Class AObjectClass,
                           ZEN_Result& AResult, const std::string& AErrorIfExists) {
  return WithContext("_zen_Requests.AssertObjectNotExists",
                     {{"AFilter", AFilter.Describe()}, {"AObjectClass", Ptr(AObjectClass)}, {"AResult", Ptr(&AResult)}}, [&] {
                       ZEN_GetResult read;
                       const int row = ProbeRow(AConnection, AFilter, AObjectClass, read);
                       if (row < 0) {
                         AResult.SetError("Failed to retrieve " + CaptionOf(AObjectClass) + ". " + read.Message,
                                          read.Failure);
                         return false;
                       }
                       if (row > 0) {
                         SetResultError(AResult, AErrorIfExists.empty() ? CaptionOf(AObjectClass) + " already exists."
                                                                        : AErrorIfExists);
                         return false;
                       }
                       return true;
                     });
}

bool AssertStringUnique(const std::string& AValue, TStringList& AUniqueSortedList, ZEN_Result& AResult,
                        const std::string& AErrorIfExists) {
  int index = 0;
  const bool present = AUniqueSortedList.Sorted() ? AUniqueSortedList.Find(AValue, index)
                                                  : AUniqueSortedList.IndexOf(AValue) >= 0;
  if (present) {
    SetResultError(AResult, AErrorIfExists);
    return false;
  }
  AUniqueSortedList.Add(AValue);
  return true;
}

bool AssertStringNotEmpty(const std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfEmpty) {
  if (!AValue.empty()) return true;
  SetResultError(AResult, AErrorIfEmpty);
  return false;
}

bool AssertListNotEmpty(const TAbstractList& AList, ZEN_Result& AResult, const std::string& AErrorIfEmpty) {
  if (AList.GetProperty_Count() > 0) return true;
  SetResultError(AResult, AErrorIfEmpty);
  return false;
}

bool AssertValidFilesystemChars(const std::string& AValue, std::string& AErrorMessage) {
  static constexpr std::string_view cForbidden = "\\/:*?\"<>|";
  std::string offending;
  for (char c : AValue)
    if (cForbidden.find(c) != std::string_view::npos && offending.find(c) == std::string::npos) offending += c;
  if (offending.empty()) return true;
  AErrorMessage = "The following characters are not permitted: " + offending;
  return false;
}

namespace {

bool AssertValidText(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid,
                     bool AMustNotBeEmpty, bool AAllowInvalidFileSymbols, bool AIsName);

}  // namespace

bool AssertValidID(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid,
                   bool AMustNotBeEmpty, bool AAllowInvalidFileSymbols, const std::string* AStoredValue) {
  // The rules are for a name being written: one an update leaves as it is stored (written
  // under older rules, perhaps) stays, so that the object it names can still be changed.
  if (AStoredValue && !AStoredValue->empty() && AValue == *AStoredValue) return true;
  return AssertValidText(AValue, AResult, AErrorIfInvalid, AMustNotBeEmpty, AAllowInvalidFileSymbols, true);
}

bool AssertValidSeparator(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid) {
  return AssertValidText(AValue, AResult, AErrorIfInvalid, false, false, false);
}

namespace {

// The text members of AObject and of what it holds, depth first (with AGUIDsOnly, only its
// GUID members: those named "...GUID"); the first that holds a character XML cannot carry,
// with the object that holds it, or nullptr.
const TMember* UncarriableText(const TSerializable& AObject, const TSerializable*& AOwner, bool AGUIDsOnly = false) {
  auto& object = const_cast<TSerializable&>(AObject);
  for (const TMember* member : AObject.ClassInfo()->AllMembers()) {
    switch (member->Storage) {
      case TMemberStorage::msString:
        if (AGUIDsOnly && !EndsText(member->Name, "GUID")) break;
        if (FirstCharacterXMLCannotCarry(member->Ref<std::string>(object)) != std::string::npos) {
          AOwner = &AObject;
          return member;
        }
        break;
      case TMemberStorage::msStrings: {
        if (AGUIDsOnly) break;
        const TStringList& lines = member->Ref<TStringList>(object);
        for (int i = 0; i < lines.Count(); ++i)
          if (FirstCharacterXMLCannotCarry(lines[i]) != std::string::npos) {
            AOwner = &AObject;
            return member;
          }
        break;
      }
      case TMemberStorage::msObject:
        if (member->GetObject)
          if (TSerializable* child = member->GetObject(object))
            if (const TMember* found = UncarriableText(*child, AOwner, AGUIDsOnly)) return found;
        break;
      case TMemberStorage::msList:
        if (member->GetList)
          if (TAbstractList* list = member->GetList(object))
            for (int i = 0; i < list->Count(); ++i)
              if (TSerializable* child = list->GetSerializable(i))
                if (const TMember* found = UncarriableText(*child, AOwner, AGUIDsOnly)) return found;
        break;
      default:
        break;
    }
  }
  return nullptr;
}

}  // namespace

namespace {

bool AssertCarriable(const TSerializable& AObject, ZEN_Result& AResult, bool AGUIDsOnly) {
  const TSerializable* owner = nullptr;
  const TMember* member = UncarriableText(AObject, owner, AGUIDsOnly);
  if (!member) return true;
  const auto* object = dynamic_cast<const ZEN_Object*>(owner);
  const std::string caption = object ? object->Caption() : std::string(owner->ClassInfo()->ClassName());
  SetResultError(AResult, UncarriableTextMessage(member->Name, caption));
  return false;
}

}  // namespace

std::string UncarriableTextMessage(std::string_view AMember, std::string_view ACaption) {
  return std::string(AMember) + " of " + std::string(ACaption) +
         " holds a character that cannot be stored: control characters other than tab, CR and LF, U+FFFE, U+FFFF "
         "and text that is not UTF-8 are not permitted.";
}

bool AssertTextsCarriable(const TSerializable& AObject, ZEN_Result& AResult) {
  return AssertCarriable(AObject, AResult, false);
}

bool AssertGUIDsCarriable(const TSerializable& AObject, ZEN_Result& AResult) {
  return AssertCarriable(AObject, AResult, true);
}

bool AssertGUIDCarriable(const std::string& AGUID, TZEN_Class AObjectClass, ZEN_Result& AResult) {
  if (FirstCharacterXMLCannotCarry(AGUID) == std::string::npos) return true;
  SetResultError(AResult, UncarriableTextMessage("GUID", CaptionOf(AObjectClass)));
  return false;
}

namespace {

bool AssertValidText(std::string& AValue, ZEN_Result& AResult, const std::string& AErrorIfInvalid,
                     bool AMustNotBeEmpty, bool AAllowInvalidFileSymbols, bool AIsName) {
  if (AMustNotBeEmpty && AValue.empty()) {
    SetResultError(AResult, AErrorIfInvalid);
    return false;
  }
  std::string detail;
  if (!AAllowInvalidFileSymbols && !AssertValidFilesystemChars(AValue, detail)) {
    SetResultError(AResult, AErrorIfInvalid + "\n" + detail);
    return false;
  }
  // Whatever the symbols allowed, no control character and no line or paragraph break: a
  // name that holds one could never be looked up by a filter (which takes no control
  // character inside a string and no break in a name's one line), and the message names
  // none of them. Refused: C0 (tab, CR and LF too), DEL, C1 (U+0080..U+009F, NEL among
  // them) and U+2028, U+2029 as UTF-8 writes them.
  const size_t n = AValue.size();
  for (size_t i = 0; i < n; ++i) {
    const auto u = static_cast<unsigned char>(AValue[i]);
    const auto next = [&](size_t k) { return i + k < n ? static_cast<unsigned char>(AValue[i + k]) : 0; };
    const bool control = u < 32 || u == 0x7F || (u == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) ||
                         (u == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9));
    if (control) {
      SetResultError(AResult, AErrorIfInvalid + "\nControl characters are not permitted.");
      return false;
    }
  }
  // A name is text: bytes that are no UTF-8 would reach the store, which refuses them with
  // an error of its own, or be stored as a name no one can type.
  if (FirstInvalidUtf8(AValue) != std::string::npos) {
    SetResultError(AResult, AErrorIfInvalid + "\nText that is not UTF-8 is not permitted.");
    return false;
  }
  // Nor may a name hide characters that show nothing or turn the text around: "A\u200BB"
  // or a name behind a right-to-left override looks like another name that it is not.
  if (FirstInvisibleOrDirectionCharacter(AValue) != std::string::npos) {
    SetResultError(AResult, AErrorIfInvalid + "\nInvisible characters and direction marks are not permitted.");
    return false;
  }
  // One name, one spelling: a letter written with a combining accent is the same name as
  // the letter that carries it, so the name is kept, stored and compared in its composed
  // form.
  AValue = ComposedForm(AValue);
  // A name stands for itself, never for a folder's own place or its parent's.
  if (AMustNotBeEmpty && (AValue == "." || AValue == "..")) {
    SetResultError(AResult, AErrorIfInvalid + "\n\".\" and \"..\" are not permitted as names.");
    return false;
  }
  // Nor is a name blank, or blanks and dots only (" ", a no-break space, ". "): it shows
  // nothing a reader could tell from another such name, or looks like "." or "..".
  if (AMustNotBeEmpty && IsMadeOfDotsAndBlanks(AValue)) {
    SetResultError(AResult, AErrorIfInvalid + "\nA name made of blanks and dots only is not permitted.");
    return false;
  }
  if (!AIsName || AValue.empty()) return true;
  // A name is what a reader tells it by. So it holds nothing whose look no one defines
  // (private use, unassigned, noncharacters) or that shows nothing of its own (format
  // characters such as U+FFF9..U+FFFB) ...
  if (FirstRefusedNameCharacter(AValue) != std::string::npos) {
    SetResultError(AResult, AErrorIfInvalid + "\nPrivate-use, unassigned, format and noncharacters are not permitted.");
    return false;
  }
  // ... no mark without a character to mark ...
  if (StartsWithCombiningMark(AValue)) {
    SetResultError(AResult, AErrorIfInvalid + "\nA name may not begin with a combining mark.");
    return false;
  }
  // ... no blank at either end, which no list shows ("A" and "A " would look one name). The
  // name is refused rather than trimmed: what is stored is what the caller sent, or nothing.
  if (HasBlankAtEnds(AValue)) {
    SetResultError(AResult, AErrorIfInvalid + "\nBlanks at the start or end of a name are not permitted.");
    return false;
  }
  // ... and at least one character a reader sees that is not a dot, nor one of the dots
  // that look like it ("\uFF0E\uFF0E" and "\u2024\u2024" read as "..").
  if (!HasVisibleCharacterOtherThanDots(AValue)) {
    SetResultError(AResult, AErrorIfInvalid + "\nA name must hold a visible character other than a dot.");
    return false;
  }
  return true;
}

}  // namespace

}  // namespace quarn
