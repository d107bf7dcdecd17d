// Forms: documents written as HTML.
//
//  - Form: the document of a form; its view mode comes from the URL parameter "ViewMode",
//    else its default parameter "ViewMode"; it writes the hidden inputs of its record count
//    and starting offset;
//  - TFormGenerator walks the bands of a form and lets each band draw itself;
//  - TFormServer answers "form" and "xform" requests: a copy of the catalog's form, its
//    records read on one connection, written as HTML. A form the catalog does not hold, a
//    refused filter or a bad instance name answer 400 "text/plain" with "####" and the
//    message; a caller the document access check refuses gets 403 "Access denied!";
//  - Band and TextLabel: the smallest band and label that forms need until the control
//    library brings its own (registered in the control factory under those names).
//
// The unit installs the noscript renderer of the page server and the document maker of
// the catalog's form templates while the library loads.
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

  // Takes the request's settings ("SQLFilter", "StartingOffset", "PageSize", "ins",
  // "ViewMode") over the defaults and the template's values. Raises EDocumentRequestError
  // for an "ins" that is no identifier.
  void Loaded() override;
  std::unique_ptr<TContentGenerator> CreateGenerator() override;
  // How many records the record navigator counts (see CountDocumentRecords).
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
  void WriteBeginTable();
  void WriteEndTable();
  Form& TheForm() const { return *static_cast<Form*>(WebDocument); }
};

class TFormServer : public TWebDocumentServer {
 public:
  TFormServer(THttpRequest& aRequest, THttpResponse& aResponse);
  bool ValidateRequest() override;
  void Execute() override;
  void HandleException(const std::exception& E) override;
  void DoCheckAccess(const std::string& ADocumentName) override;
};

// A copy of a catalog form made for a request of `AServer`, its settings taken from the
// request. Raises when the catalog form has no template.
std::unique_ptr<Form> MakeRequestForm(THttpServer& AServer, TFormData& AFormData);
// The form's HTML as it is written for a client with or without scripts.
std::string RenderFormHTML(THttpServer& AServer, TFormData& AFormData, bool ANoJavaScript);

// The band of forms and reports until the control library brings its own.
class Band : public TAbstractWebBand {
  QUARN_CLASS(Band, TAbstractWebBand)
 public:
  Band() = default;
};

// A label showing its caption, or its field's value when it is bound to one.
class TextLabel : public TWebControl {
  QUARN_CLASS(TextLabel, TWebControl)
 public:
  TextLabel() = default;
  void RenderControlHTML(THTMLCanvas& Canvas) override;
};

}  // namespace quarn
