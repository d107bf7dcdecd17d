// Forms: documents written as HTML.
//
//  - Form: the document of a form; its view mode comes from the URL parameter "ViewMode",
//    else its default parameter "ViewMode"; it writes the hidden inputs of its record count
//    (exact when its document header or footer band shows it) and starting offset;
//  - TFormGenerator walks the bands of a form and lets each band draw itself;
//  - TFormServer answers "form" and "xform" requests: a copy of the catalog's form, its
//    records read on one connection, written as HTML. A form the catalog does not hold, a
//    refused filter or a bad instance name answer 400 "text/plain" with "####" and the
//    message; a caller the document access check refuses gets 403 "Access denied!";
//  - the bands of forms are the control library's (documents/StdContainers.h).
//
// The unit installs the noscript renderer of the page server and the document maker of
// the catalog's form templates in RegisterDocumentControls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/DocumentGenerator.h"

namespace quarn {

class THTMLCanvas;

// "vmSingle" and "vmContinuousEditable" (any case) name those modes; anything else is
// vmContinuous.
TPageViewMode StringToViewMode(std::string_view AText);

class Form : public TWebDocument {
  QUARN_CLASS(Form, TWebDocument)
 public:
  Form();
  ~Form() override;

  bool PrintBand = true;
  bool MoveLayout = true;

  // Columns: with more than one column (and a view mode other than vmSingle) the detail
  // rows are laid out across then down (clHorizontal, clHorizontalFixed: a new row after
  // ColumnCount rows) or down then across (clVertical, clVerticalFixed: each run of detail
  // rows split into ColumnCount columns of equal height, the first ones taking the rest);
  // clFlow leaves the rows to the browser. Template properties, copied to each request's
  // copy.
  int32_t fRowSpacing = 0, fColumnSpacing = 0, fColumnCount = 0, fColumnWidth = 0, fColumnHeight = 0;
  TContentLayout fContentLayout = clHorizontal;
  // The layout state of a run.
  bool NewColumn = false;
  int32_t CurrentColumn = 1, CurrentRow = 1;
  int32_t MaxHeightInCurrentRow = 0;
  // The number of rows (plus one) of each run of detail rows, recorded by the measuring
  // pass and taken from the front by the final pass.
  std::vector<int32_t> ppDetailCount;

  bool IsMultiColumn() const override;
  int32_t GetProperty_ColumnCount() const override { return fColumnCount; }
  TContentLayout GetProperty_ContentLayout() const override { return fContentLayout; }
  int32_t GetProperty_CurrentColumn() const override { return CurrentColumn; }
  void InitFromTemplate(TWebControl& Template) override;
  // The controls in reading order, each keeping its drawing order as zIndex (the document
  // layer's AutoArrangeTabOrder); done once, on the template, which every copy follows.
  void AutoArrangeTabOrder() override;

  // Takes the request's settings ("SQLFilter", "StartingOffset", "PageSize", "ins",
  // "ViewMode") over the defaults and the template's values. Raises EDocumentRequestError
  // for an "ins" that is no identifier.
  void Loaded() override;
  std::unique_ptr<TContentGenerator> CreateGenerator() override;
  // How many records the record navigator counts (see CountDocumentRecords): exactly on
  // the last page and when CountRecordsExactly says so, else at most one page ahead.
  int64_t QuickRecordCount();
  void InsertOutParametersIntoHTML(TWebCanvas& ACanvas);
};

class TFormGenerator : public TWebDocumentGenerator {
 public:
  explicit TFormGenerator(Form* AForm);
  void Run(TWebCanvas& ACanvas) override;
  void ProcessAllBands(TWebDocumentGeneratorPass Pass, bool Rebind) override;

 protected:
  void ProcessBand(TBandType ABandType) override;
  void BeforeDocumentFooter() override;
  void ResetGenerator(bool ARebindParameters);
  void PrintMainBand();
  void UpdateGroupHeights(TAbstractWebBand& ABand);
  void AfterDetailLoop() override;
  void WriteBeginTable();
  void WriteEndTable();
  // Columns and rows of a multi-column form.
  bool HasLayout() const;
  bool IsVertical() const;
  bool ShouldStartNewRow();
  bool ShouldStartNewColumn();
  void MoveToNextRow();
  void MoveToNextColumn();
  void UpdateDetailBand(TBandType ABandType);
  void StartDetail();
  void EndDetail();
  void WriteColumnStart();
  void WriteColumnEnd();
  bool InDetailRun = false;
  Form& TheForm() const { return *static_cast<Form*>(WebDocument); }
};

class TFormServer : public TWebDocumentServer {
 public:
  TFormServer(THttpRequest& aRequest, THttpResponse& aResponse);
  void Execute() override;
  // 400, as every failed form.
  void HandleException(const std::exception& E) override { AnswerDocumentError(E, 400); }
};

// "fpxy": the form of another server, fetched as "xform" (GET, no body) from the server its
// URL parameter "ServiceURL" names, which must be one of the proxy's allowed targets
// (SetProxyAllowedTargets); the request's other parameters go along. The caller passes the
// same access check as for local forms; a refused target or a failed call answers 400.
class TProxyFormServer : public TFormServer {
 public:
  using TFormServer::TFormServer;
  void Execute() override;
};

// A copy of a catalog form made for a request of `AServer`, its settings taken from the
// request. Raises when the catalog form has no template.
std::unique_ptr<Form> MakeRequestForm(THttpServer& AServer, TFormData& AFormData);
// The form's HTML as it is written for a client with or without scripts.
std::string RenderFormHTML(THttpServer& AServer, TFormData& AFormData, bool ANoJavaScript);

}  // namespace quarn
