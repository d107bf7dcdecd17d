// The repeater, the widget base and the file uploader of the standard control library.
//
//  - Repeater repeats the controls placed in it once per record of its own data source,
//    in a form or a report. When its template is applied it builds a small inner form
//    (RepeaterForm) whose one detail band (TRepeaterBand) holds a panel with the
//    repeater's controls, and a SubForm child that embeds that form; when drawn, it runs
//    the inner form's generator over its records on the outer document's canvas. The
//    controls of row n carry "__n" in their ids.
//  - Widget is the base of composite controls that set up their parts in code.
//  - FileUploader writes an HTML upload form posting, into a hidden frame, to the upload
//    handler ("?cls=upl") with the caller's "SessionID", so that the handler's POST limit
//    and blob access check apply; its hidden fields name the control, form, table and
//    field the file belongs to. Every value written into the page is escaped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "documents/Forms.h"
#include "documents/StdButtons.h"
#include "documents/StdComposites.h"
#include "documents/StdContainers.h"
#include "documents/StdEdits.h"

namespace quarn {

class Repeater;
class TRepeaterBand;
class TAnyDBRecordset;

// A notification with the control that sends it.
using TControlNotifyEvent = TControlEvent<TWebControl&>;

// The inner form of a repeater: not a catalog document; its data source is the
// repeater's, read through the connector of that catalog table or query.
class RepeaterForm : public Form {
  QUARN_CLASS(RepeaterForm, Form)
 public:
  RepeaterForm();
  RepeaterForm(THttpServer* AHttpServer, Repeater* ARepeater);

  Repeater* FRepeater = nullptr;  // not owned

  // The document's binding; for the detail band the repeater's OnExecute follows.
  void BindParameters(TBandType ABandType) override;
  TDatabaseServiceConnector* GetDBConnector() override;
  std::unique_ptr<TContentGenerator> CreateGenerator() override;
};

// The detail band of a repeater's inner form: no markup of its own, and on a PDF canvas it
// lets its controls draw.
class TRepeaterBand : public Band {
  QUARN_CLASS(TRepeaterBand, Band)
 public:
  TRepeaterBand() = default;
  TRepeaterBand(TWebControl* AParent, std::string AName);
  bool RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) override;
  bool RenderPDF(TPDFCanvas& Canvas) override;
};

class Repeater : public Container {
  QUARN_CLASS(Repeater, Container)
 public:
  Repeater();
  Repeater(TWebControl* AParent, std::string AName);
  ~Repeater() override;

  // --- published
  std::string fDataSource;
  std::string fSQLFilter;
  int32_t fMaxRepeats = 0;             // most rows in a form; 0 or less: no limit
  TControlNotifyEvent OnExecute;       // the inner form binds its detail parameters
  TControlNotifyEvent OnAfterPrepare;  // the inner form is prepared

  // --- built by SetupRepeater (owned through the tree: FSubform is a child of the
  // repeater, FForm its sub-document, DetailBand a child of FForm, FContainer of DetailBand)
  Container* FContainer = nullptr;
  RepeaterForm* FForm = nullptr;
  SubForm* FSubform = nullptr;
  TRepeaterBand* DetailBand = nullptr;

  void InitFromTemplate(TWebControl& Template) override;
  // Hands the filter to the inner form and readies its generator for a run.
  virtual void Prepare();
  void Draw(TWebCanvas& Canvas) override;
  TWebControl* GetChildControlByName(std::string_view AName) override;
  TWebControl* GetPartByID(std::string_view AID) override;
  // The first control of class C among the repeater's own children, else among the
  // repeated controls.
  template <class C>
  C* GetRepeatedPart() {
    if (C* p = GetPart<C>()) return p;
    return FContainer ? FContainer->GetPart<C>() : nullptr;
  }

  TAnyDBRecordset* GetProperty_RecordSet();
  void SetProperty_RecordSet(TAnyDBRecordset* ARecordSet);
  TRepeaterBand* GetProperty_DetailBand() { return DetailBand; }
  // The inner form's generator (made on first use); nullptr before set-up.
  TWebDocumentGenerator* InnerGenerator();

 protected:
  void SetupRepeater();
  // The band and every control below it marked as belonging to the band; data-bound
  // controls as showing a field, "=..." ones as expressions.
  void SetupVariantControls(TWebControl& AControl);
  // What the inner form takes over from the outer document before a run.
  void SyncInnerForm();
};

// Composite controls that set up their parts in code.
class Widget : public Container {
  QUARN_CLASS(Widget, Container)
 public:
  Widget();
  Widget(TWebControl* AParent, std::string AName);

  bool IsWidget() const override { return true; }
  // Empty here; subclasses make or find their parts.
  virtual void InitializeParts() {}
  void Loaded() override;
  void InitFromTemplate(TWebControl& Template) override;
  // Exactly one child, whose size is defined by its content.
  bool IsSizeDefinedByContent() override;
};

// The read-only edit of an uploader that shows the chosen file's name.
class FileEdit : public TextEdit {
  QUARN_CLASS(FileEdit, TextEdit)
 public:
  FileEdit();
  FileEdit(TWebControl* AParent, std::string AName);
};

class FileSelectButton : public Button {
  QUARN_CLASS(FileSelectButton, Button)
 public:
  FileSelectButton() = default;
  FileSelectButton(TWebControl* AParent, std::string AName) : Button(AParent, std::move(AName)) {}
};

class FileSubmitButton : public Button {
  QUARN_CLASS(FileSubmitButton, Button)
 public:
  FileSubmitButton() = default;
  FileSubmitButton(TWebControl* AParent, std::string AName) : Button(AParent, std::move(AName)) {}
};

// The query string the upload form posts to: "?cls=upl", and the caller's session when
// the request carries one ("&SessionID=" + the value, percent-encoded).
std::string UploadActionURL(std::string_view ASessionID);

class FileUploader : public Container {
  QUARN_CLASS(FileUploader, Container)
 public:
  FileUploader();
  FileUploader(TWebControl* AParent, std::string AName);

  TBoolean fShowSubmitButton = false;  // read by the browser's script

  void InitFromTemplate(TWebControl& Template) override;
  void RenderControlHTML(THTMLCanvas& Canvas) override;
  // The caller's "SessionID" (URL parameter of the request the document is made for).
  std::string CallerSessionID();
};

}  // namespace quarn
