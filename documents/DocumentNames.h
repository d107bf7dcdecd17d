// Operations of documents and forms under the names the document model gives them, each a
// thin call of the one implementation in the document layer. Most are called by nothing in
// the product; AutoArrangeTabOrder is what a form does when its template is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/SystemXML.h"
#include "documents/PdfPage.h"
#include "documents/SystemColors.h"
#include "documents/WebControls.h"

namespace quarn {

// The document's browser runs scripts: the capabilities hold "JavaScript" (the document
// keeps the opposite, NoJavaScript).
bool JavaScriptSupported(const TWebDocument& ADocument);

// The catalog resource of that name written into the stream: true; false (nothing written)
// when the catalog has none.
bool GetResourceData(std::string_view AResourceName, TStream& AStream);
// That resource's file extension as the package records it (with its dot); empty when the
// catalog has no such resource.
std::string GetResourceFileExt(std::string_view AResourceName);

// The order of two controls on a form: by Top, then Left, then zIndex; -1, 0 or 1.
int SpatialCompare(TWebControl* A, TWebControl* B);
// Every child's zIndex becomes its place in the child list (0, 1, ...); the children of a
// control laid out absolutely are then put in SpatialCompare order; then each child is done
// the same way.
void ProcessCtrl(TWebControl& AControl);
// ProcessCtrl from the form down: controls come in the order a reader meets them on the
// page, top to bottom and left to right, and keep their drawing order as zIndex. Run on a
// form's template when it is read (Form::AutoArrangeTabOrder); its copies take that order
// and those zIndex values over.
void AutoArrangeTabOrder(TWebControl& AForm);

// The template element read into the control: its properties and its child controls, which
// the control factory makes for the document (TControlReader bound to that document).
void ImportObject(TWebControl& AControl, TWebDocument& ADocument, TXMLElement& AElement);

// The document made from the catalog's template of its Name (a form's or a report's): it
// copies the template document (InitFromTemplate), files its bands and loads its
// sub-documents (UpdateBands), then takes its settings (Loaded) and InitializeControls. The
// bands are filed before Loaded, which reads a report's group bands. Raises an Exception when
// the catalog has no template document of that name; the document is then left unchanged.
void LoadFromTemplate(TWebDocument& ADocument);
// Hooks of the document model that no form or report gives any work: nothing is done.
void InitializeControls(TWebDocument& ADocument);
void SetGroupingInfo(TWebDocument& ADocument, TAbstractWebBand& ABand);
// A control looks its field description up in the catalog each time it needs it
// (TWebControl::GetDBFieldInfoEx); the document keeps no cache of them, so there is nothing
// to clear.
void ResetDBFieldCache(TWebDocument& ADocument);
// The rectangle at (X, Y) of that width and height: right X + Width, bottom Y + Height.
TPdfRect PdfRect(int64_t X, int64_t Y, int64_t Width, int64_t Height);

// The band type of that name (ignoring case, as BandTypeOfName reads it); btDetail for a
// name that is none.
TBandType StringToBandType(std::string_view S);

}  // namespace quarn
