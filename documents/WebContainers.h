// Containers, bands, sub-documents and the base of content generators.
//
//  - TWebControlContainer lays out children and grows (CanGrow Yes) or shrinks (CanShrink)
//    with the children that lie inside its design height;
//  - TAbstractWebBand is a band of a banded document (document header, group headers,
//    detail, group footers, document footer); it sits where the document's layout cursor
//    is and keeps the group bookkeeping the generator needs;
//  - TWebSubDocument embeds a whole second document of the catalog and draws it on the
//    outer document's canvas. The embedded document is made when the outer document is
//    made; a document that would embed itself (directly or through others) or that would
//    nest deeper than cMaxSubDocumentNesting embeds nothing, with a warning in the log;
//  - TContentGenerator is the base of the objects that walk a document's bands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Classes.h"
#include "documents/WebControls.h"
#include "server/SystemCatalogItems.h"  // TGroupKeepTogether

namespace quarn {

class TAnyDBField;

enum TBandPageBreak : uint8_t { pbNone, pbBefore, pbAfter, pbBeforeAndAfter };
QUARN_ENUM(TBandPageBreak, "pbNone|pbBefore|pbAfter|pbBeforeAndAfter");
enum TNewRowColumnType : uint8_t { rcNone, rcBefore, rcAfter, rcBeforeAndAfter };
QUARN_ENUM(TNewRowColumnType, "rcNone|rcBefore|rcAfter|rcBeforeAndAfter");
enum TWebDocumentGeneratorPass : uint8_t { gpPreProcess1, gpPreprocess2, gpFinalPrint };

// How deep sub-documents may nest below the top-level document.
inline constexpr int32_t cMaxSubDocumentNesting = 8;

class TWebControlContainer : public TWebControl {
  QUARN_CLASS(TWebControlContainer, TWebControl)
 public:
  TWebControlContainer() = default;
  TLayout GetProperty_Layout() const override { return fLayout; }
  void SetProperty_Layout(TLayout V) override { fLayout = V; }
  int32_t GetProperty_htmlWidth() override;
  int32_t GetProperty_htmlHeight() override;
  int32_t GetProperty_dynHeight() override;
  bool RenderHTML(THTMLCanvas& Canvas, TContainerDrawFlag Flag) override;
  void InitFromTemplate(TWebControl& Template) override;

 private:
  bool UsesInnerFlowBox() const;
};

class TAbstractWebBand : public TWebControlContainer {
  QUARN_CLASS(TAbstractWebBand, TWebControlContainer)
 public:
  TAbstractWebBand() = default;

  TBandType Kind = btDetail;
  std::string GroupID;
  std::string SortOrder = "ASC";
  TGroupKeepTogether GroupKeepTogether = gktNone;
  std::string DataSource;
  TAnyDBField* DBGroupField = nullptr;     // not owned
  TAnyDBField* DBGroupCntField = nullptr;  // not owned
  std::vector<int32_t> ppGroupHeights, ppGroupFirstDetailHeights;
  bool ppGroupFirstDetailDone = false;
  TBoolean fKeepTogether = true;
  TBoolean fRepeatBand = false;
  TBandPageBreak fForceNewPage = pbNone;
  TNewRowColumnType fNewRowOrColumn = rcNone;
  int32_t fLastGroupCount = 0, fLastDetailLineNo = 0, fLastGroupLineNo = 0;
  // The processed line number of the band's kind while a generator runs (controls read it).
  int32_t ProcessedLineNo = -1;

  void InitFromTemplate(TWebControl& Template) override;
  bool IsGroupBand() const;
  // Whether the band shows its document's record or page count (so that the document must
  // count its records exactly); a plain band does not.
  virtual bool DisplaysRecordCount() { return false; }
  // The bound count field's value for a group band; -1 otherwise.
  int32_t CurrentGroupCount() const;
  int32_t GetProperty_LastGroupCount();
  void SetProperty_LastGroupCount(int32_t V);
  int32_t GetProperty_LastDetailLineNo() const;
  void SetProperty_LastDetailLineNo(int32_t V);
  int32_t GetProperty_LastGroupLineNo() const;
  void SetProperty_LastGroupLineNo(int32_t V);
  // The document's line counters for this band's Kind.
  int32_t LineNo() const;
  int32_t DocumentProcessedLineNo() const;
  // The height that fits below what is printed already; `APageBreak` set when a page-break
  // child cut it.
  int32_t GetPrintExtent(int32_t AAlreadyPrinted, bool& APageBreak);
  int32_t GetProperty_dynLeft() override;
  int32_t GetProperty_dynTop() override;
};

class TWebSubDocument : public TWebControl {
  QUARN_CLASS(TWebSubDocument, TWebControl)
 public:
  TWebSubDocument();
  ~TWebSubDocument() override;

  std::string fLinkChildField, fLinkMasterField;
  std::unique_ptr<TWebDocument> SubDocument;

  // The catalog name of the document to embed; empty here.
  virtual std::string DocumentName() { return {}; }
  TContentGenerator* GetProperty_Generator();
  int32_t GetProperty_htmlWidth() override;
  int32_t GetProperty_htmlHeight() override;
  int32_t GetProperty_dynHeight() override;
  void Draw(TWebCanvas& Canvas) override;
  void InitFromTemplate(TWebControl& Template) override;
  // Makes the embedded document from the catalog's template of DocumentName, unless that
  // would embed a document in itself or nest too deep (then nothing, logged).
  void LoadSubDocument();
};

class TContentGenerator : public TObject {
 public:
  explicit TContentGenerator(TWebDocument* AWebDocument)
      : CurrentPass(gpPreProcess1), WebDocument(AWebDocument) {}
  ~TContentGenerator() override = default;

  TWebCanvas* Canvas = nullptr;  // not owned
  TWebDocumentGeneratorPass CurrentPass;
  TWebDocument* WebDocument;  // not owned

  virtual void Run(TWebCanvas& ACanvas) {}
};

// The band type a band's name stands for ("Detail", "GHeader0", "GFooter1", ...); false
// when the name is no band type.
bool BandTypeOfName(std::string_view AName, TBandType& AType);

}  // namespace quarn
