// List boxes and combo boxes of the standard control library.
//
//  - ListBox writes its entries as an HTML list: one `li` per entry, the entry's value in
//    its "itemvalue" attribute; ListBoxItem is a part that only carries the padding and
//    background of the entries;
//  - PopupListbox is the drop-down list of a combo box; its entries may point into a
//    second list of values;
//  - ButtonEditor is the base of editors made of an edit part and a button part;
//  - ComboBox is such an editor with a drop-down list; in lookup mode its entries are read
//    from a table or query of the catalog.
//
// Lookups: the statement is built from the catalog's own names of the table and its
// columns (never from the template's texts), request values reach a parametric query only
// as bound parameters, and a read that fails keeps what was read and logs a warning.
// Entry texts read from the database are always escaped; template entries are escaped
// unless EncodeHTMLEntities is off (then they are the author's markup). Values are
// escaped in their attribute.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "documents/StdButtons.h"
#include "documents/StdEdits.h"
#include "documents/WebContainers.h"
#include "documents/WebControls.h"

namespace quarn {

class TDatabaseServiceConnector;
class TDBFieldInfo;
class TTableData;

// The entry objects of lookup lists: the index of the entry's value in the value list.
// Kept shifted by one, so that an entry without an object (nullptr) is never mistaken for
// the first value.
TObject* LookupIndexObject(int AIndex);
// The index an entry object stands for; -1 for nullptr.
int LookupObjectIndex(const TObject* AObject);

class ListBox : public TWebControl {
  QUARN_CLASS(ListBox, TWebControl)
 public:
  ListBox();
  ListBox(TWebControl* AParent, std::string AName);

  TStringList Items;
  TBoolean fSorted = false;
  TBoolean fEncodeHTMLEntities = true;

  void SetItems(const TStringList& AItems);
  bool GetSorted() const { return fSorted; }
  // Stores the flag and sorts the entries (or stops keeping them sorted).
  void SetSorted(bool AValue);

  // The text of entry i as written into the page.
  virtual std::string GetItemName(int AIndex);
  // The value of entry i (unescaped; escaped where it is written).
  virtual std::string GetItemValue(int AIndex);
  // The tab-index attribute (leading blank), or empty.
  virtual std::string GetCtrlTabIndexValue();

  void InitFromTemplate(TWebControl& Template) override;
  std::string GetCtrlHTMLStyle() override;
  std::string GetCtrlInnerHTMLStyle() override;
  void RenderControlHTML(THTMLCanvas& Canvas) override;

  // The style of every entry: list style, the margins and background of a ListBoxItem part.
  std::string EntryStyle();
};

class ListBoxItem : public Button {
  QUARN_CLASS(ListBoxItem, Button)
 public:
  ListBoxItem() = default;
  ListBoxItem(TWebControl* AParent, std::string AName);
};

class ComboBox;

class PopupListbox : public ListBox {
  QUARN_CLASS(PopupListbox, ListBox)
 public:
  PopupListbox() = default;
  PopupListbox(TWebControl* AParent, std::string AName);

  TStringList Values;

  std::string GetItemName(int AIndex) override;
  std::string GetItemValue(int AIndex) override;
  std::string GetCtrlTabIndexValue() override { return {}; }
  void InitFromTemplate(TWebControl& Template) override;
  void RenderControlHTML(THTMLCanvas& Canvas) override;

 private:
  // The entries came from the database (a lookup): always escaped.
  bool fFromLookup = false;
};

class ButtonEditor : public TWebControlContainer {
  QUARN_CLASS(ButtonEditor, TWebControlContainer)
 public:
  ButtonEditor();
  ButtonEditor(TWebControl* AParent, std::string AName);
};

enum TComboStyle : uint8_t { csDropDown, csDropDownList };
QUARN_ENUM(TComboStyle, "csDropDown|csDropDownList");

// How a lookup is read: the statement and the names of the two columns in its result.
struct TLookupStatement {
  std::string SQL;
  std::string DataColumn;
  std::string TextColumn;
};

class ComboBox : public ButtonEditor {
  QUARN_CLASS(ComboBox, ButtonEditor)
 public:
  ComboBox();
  ComboBox(TWebControl* AParent, std::string AName);

  std::string fLookupTextField;
  std::string fLookupDataField;
  std::string fLookupDataSource;
  int32_t fLookupMaxRecords = 50;  // negative: no limit
  TStringList fItems;
  TComboStyle fStyle = csDropDown;

  TStringList& GetItems();
  void SetItems(const TStringList& AItems);
  // The Sorted flag of the drop-down list part; false without one.
  bool GetSorted();
  bool InLookupMode() const { return !fLookupDataField.empty() && !fLookupDataSource.empty(); }
  // Plain text (see PlainFieldText): the edit part escapes the value where it writes it.
  std::string GetProperty_DBValue() override;
  // The lists read in lookup mode (read on first use).
  TStringList& GetProperty_LookupItems();
  TStringList& GetProperty_LookupValues();
  // Copies the lookup texts and values into the two lists, entry for entry and in the
  // lookup's order (the lists stop keeping themselves sorted).
  void GetLookupValues(TStringList& AItems, TStringList& AValues);
  // A relationship field of the catalog fills the lookup settings the template left empty.
  void CheckRelationship();
  // The statement of the lookup; false (and a warning in the log) when the catalog does
  // not describe the source or one of its columns.
  bool BuildSQLSelect(TTableData& ADataset, TDatabaseServiceConnector& AConnector, TLookupStatement& AStatement);
  // Reads the lookup entries; called on first use of the lists.
  void LoadLookupItems();

  virtual std::string GetCtrlTabIndexValue();
  std::string GetCtrlHTMLStyle() override;
  std::string GetProperty_Caption() override { return {}; }
  void InitFromTemplate(TWebControl& Template) override;
  void Loaded() override;

 private:
  std::unique_ptr<TStringList> fLookupItems, fLookupValues;
};

class ComboInplaceEdit : public TextEditPart {
  QUARN_CLASS(ComboInplaceEdit, TextEditPart)
 public:
  ComboInplaceEdit() = default;
  ComboInplaceEdit(TWebControl* AParent, std::string AName);

  std::string GetProperty_Value() override;
  std::string DataFieldSysName() override;
  TDBFieldInfo* GetDBFieldInfo(bool UseBase) override;
};

class ComboInplaceButton : public ButtonPart {
  QUARN_CLASS(ComboInplaceButton, ButtonPart)
 public:
  ComboInplaceButton() = default;
  ComboInplaceButton(TWebControl* AParent, std::string AName);
};

}  // namespace quarn
