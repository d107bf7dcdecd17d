/*
 * Writes list boxes and combo box drop-downs as HTML lists, and reads the entries of lookup combo
 * boxes from the database. Settings arrive through InitFromTemplate, and a combo's Loaded then
 * completes them from the catalog. The query runs on the first request for the lookup lists,
 * normally when the drop-down part renders, and the combo keeps the result; a later change of the
 * lookup settings does not cause another read. Texts and values sit in two lists, joined by an
 * index held in each text's object slot, so sorting the texts leaves the pairing intact.
 */
#include "documents/StdLists.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemLog.h"
#include "base/TextForms.h"
#include "data/SystemDatabase.h"
#include "documents/SystemControlsSTD.h"
#include "documents/WebCanvas.h"
#include "documents/WebDocument.h"
#include "documents/WebDocumentUtils.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"

namespace quarn {

// The quoted names are the attributes a template writes: Sorted="True" ends up in fSorted.
// Renaming one breaks the templates that use it.
QUARN_DEFINE_CLASS(ListBox, TWebControl,
                   QMember(ListBox, Items),
                   QMemberAs(ListBox, fSorted, "Sorted"),
                   QMemberAs(ListBox, fEncodeHTMLEntities, "EncodeHTMLEntities"))
QUARN_DEFINE_CLASS(ListBoxItem, Button)
QUARN_DEFINE_CLASS(PopupListbox, ListBox, QMember(PopupListbox, Values))
QUARN_DEFINE_ABSTRACT_CLASS(ButtonEditor, TWebControlContainer)
QUARN_DEFINE_CLASS(ComboBox, ButtonEditor,
                   QMemberAs(ComboBox, fLookupTextField, "LookupTextField"),
                   QMemberAs(ComboBox, fLookupDataField, "LookupDataField"),
                   QMemberAs(ComboBox, fLookupDataSource, "LookupDataSource"),
                   QMemberAs(ComboBox, fLookupMaxRecords, "LookupMaxRecords"),
                   QMemberAs(ComboBox, fItems, "Items"),
                   QMemberAs(ComboBox, fStyle, "Style"))
QUARN_DEFINE_CLASS(ComboInplaceEdit, TextEditPart)
QUARN_DEFINE_CLASS(ComboInplaceButton, ButtonPart)

void RegisterStdLists() {
  TWebControlFactory& f = WebControlFactory();
  const TWebControlCategory form = WebControlCategory(ccForm);
  // ButtonEditor is not registered, being defined as abstract above.
  f.RegisterWebControl(ComboBox::StaticClassInfo(), form);
  f.RegisterWebControl(ListBox::StaticClassInfo(), form);
  f.RegisterWebControl(ComboInplaceButton::StaticClassInfo(), form);
  f.RegisterWebControl(ComboInplaceEdit::StaticClassInfo(), form);
  f.RegisterWebControl(PopupListbox::StaticClassInfo(), form);
  f.RegisterWebControl(ListBoxItem::StaticClassInfo(), form);
}

TObject* LookupIndexObject(int AIndex) {
  // The result is a number in pointer form and must never be dereferenced or freed. Index 4 is
  // stored as 5.
  return reinterpret_cast<TObject*>(static_cast<intptr_t>(AIndex) + 1);
}

int LookupObjectIndex(const TObject* AObject) {
  // Undoes the shift, so 5 gives 4 again. Any other pointer gives a meaningless number, which is
  // why GetItemValue checks the range before using it.
  return static_cast<int>(reinterpret_cast<intptr_t>(AObject) - 1);
}

// ---------------------------------------------------------------------------------------
// ListBox.

ListBox::ListBox() { CtrlStyles |= CtrlStyle(csOverflow) | CtrlStyle(csBackgroundImg); }

ListBox::ListBox(TWebControl* AParent, std::string AName) : ListBox() { AttachTo(AParent, std::move(AName)); }

void ListBox::SetItems(const TStringList& AItems) {
  Items.Assign(AItems);
  // The box's own flag decides: new entries are sorted even when the list they came from was not.
  if (fSorted && !Items.Sorted()) Items.SetSorted(true);
}

void ListBox::SetSorted(bool AValue) {
  if (AValue == static_cast<bool>(fSorted)) return;
  fSorted = AValue;
  // After switching off, new entries go to the end: a fifth entry lands at index 4 whatever its
  // text.
  Items.SetSorted(AValue);
}

void ListBox::InitFromTemplate(TWebControl& Template) {
  TWebControl::InitFromTemplate(Template);
  auto* t = dynamic_cast<ListBox*>(&Template);
  // A template of another class contributes only the settings TWebControl copies.
  if (!t) return;
  Items.Assign(t->Items);
  // The template reader fills the list without sorting it: a sorted box sorts its copy.
  if (t->fSorted && !Items.Sorted()) Items.SetSorted(true);
  // Set directly, not through SetSorted, because the entries have already been sorted above where
  // needed.
  fSorted = t->fSorted;
  fEncodeHTMLEntities = t->fEncodeHTMLEntities;
}

std::string ListBox::GetItemName(int AIndex) {
  const std::string& text = Items.Get(AIndex);
  return fEncodeHTMLEntities ? HTMLEscape(text) : text;
}

std::string ListBox::GetItemValue(int AIndex) { return Items.Get(AIndex); }

std::string ListBox::GetCtrlTabIndexValue() { return " tabindex=\"" + std::to_string(fTabOrder) + "\""; }

// The call is virtual: PopupListbox answers with an empty string, so a drop-down list shares this
// code without becoming a tab stop.
std::string ListBox::GetCtrlHTMLStyle() { return TWebControl::GetCtrlHTMLStyle() + GetCtrlTabIndexValue(); }

// The tabindex makes the box focusable, and browsers would otherwise draw a focus outline around
// it.
std::string ListBox::GetCtrlInnerHTMLStyle() { return TWebControl::GetCtrlInnerHTMLStyle() + "outline:none;"; }

std::string ListBox::EntryStyle() {
  std::string style = "list-style-type:none;";
  if (ListBoxItem* item = GetPart<ListBoxItem>()) {
    // The part's padding turns into the margin of each entry. Left 2, top 1, right 2, bottom 1
    // comes out in CSS order as 1px 2px 1px 2px.
    const TPVMargins& p = *item->fPadding;
    const std::string margin = GetPaddingOrMarginStr(p.FLeft, p.FTop, p.FRight, p.FBottom);
    if (!margin.empty()) style += "margin:" + margin + ";";
    if (item->FControlBackground && item->FControlBackground->GetProperty_HasBackground())
      style += item->FControlBackground->GetProperty_BackgroundDivStyle();
  }
  return style;
}

void ListBox::RenderControlHTML(THTMLCanvas& Canvas) {
  const std::string entryStyle = EntryStyle();
  // The list element's id is the control's id with "List" added: for a box LSort on the form Lists
  // it begins with Lists_LSortList.
  Canvas.WritelnString("<ul " + GetCtrlIDExt("List") + GetCtrlEnabledState() +
                       " style=\"position:absolute;overflow:auto;padding:0px;margin:0px;" +
                       HTMLAttributeEscape(GetCtrlInnerHTMLPositionStyle() + GetCtrlInnerHTMLSizeStyle()) + "\">");
  for (int i = 0; i < Items.Count(); ++i) {
    const std::string name = GetItemName(i);
    // A fresh copy for each entry, so the height added for an empty one does not carry over to the
    // next.
    std::string style = entryStyle;
    // An empty entry keeps the height of a line.
    if (name.empty()) style += "height:" + std::to_string(fFont->GetProperty_Size()) + "pt;";
    // The name is written as it comes because GetItemName has already settled its escaping; a
    // second pass would show entities as text. The value arrives raw and is escaped here.
    Canvas.WritelnString("<li style=\"" + HTMLAttributeEscape(style) + "\" itemvalue=\"" +
                         HTMLAttributeEscape(GetItemValue(i)) + "\">" + name + "</li>");
  }
  Canvas.WritelnString("</ul>");
}

ListBoxItem::ListBoxItem(TWebControl* AParent, std::string AName) : ListBoxItem() {
  AttachTo(AParent, std::move(AName));
}

// ---------------------------------------------------------------------------------------
// PopupListbox.

PopupListbox::PopupListbox(TWebControl* AParent, std::string AName) : PopupListbox() {
  AttachTo(AParent, std::move(AName));
}

void PopupListbox::InitFromTemplate(TWebControl& Template) {
  ListBox::InitFromTemplate(Template);
  // Entry objects are positions in Values, so copied entries need the same values in the same
  // order.
  if (auto* t = dynamic_cast<PopupListbox*>(&Template)) Values.Assign(t->Values);
}

std::string PopupListbox::GetItemName(int AIndex) {
  // The flag is set only while rendering; a call before that follows EncodeHTMLEntities like any
  // other list.
  if (fFromLookup) return HTMLEscape(Items.Get(AIndex));
  return ListBox::GetItemName(AIndex);
}

std::string PopupListbox::GetItemValue(int AIndex) {
  // With two values, an entry holding index 1 gives the second one. An entry holding index 2, or
  // no object (-1), falls back to its own text.
  const int index = LookupObjectIndex(Items.GetObject(AIndex));
  if (index >= 0 && index < Values.Count()) return Values.Get(index);
  return Items.Get(AIndex);
}

void PopupListbox::RenderControlHTML(THTMLCanvas& Canvas) {
  if (auto* combo = dynamic_cast<ComboBox*>(Parent); combo && combo->InLookupMode()) {
    // Has to happen before the base class writes the list. Entries from the template are replaced,
    // even when the lookup yields nothing.
    combo->GetLookupValues(Items, Values);
    fFromLookup = true;
  }
  ListBox::RenderControlHTML(Canvas);
}

// ---------------------------------------------------------------------------------------
// ButtonEditor and ComboBox.

ButtonEditor::ButtonEditor() { CtrlStyles |= CtrlStyle(csBackgroundImg); }

ButtonEditor::ButtonEditor(TWebControl* AParent, std::string AName) : ButtonEditor() {
  AttachTo(AParent, std::move(AName));
}

ComboBox::ComboBox() = default;

ComboBox::ComboBox(TWebControl* AParent, std::string AName) : ComboBox() { AttachTo(AParent, std::move(AName)); }

TStringList& ComboBox::GetItems() {
  // With a drop-down part the entries in use are the part's; fItems answers only for a combo
  // without one.
  if (PopupListbox* list = GetPart<PopupListbox>()) return list->Items;
  return fItems;
}

void ComboBox::SetItems(const TStringList& AItems) { fItems.Assign(AItems); }

bool ComboBox::GetSorted() {
  PopupListbox* list = GetPart<PopupListbox>();
  return list && list->fSorted;
}

void ComboBox::InitFromTemplate(TWebControl& Template) {
  TWebControlContainer::InitFromTemplate(Template);
  auto* t = dynamic_cast<ComboBox*>(&Template);
  if (!t) return;
  // Only settings are copied, not lists already read, so each combo made from a template runs its
  // own lookup.
  fLookupTextField = t->fLookupTextField;
  fLookupDataField = t->fLookupDataField;
  fLookupDataSource = t->fLookupDataSource;
  fLookupMaxRecords = t->fLookupMaxRecords;
  fStyle = t->fStyle;
  fItems.Assign(t->fItems);
}

void ComboBox::Loaded() {
  ButtonEditor::Loaded();
  if (fStyle == csDropDownList)
    if (TextEditPart* edit = GetPart<TextEditPart>()) {
      edit->fReadOnly = true;
      edit->fCursor = -2;  // the arrow
    }
  // Comes after the template's settings are in place, since it fills only those still empty.
  CheckRelationship();
}

void ComboBox::CheckRelationship() {
  if (fDataField.empty()) return;
  TDBFieldInfo* field = Catalog().GetTableFieldByName(GetDBSource(), fDataField);
  if (!field || field->FieldRelationshipKind == frkNone) return;
  // Each setting is filled by itself, so a template can name its own text field and leave the rest
  // to the catalog. A field Customer related to the table Lookup supplies Label, Key and Lookup,
  // which puts a combo with nothing but a DataField into lookup mode.
  if (fLookupTextField.empty()) fLookupTextField = field->RelatedLabelField;
  if (fLookupDataField.empty()) fLookupDataField = field->RelatedKeyField;
  if (fLookupDataSource.empty()) fLookupDataSource = field->RelatedTable;
}

std::string ComboBox::GetProperty_DBValue() { return PlainFieldText(*this); }

std::string ComboBox::GetCtrlTabIndexValue() { return " tabindex=\"" + std::to_string(fTabOrder) + "\""; }

std::string ComboBox::GetCtrlHTMLStyle() { return ButtonEditor::GetCtrlHTMLStyle() + GetCtrlTabIndexValue(); }

TStringList& ComboBox::GetProperty_LookupItems() {
  // A null pointer means not read yet; an empty list counts as read and is not tried again.
  if (!fLookupItems) LoadLookupItems();
  return *fLookupItems;
}

TStringList& ComboBox::GetProperty_LookupValues() {
  // One load fills both lists, so it does not matter which getter is called first.
  if (!fLookupValues) LoadLookupItems();
  return *fLookupValues;
}

void ComboBox::GetLookupValues(TStringList& AItems, TStringList& AValues) {
  // Entry for entry, in the lookup's order: a list that keeps itself sorted would drop equal
  // texts (each stands for a value of its own) or reorder them.
  AItems.Clear();
  AItems.SetSorted(false);
  // The objects copied with the texts index AValues, so both lists must come from the same read.
  AItems.AddStrings(GetProperty_LookupItems());
  AValues.Clear();
  AValues.SetSorted(false);
  AValues.AddStrings(GetProperty_LookupValues());
}

bool ComboBox::BuildSQLSelect(TTableData& ADataset, TDatabaseServiceConnector& AConnector,
                              TLookupStatement& AStatement) {
  // The columns as the catalog names them; a name the catalog does not know never reaches
  // the statement.
  TDBFieldInfo* data = ADataset.GetFieldByName(fLookupDataField);
  TDBFieldInfo* text = ADataset.GetFieldByName(fLookupTextField);
  // A query brings its own SQL. The column names then serve only to find the fields in its result,
  // so a name unknown to the catalog can be passed on as it stands. An empty statement ends the
  // lookup without a log entry.
  if (auto* query = dynamic_cast<TQueryData*>(&ADataset)) {
    AStatement.SQL = query->SystemSQL;
    AStatement.DataColumn = data ? data->SysName : fLookupDataField;
    AStatement.TextColumn = text ? text->SysName : fLookupTextField;
    return !AStatement.SQL.empty();
  }
  if (!data || !text) {
    // When both fields are missing, only the data field is named.
    Logger().Warn("Combo box '" + Name + "': the lookup table '" + ADataset.Name + "' has no field '" +
                  (data ? fLookupTextField : fLookupDataField) + "'; no entries read.");
    return false;
  }
  AStatement.DataColumn = data->SysName;
  AStatement.TextColumn = text->SysName;
  // For the fields Key and Label of the table Lookup this gives SELECT "ID","NAME" FROM
  // "LOOKUP60". There is no ORDER BY: rows come in whatever order the database delivers them.
  AStatement.SQL = "SELECT " + AConnector.GetSQLID(data->SysName);
  // One field can serve as both value and text; its column is then selected once and found twice
  // in the result.
  if (text != data) AStatement.SQL += "," + AConnector.GetSQLID(text->SysName);
  AStatement.SQL += " FROM " + AConnector.GetSQLID(ADataset.SysName);
  return true;
}

void ComboBox::LoadLookupItems() {
  // Both lists are created before any early return, because the getters dereference them even when
  // nothing could be read.
  fLookupItems = std::make_unique<TStringList>();
  fLookupValues = std::make_unique<TStringList>();
  TStringList& items = *fLookupItems;
  // Never sorted: the entries record positions in this list, which must not move as rows are
  // added.
  TStringList& values = *fLookupValues;
  if (GetSorted()) {
    // Equal texts are kept: each stands for a value of its own.
    items.SetDuplicates(TDuplicates::dupAccept);
    items.SetSorted(true);
  }
  if (fLookupDataSource.empty() || (fLookupDataField.empty() && fLookupTextField.empty())) return;
  TTableData* dataset = Catalog().GetProperty_DatasetData(fLookupDataSource);
  if (!dataset) return;
  TDatabaseServiceConnector* connector = AsDatabaseConnector(dataset->DBServiceConnector());
  // A connector without record sets leaves the lists empty and logs nothing.
  if (!connector || !connector->Capabilities().Contains(dcSupportsRecordset)) return;

  const std::string dbCharset = GetDBCharset();
  const std::string targetCharset = BrowserCharSetToDatabaseCharSet(Catalog().XAppBrowserCharSet);
  // The texts read, each with the index of its value, in the order read; they go into the
  // list once the read has ended, also when it failed part way.
  std::vector<std::pair<std::string, int>> read;
  // The transfer sits in a destructor so that each return below, and a caught exception, passes
  // through it. The object is declared after the vector and is therefore destroyed while the
  // vector still exists. In a sorted list, rows 2, 4 and 5 with equal texts go in as 5, 4, 2, each
  // ahead of the one before, and end up as 2, 4, 5.
  struct TAddRead {
    TStringList& Items;
    std::vector<std::pair<std::string, int>>& Read;
    ~TAddRead() {
      // A sorted list puts a text before the equal ones it holds already: the texts go in
      // from the last read, so that equal texts keep the order they were read in.
      if (Items.Sorted())
        for (auto it = Read.rbegin(); it != Read.rend(); ++it) Items.AddObject(it->first, LookupIndexObject(it->second));
      else
        for (const auto& [text, index] : Read) Items.AddObject(text, LookupIndexObject(index));
    }
  } addRead{items, read};
  // Declared outside the try block so that it outlives the record set, also when an exception
  // leaves the block.
  std::unique_ptr<TDatabaseServiceConnection> connection;
  try {
    TLookupStatement statement;
    if (!BuildSQLSelect(*dataset, *connector, statement)) return;
    connection = connector->CreateConnection();
    if (!connection) return;
    connection->SetConnected(true);
    std::unique_ptr<TAnyDBRecordset> rs = connection->CreateDBRecordset(statement.SQL, dataset->Name, nullptr, false);
    if (!rs) return;
    // The order is prepare, bind, open, because the query runs with the values bound by then.
    // Without a document or server the binding gets a null request and the dataset's defaults.
    if (dataset->IsParametric) {
      rs->Prepare();
      // Request values travel as bound parameters only.
      THttpServer* server = WebDocument ? WebDocument->HTTPServer : nullptr;
      BindDocumentParameters(*rs, server ? server->Request : nullptr, dataset->ParamDefaults);
    }
    rs->Open();
    TAnyDBField* text = rs->FindField(statement.TextColumn);
    TAnyDBField* data = rs->FindField(statement.DataColumn);
    if (!text || !data) {
      Logger().Warn("Combo box '" + Name + "': the lookup '" + fLookupDataSource + "' gives no column '" +
                    (data ? statement.TextColumn : statement.DataColumn) + "'; no entries read.");
      return;
    }
    for (rs->First(); !rs->Eof(); rs->Next()) {
      // Checked before a row is taken: 0 reads none, 50 stops at the 51st row, a negative limit
      // reads all. It counts rows as read, before sorting, so a sorted list of 50 holds the first
      // 50 rows delivered, not the first 50 by text.
      if (fLookupMaxRecords >= 0 && static_cast<int>(read.size()) >= fLookupMaxRecords) break;
      const std::string value = ChangeEncoding(data->AsString(), dbCharset, targetCharset);
      const std::string caption = ChangeEncoding(text->AsString(), dbCharset, targetCharset);
      // Both fields are read and converted before either is stored, so a row that fails there
      // leaves no value without a text. The third row's value lands at index 2.
      read.emplace_back(caption, values.Add(value));
    }
  } catch (const std::exception& E) {
    // The exception ends here, so the page still renders: a query that fails on its 30th row logs
    // 29 entries and shows those 29.
    Logger().Warn("Combo box '" + Name + "': reading the lookup '" + fLookupDataSource + "' stopped after " +
                  std::to_string(read.size()) + " entries: " + E.what());
  }
}

// ---------------------------------------------------------------------------------------
// The parts.

ComboInplaceEdit::ComboInplaceEdit(TWebControl* AParent, std::string AName) : ComboInplaceEdit() {
  AttachTo(AParent, std::move(AName));
}

std::string ComboInplaceEdit::GetProperty_Value() {
  // The combo's value is used only when it has both IsVariant and a DBField; otherwise the edit
  // part answers for itself.
  if (Parent && Parent->IsVariant && Parent->DBField) return Parent->GetProperty_Value();
  return TextEditPart::GetProperty_Value();
}

std::string ComboInplaceEdit::DataFieldSysName() {
  // The edit part works on the combo's field, so name and field info come from the combo; the
  // part's own answer counts only without a parent.
  return Parent ? Parent->DataFieldSysName() : TextEditPart::DataFieldSysName();
}

TDBFieldInfo* ComboInplaceEdit::GetDBFieldInfo(bool UseBase) {
  return Parent ? Parent->GetDBFieldInfo(UseBase) : TextEditPart::GetDBFieldInfo(UseBase);
}

ComboInplaceButton::ComboInplaceButton(TWebControl* AParent, std::string AName) : ComboInplaceButton() {
  AttachTo(AParent, std::move(AName));
}

}  // namespace quarn
