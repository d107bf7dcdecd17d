/*
 * Looks up resources and templates in the catalog, builds documents from those templates and puts
 * control trees into page order. Both resource functions ask the catalog afresh on each call.
 * Ordering works level by level: ProcessCtrl numbers the children, sorts them with SpatialCompare
 * where the layout is absolute, then descends.
 */
#include "documents/DocumentNames.h"

#include "base/SystemExt.h"
#include "documents/DocumentGenerator.h"
#include "documents/WebContainers.h"
#include "documents/WebTemplates.h"
#include "server/SystemCatalog.h"

namespace quarn {

bool JavaScriptSupported(const TWebDocument& ADocument) { return !ADocument.NoJavaScript; }

bool GetResourceData(std::string_view AResourceName, TStream& AStream) {
  const TResourceData* resource = Catalog().GetProperty_ResourceData(AResourceName);
  if (!resource) return false;
  AStream.WriteString(resource->View());
  return true;
}

std::string GetResourceFileExt(std::string_view AResourceName) {
  const TResourceData* resource = Catalog().GetProperty_ResourceData(AResourceName);
  return resource ? resource->FileExt : std::string();
}

namespace {

// Compares instead of subtracting, since the difference of two far-apart int32_t values can
// overflow.
int Order(int32_t A, int32_t B) { return A < B ? -1 : (A > B ? 1 : 0); }

}  // namespace

int SpatialCompare(TWebControl* A, TWebControl* B) {
  if (int r = Order(A->GetProperty_Top(), B->GetProperty_Top())) return r;
  if (int r = Order(A->GetProperty_Left(), B->GetProperty_Left())) return r;
  return Order(A->zIndex, B->zIndex);
}

void ProcessCtrl(TWebControl& AControl) {
  TWebControlList& children = AControl.ChildObjects;
  // Numbering has to come before the sort: zIndex records the old list position and breaks ties
  // between controls at the same place. An empty slot still uses up its number.
  for (int i = 0; i < children.size(); ++i)
    if (children[i]) children[i]->zIndex = i;
  if (AControl.GetProperty_Layout() == lAbsolute)
    children.Sort([](TWebControl* A, TWebControl* B) { return SpatialCompare(A, B); });
  for (int i = 0; i < children.size(); ++i)
    if (children[i]) ProcessCtrl(*children[i]);
}

void AutoArrangeTabOrder(TWebControl& AForm) { ProcessCtrl(AForm); }

void ImportObject(TWebControl& AControl, TWebDocument& ADocument, TXMLElement& AElement) {
  TControlReader reader(&ADocument);
  reader.ReadObject(AControl, AElement);
}

void LoadFromTemplate(TWebDocument& ADocument) {
  TWebDocumentData* data = Catalog().GetProperty_DocumentData(ADocument.Name);
  // A missing entry, an entry without a template and a template of another type all end as null
  // here, so one check ahead of InitFromTemplate covers them.
  auto* templ = data ? dynamic_cast<TWebDocument*>(data->Template.get()) : nullptr;
  if (!templ) throw Exception("Document '" + ADocument.Name + "' has no template!");
  ADocument.InitFromTemplate(*templ);
  ADocument.DocData = data;
  UpdateBands(ADocument);
  ADocument.Loaded();
  InitializeControls(ADocument);
}

void InitializeControls(TWebDocument&) {}

void SetGroupingInfo(TWebDocument&, TAbstractWebBand&) {}

void ResetDBFieldCache(TWebDocument&) {}

TPdfRect PdfRect(int64_t X, int64_t Y, int64_t Width, int64_t Height) {
  return TPdfRect{X, Y, X + Width, Y + Height};
}

TBandType StringToBandType(std::string_view S) {
  // Left unset here; it is read only when BandTypeOfName returned true.
  TBandType type;
  return BandTypeOfName(S, type) ? type : btDetail;
}

}  // namespace quarn
