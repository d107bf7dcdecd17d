// The items of the application catalog: one object per thing the resource package describes.
//
//   TItemData            the base: name, caching settings and the item's data connector
//   TTableData/TQueryData  tables and queries with their fields (TDBFieldInfo)
//   TResourceData        one resource file, its bytes in the package mapping or owned
//   TModuleData          one module
//   TFormData/TReportData  form and report documents with groups, parameters and template
//   TPageData            one page: its URL masks (MatchesURL) and its sub-forms
//   TTheme               name=value data that "#THEME#" values resolve to
//   TBackground          the application's page background and the CSS it produces
//
// Items are made while the catalog loads and read by request threads afterwards without
// locks. The one thing an item works out later is its connector, cached in an atomic so
// that concurrent first uses agree.
//
// Connectors belong to the database layer: this layer holds them as TCatalogDataConnector
// (server/SystemCatalogConnectors.h), the base they derive from. The database layer
// registers them with the catalog through TCatalogConnector entries
// (TCatalog::AddServiceConnector) and makes the default one through the catalog's services
// hook (TCatalogServices::CreateDefaultDBConnector).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/SystemExt.h"
#include "base/TypedList.h"
#include "server/ResourcePackage.h"
#include "server/SystemCatalogConnectors.h"

namespace quarn {

class TCatalog;

// ---------------------------------------------------------------------------------------
// Enumerations.

enum TBrowserCachingStyle : int32_t { bcsAuto = 0, bcsAllowed = 1, bcsForbidden = 2 };
enum TGenericDBDataType : int32_t {
  gdtYesNo, gdtText, gdtInteger, gdtSmallInt, gdtBigInt, gdtSingle, gdtDouble, gdtFixedDecimal, gdtCurrency,
  gdtDate, gdtTimeStamp, gdtTime, gdtTimeStampFloat, gdtTimeFloat, gdtHyperLink, gdtAutoNumberGUIDString,
  gdtAutoNumberInt, gdtMemo, gdtBlob, gdtPicture, gdtLinkedPicture, gdtMultiMedia, gdtLinkedMultiMedia,
  gdtDocument, gdtLinkedDocument, gdtManualGUIDString, gdtAutoNumberGUIDOctets, gdtManualGUIDOctets
};
// The names of the data types, in the order of their ordinals.
extern const char* const cGenericDBDataTypeStrings[28];

enum TFieldRelationshipKind : int32_t { frkNone = 0, frkRelationship = 1, frkLookup = 2 };
enum TParameterKind : int32_t { pkSystem = 0, pkUser = 1, pkQuery = 2 };
enum TOrderByType : int32_t { otAscending = 0, otDescending = 1 };
enum TGroupKeepTogether : int32_t { gktNone = 0, gktWholeGroup = 1, gktHearWithFirstBand = 2 };
enum TSEOOption : int32_t { seoIndexURL = 0, seoIndexLinks = 1, seoAllowArchive = 2, seoAllowODP = 3 };
using TSEOOptions = uint8_t;  // bit n: TSEOOption n
inline bool InSEOOptions(TSEOOptions AOptions, TSEOOption AOption) { return (AOptions >> AOption) & 1u; }

// The bands of a form or report document.
enum TBandKind : int32_t {
  btDocumentHeader = 0,
  btPageHeader = 1,
  btGroupHeader9 = 2,  // group headers run from level 9 (2) down to level 0 (11)
  btGroupHeader0 = 11,
  btDetail = 12,
  btDetailEditable = 13,
  btGroupFooter0 = 14,  // group footers run from level 0 (14) up to level 9 (23)
  btGroupFooter9 = 23,
  btPageFooter = 24,
  btDocumentFooter = 25,
};

// The browser caching style as the package writes it: 0 allowed, 1 forbidden, else auto.
TBrowserCachingStyle BrowserCachingStyleFromPackage(int32_t AValue);

// ---------------------------------------------------------------------------------------
// Connectors as the catalog keeps them.

// One data connector registered with the catalog. The catalog shares the ownership of the
// connector; `Database` is the same object when it is a database connector (nullptr when it
// is not one), worked out by the database layer when it registers the connector.
struct TCatalogConnector {
  std::shared_ptr<TCatalogDataConnector> Connector;
  TCatalogDataConnector* Database = nullptr;
  std::string ConnectorID;  // found by this, compared exactly

  TCatalogDataConnector* Service() const { return Connector.get(); }
};

// ---------------------------------------------------------------------------------------
// The base of every item.

class TItemData : public TObject {
 public:
  explicit TItemData(std::string AName) : Name(std::move(AName)) {}

  // The connector of ServiceConnectorID (exact match among the catalog's connectors), else
  // the catalog's default database connector; worked out on first use and kept. nullptr
  // while the database layer has registered no default connector.
  TCatalogDataConnector* GetProperty_ServiceConnector() const;
  // The service connector when it is a database connector, else the default one. The
  // database layer turns either back into its own class (AsDatabaseConnector).
  virtual TCatalogDataConnector* GetProperty_DBServiceConnector() const;
  TCatalogDataConnector* ServiceConnector() const { return GetProperty_ServiceConnector(); }
  TCatalogDataConnector* DBServiceConnector() const { return GetProperty_DBServiceConnector(); }

  // The catalog the item belongs to: set when a catalog makes the item; items made
  // elsewhere belong to the process's catalog.
  TCatalog* OwnerCatalog = nullptr;
  const TCatalog& GetCatalog() const;

  std::string Name;
  TBrowserCachingStyle BrowserCachingStyle = bcsAuto;
  bool AllowProxyCaching = false;
  int32_t LifeTimeInServerCache = 0;
  std::string ServiceConnectorID;

 protected:
  mutable std::atomic<TCatalogDataConnector*> fServiceConnector{nullptr};
  mutable std::atomic<TCatalogDataConnector*> fDBServiceConnector{nullptr};
};

// ---------------------------------------------------------------------------------------
// Tables and queries.

// One field of a table or query.
class TDBFieldInfo : public TObject {
 public:
  std::string Name;
  std::string SysName;
  std::string OriginalName;
  std::string TableName;
  std::string TableSysName;
  std::string DefaultValue;
  bool IsKeyField = false;
  TGenericDBDataType DataType = gdtYesNo;
  std::string BlobPath;
  bool BlobIsEmbedded = true;
  bool SystemField = false;  // the upper-cased name begins with "PVX$"
  std::string Format;
  TBrowserCachingStyle BrowserCachingStyle = bcsForbidden;
  bool AllowProxyCaching = false;
  int32_t LifeTimeInServerCache = 0;
  TFieldRelationshipKind FieldRelationshipKind = frkNone;
  std::string RelatedTable;
  std::string RelatedKeyField;
  std::string RelatedLabelField;
};

class TTableData : public TItemData {
 public:
  using TItemData::TItemData;

  // Creates a field of this table and appends it.
  TDBFieldInfo* AddField(std::string AName, std::string ASysName, std::string AOriginalName, bool AIsKey,
                         TGenericDBDataType ADataType, std::string AFormat, std::string ADefaultValue,
                         TFieldRelationshipKind ARelationshipKind, std::string ARelatedTable,
                         std::string ARelatedKeyField, std::string ARelatedLabelField);
  // The first field whose name (or system name) equals the argument without regard to case.
  TDBFieldInfo* GetFieldByName(std::string_view AName) const;
  TDBFieldInfo* GetFieldBysysName(std::string_view ASysName) const;
  bool HasRelationshipFields() const;

  std::string SysName;
  std::string OriginalName;
  std::vector<std::unique_ptr<TDBFieldInfo>> Fields;
  TStringList ParamDefaults;  // name=value
  bool IsParametric = false;
};

class TQueryData : public TTableData {
 public:
  using TTableData::TTableData;

  // Derives UserSQL, SystemSQL and IsParametric from the definition in QEB (ini text).
  void ProcessQEB();

  TStringList QEB;
  TStringList KeyFields;
  std::string UserSQL;
  std::string SystemSQL;
  bool IsPassThrough = false;
  TStringList BaseTables;
  TStringList BaseFields;
};

// ---------------------------------------------------------------------------------------
// Resources and modules.

// One resource file of the package. Its bytes either point into the package mapping
// (shared: not freed with the resource) or are owned by it.
class TResourceData : public TItemData {
 public:
  // A resource over bytes that belong to someone else (the package mapping).
  TResourceData(std::string AName, std::string AFileExt, const char* AData, int32_t ASize, TDateTime ALastModified);
  // A resource owning a copy of its bytes.
  TResourceData(std::string AName, std::string AFileExt, std::string_view AData, TDateTime ALastModified);

  int32_t GetDataSize() const { return FResourceSize; }
  const char* GetDataMemory() const { return FResourceData; }
  int32_t DataSize() const { return FResourceSize; }
  const char* DataMemory() const { return FResourceData; }
  std::string_view View() const { return std::string_view(FResourceData, static_cast<size_t>(FResourceSize)); }
  const std::string& ETag() const { return FETag; }
  bool SharedMem() const { return FSharedMem; }

  void SaveToStream(TStream& AStream) const;
  void SaveToFile(const std::string& AFileName) const;

  // Resources smaller than this have an entity tag.
  static constexpr int32_t cETagSizeLimit = 1048576;
  // The Base64 text of the MD5 digest of the bytes when they are fewer than cETagSizeLimit,
  // else empty.
  static std::string ComputeETag(std::string_view AData);

  TDateTime LastModified = 0;
  std::string FileExt;  // as recorded in the package, with its dot

 protected:
  const char* FResourceData = nullptr;
  int32_t FResourceSize = 0;
  bool FSharedMem = false;
  std::string FETag;
  std::unique_ptr<char[]> FOwnedData;
};

class TModuleData : public TItemData {
 public:
  using TItemData::TItemData;
  bool IsStatic = false;
  int32_t ModuleKind = 0;
  bool UserDefined = false;
};

// ---------------------------------------------------------------------------------------
// Documents.

class TDocumentGroup : public TObject {
 public:
  std::string DataField;
  TOrderByType SortType = otAscending;
  bool ShowHeaderFooter = false;
  TGroupKeepTogether KeepTogether = gktNone;
  std::string Expression;
};

class TURLParameter : public TObject {
 public:
  TURLParameter() = default;
  TURLParameter(std::string AName, std::string AValue) : Name(std::move(AName)), Value(std::move(AValue)) {}
  std::string Name;
  std::string Value;
};

class TWebParameter : public TURLParameter {
 public:
  TParameterKind ParamKind = pkUser;
  std::string DataType;
  std::string InOut;
};

class TPageParameter : public TURLParameter {
 public:
  using TURLParameter::TURLParameter;
};

// A form or a report.
class TWebDocumentData : public TItemData {
 public:
  explicit TWebDocumentData(std::string AName) : TItemData(std::move(AName)) {
    BrowserCachingStyle = bcsForbidden;
  }
  virtual bool IsForm() const = 0;

  // The connector of DataSourceConnectorID when that is a database connector, else the
  // catalog's default database connector; worked out on first use and kept.
  TCatalogDataConnector* GetProperty_DBServiceConnector() const override;

  // Whether a line of AggregateCtrls names the control before its "=" (without regard to
  // case).
  bool IsAggregateCtrl(std::string_view AControlName) const;
  // The group of a band: the header and footer of group level N (1 to 9) have DocGroups[N],
  // every other band (level 0 included) DocGroups[0]. nullptr when the groups are not loaded.
  TDocumentGroup* GetProperty_Group(TBandKind ABandKind) const;
  TDocumentGroup* Groups(TBandKind ABandKind) const { return GetProperty_Group(ABandKind); }
  // The DocGroups index of a band (see GetProperty_Group).
  static int GroupIndexOfBand(TBandKind ABandKind);

  // Builds Template from the resource named TemplateName through the web-document
  // services, with the image bundle named like the template; nothing when the resource
  // is missing.
  void LoadTemplate();

  std::string DataSourceConnectorID;
  std::string TemplateName;
  std::vector<std::unique_ptr<TDocumentGroup>> DocGroups;  // group levels 0 to 9
  std::vector<std::unique_ptr<TWebParameter>> Parameters;
  TStringList AggregateCtrls;
  TStringList ComplexCtrls;
  std::string XMLObjectType;
  // The built form or report document; made by the web-document services.
  std::unique_ptr<TObject> Template;

 protected:
  mutable std::atomic<TCatalogDataConnector*> fDatasourceConnector{nullptr};
};

class TFormData : public TWebDocumentData {
 public:
  using TWebDocumentData::TWebDocumentData;
  bool IsForm() const override { return true; }
};

class TReportData : public TWebDocumentData {
 public:
  using TWebDocumentData::TWebDocumentData;
  bool IsForm() const override { return false; }
};

// ---------------------------------------------------------------------------------------
// Pages.

// The parameters of one sub-form of a page.
class TPageSubformParameters : public TObject {
 public:
  // Reads a comma-separated list of "name=value" items, each in double quotes; false at
  // the first fault (the items before it stay).
  bool AddList(std::string_view AText);
  // Sets the value of a name (found from the last item back), or appends the pair.
  void Update(std::string_view AName, std::string_view AValue);
  TPageParameter* GetParamByName(std::string_view AName) const;
  TPageParameter* Params(std::string_view AName) const { return GetParamByName(AName); }
  // The items from the last to the first, each "\"name=value\"", separated by ",".
  std::string AsString() const;

  std::vector<std::unique_ptr<TPageParameter>> Items;
};

class TPageSubform : public TObject {
 public:
  std::string FormClassName;
  std::string FormInstanceName;
  std::string TargetFormName;
  std::string TargetSubFormName;
  std::string ParameterStr;
  std::string Location;
  TPageSubformParameters Parameters;
};

class TPageData : public TItemData {
 public:
  using TItemData::TItemData;

  // One URL mask per pattern: the page's name with Params, then each of URLs with the
  // Parameters entry of the same index.
  void BuildUrlMask();
  // The sub-forms named by State.
  void BuildSubformsList();

  // Whether the pieces of a request's resource name (split at "/", empty pieces dropped)
  // address this page: the masks are tried in order and the first that matches decides.
  // A mask matches when there are exactly as many pieces as mask pieces (at most as many
  // with OpenParams) and each path piece of the mask equals the piece at its position
  // without regard to case. On a match `APageName` becomes Name and every piece after the
  // path pieces is appended to `AParams` as a TPageParameter named by the mask; nothing is
  // changed otherwise.
  bool MatchesURL(std::span<const std::string> AURLPieces, std::string& APageName,
                  std::vector<std::unique_ptr<TURLParameter>>& AParams) const;
  // The first sub-form whose Location equals the name without regard to case, or nullptr.
  TPageSubform* GetPageSubform(std::string_view AName) const;

  std::string State;
  std::string Params;  // parameter names separated by "`"
  std::string WebDocName;
  std::string Title;
  std::string Description;
  std::vector<std::unique_ptr<TPageSubform>> Subforms;
  TStringList URLs;
  TStringList Parameters;
  int32_t PageWidth = 0;
  TSEOOptions SEOOptions = 0;
  bool OpenParams = false;
  std::vector<std::vector<std::string>> UrlMasks;
  std::vector<int32_t> ParamMaskIndices;  // per mask: the number of its path pieces
};

// A resource name split the way pages are matched: at "/", empty pieces dropped.
std::vector<std::string> SplitURLPieces(std::string_view AResourceName);

// ---------------------------------------------------------------------------------------
// Themes and backgrounds.

class TTheme : public TObject {
 public:
  std::string Name;
  TStringList Data;  // name=value
};

// The colour of a colour text: decimal, or hexadecimal after "$"; white (16777215) when the
// text is not a number.
inline constexpr int32_t cDefaultBackgroundColor = 16777215;
int32_t ColorFromString(std::string_view AText);

// One image of the application's page background.
class TBackgroundImage : public TObject {
 public:
  // Reads file name, repeat style, horizontal and vertical position.
  virtual void ReadFromCatalogBuf(TPackageReader& AReader);
  // The file name as it is used: unchanged here (PNG images add ".png").
  virtual std::string ValidateExtension(std::string_view AFileName) const;
  // Empty without a file name; otherwise url('<resource URL>') followed by the repeat style
  // and the two positions, each after one blank.
  virtual std::string CSSStyle(const TCatalog& ACatalog) const;
  std::string CSSStyle() const;
  // The file name's extension is ".png" (any case).
  bool IsPngFile() const;
  // False only when the vertical position is "top" and the image repeats neither both ways
  // nor vertically.
  bool IsFixed() const;

  // The catalog whose resource URLs the CSS uses (set by the catalog); nullptr: the
  // process's catalog.
  const TCatalog* OwnerCatalog = nullptr;

  std::string FileName;
  std::string RepeatStyle = "repeat";
  std::string XPos = "Left";
  std::string YPos = "Top";

 protected:
  // url('<resource URL of the validated file name>').
  std::string CSSURL(const TCatalog& ACatalog) const;
};

class TCustomImage : public TBackgroundImage {};

class TPNGBackgroundImage : public TBackgroundImage {
 public:
  // Also reads the transparency.
  void ReadFromCatalogBuf(TPackageReader& AReader) override;
  // Adds ".png" when the name has no extension.
  std::string ValidateExtension(std::string_view AFileName) const override;
  int32_t Transparency = 50;
};

class TTextureImage : public TPNGBackgroundImage {};

class TGlareImage : public TPNGBackgroundImage {
 public:
  using TPNGBackgroundImage::CSSStyle;
  // url('<resource URL>') no-repeat 0% 0%.
  std::string CSSStyle(const TCatalog& ACatalog) const override;
};

class TBackground : public TObject {
 public:
  void ReadFromCatalogBuf(TPackageReader& AReader);
  // Makes the background and its images use that catalog's resources and themes.
  void SetCatalog(const TCatalog* ACatalog);

  // The colour: ColorString read as a number, or, for a "#THEME#" value, the value that
  // the named theme (else the catalog's default theme) gives it; white when neither is a
  // number or the theme lacks the value.
  int32_t Color(std::string_view AThemeName) const;
  int32_t Color(const TCatalog& ACatalog, std::string_view AThemeName) const;
  // BackgroundEffect is set, or the catalog has the resource
  // "ProjectTheme/System_Styles_<application name>XApp_Background.png".
  bool BackgroundEffectDefined() const;
  bool BackgroundEffectDefined(const TCatalog& ACatalog) const;
  // url('<effect image URL>') repeat-x 0% 100% (ImageEffectHeight 0 or less) or
  // repeat-x 0% 0%; empty without an effect image.
  std::string GetEffectCssStyle() const;
  std::string GetEffectCssStyle(const TCatalog& ACatalog) const;
  // The effect image: BackgroundEffect, else the application's background resource when
  // the catalog has it, else empty.
  std::string EffectImage(const TCatalog& ACatalog) const;

  int32_t ImageEffectHeight = 300;
  TCustomImage CustomImage;
  TTextureImage TextureImage;
  TGlareImage GlareImage;
  std::string ColorString = "#THEME#Colors.Color1";
  std::string BackgroundEffect;

 private:
  const TCatalog& GetCatalog() const;
  const TCatalog* FCatalog = nullptr;
};

// ---------------------------------------------------------------------------------------
// Typed lists of the items. The catalog's own members hold their items in vectors of owning
// pointers; these lists are for callers that hand item lists on (they own nothing).

QUARN_TYPED_LIST(TDBFieldInfoList, TDBFieldInfo*, "_TDBFieldInfoList", "TDBFieldInfo");
QUARN_TYPED_LIST(TThemeList, TTheme*, "_TThemeList", "TTheme");
QUARN_TYPED_LIST(TPageParameterList, TPageParameter*, "_TPageParameterList", "TPageParameter");
QUARN_TYPED_LIST(TWebParameterList, TWebParameter*, "_TWebParameterList", "TWebParameter");
QUARN_TYPED_LIST(TDocumentGroupList, TDocumentGroup*, "_TDocumentGroupList", "TDocumentGroup");

}  // namespace quarn
