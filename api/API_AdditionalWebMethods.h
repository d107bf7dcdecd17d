// The hand-written web methods beside the object methods: sign-in and sign-out, the service
// URLs, the server record, download URLs of released revisions and images, the searches,
// moves and the deletion of one folder, counts, item summaries, components, parameter
// metadata, asynchronous script tasks and the search index's readiness.
//
// Each operation is a class of the web-method hierarchy (api/zen_WebMethods.h). The unit's
// SOAP stub "_API_AdditionalWebMethods" publishes one method per operation (its name with
// "_"), and one JSON function per operation (its name with "_JSON") is registered; both at
// the product's start (RegisterWebMethods), in the order of QUARN_ADDITIONAL_WEB_METHODS.
//
// Sign-in (ISQuarnLogin) under the access control "None" stays on this server: the caller is
// local by construction of that provider, its account is made here (user name the caller's
// address) and its session, a random GUID, lives in the identity session cache. Under any
// other access control the identity client signs in. No answer carries a password, and no
// log line carries a password or a session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/zen_WebMethods.h"
#include "data/API_Objects.h"
#include "server/SystemServerJSON.h"
#include "server/SystemWebMethod.h"
#include "services/QuarnObjects.h"
#include "services/pvx_ISClient.h"

namespace quarn {

class THttpRequest;

// ---------------------------------------------------------------------------------------
// Results of the service-URL methods.

class ZEN_IdentityServiceResult : public ZEN_Result {
  QUARN_CLASS(ZEN_IdentityServiceResult, ZEN_Result)
 public:
  std::string IdentityServiceURL;
};

class ZEN_CatalogServiceResult : public ZEN_Result {
  QUARN_CLASS(ZEN_CatalogServiceResult, ZEN_Result)
 public:
  std::string CatalogServiceURL;
};

// ---------------------------------------------------------------------------------------
// Texts.

inline constexpr std::string_view cOldClientVersion =
    "This version of the Quarn Service can be used with Drevant 2013 or later";
inline constexpr std::string_view cNoQuarnRecord = "No quarn record found.";
inline constexpr std::string_view cNoRevisionsSpecified = "No revisions specified.";
inline constexpr std::string_view cInvalidItemRevision = "Invalid item revision.";
inline constexpr std::string_view cNoImageKeysSpecified = "No image keys specified.";
inline constexpr std::string_view cInvalidImageKey = "Invalid image key.";
inline constexpr std::string_view cNoTaskRecord = "No task record found.";
inline constexpr std::string_view cUnknownLocalSession = "Access denied! Unknown session.";
inline constexpr std::string_view cLoginMode = "Network";
// What the server record's Parameters carry after the stored text: "|ProductVersion=" and
// the product version, then these flags.
inline constexpr std::string_view cQuarnCapabilityFlags =
    "|RawSearchSupport=True|HiddenRevisionSupport=True|RawParamsSearchSupport=True|SystemFolderSupport=True|"
    "ComponentsSupport=True|OperationsSupport=True|"
    "ContentTypesLinkSupport=True|VarnoltCollaborationSupport=True|VarnoltPCBServicesSupport=True";

// ---------------------------------------------------------------------------------------
// Routines.

// The host name of a Host value: the text before the port. A bracketed IPv6 host stays whole
// ("[::1]:80" gives "[::1]"). APort is not used.
std::string GetRequestHost(const std::string& AHost, const std::string& APort);
// AURL with its first "localhost" (any case) replaced by the host name the client used
// (nothing without a request or a Host value).
std::string GetHostURL(const THttpRequest* ARequest, const std::string& AURL);
// The stored Parameters with the text GetZEN_QuarnImpl appends removed from their end (once).
std::string StripQuarnCapabilities(const std::string& AParameters);
// An image key may name a file directly under "Images/" only: the keys an upload may store
// (TImageStorageServer::ImageKeyFault), and not empty.
bool IsValidImageKey(std::string_view AKey);

void GetZEN_QuarnImpl(TActionRequest& ARequest, std::unique_ptr<ZEN_Quarn>& AQuarn, ZEN_Result& AResult);
void UpdateZEN_QuarnImpl(TActionRequest& ARequest, ZEN_Quarn& AQuarn, ZEN_Result& AResult);
void GetZEN_ItemRevisionDownloadURLsImpl2(TActionRequest& ARequest, const StringList& AGUIDs, ZEN_URLResultList& AResult);
void GetZEN_ImageDownloadURLsImpl(TActionRequest& ARequest, const StringList& AKeys, ZEN_URLResultList& AResult);

// ---------------------------------------------------------------------------------------
// The method classes.

class GetIdentityServiceURL : public ZEN_Method {
 public:
  using ZEN_Method::ZEN_Method;
  ZEN_IdentityServiceResult* MethodResult = nullptr;
  const char* ClassName() const override { return "GetIdentityServiceURL"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class GetCatalogServiceURL : public ZEN_Method {
 public:
  using ZEN_Method::ZEN_Method;
  ZEN_CatalogServiceResult* MethodResult = nullptr;
  const char* ClassName() const override { return "GetCatalogServiceURL"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

// Signs in, or confirms the session in SessionID. Failures leave as client errors (code -1).
class ISQuarnLogin : public ZEN_Method {
 public:
  explicit ISQuarnLogin(TCustomObjectServer* AServer);
  ~ISQuarnLogin() override;
  std::unique_ptr<TISClient> ISCLient;
  std::string SessionID;
  std::string Username;
  std::string Password;
  TISUserAccount* UserAccount = nullptr;  // not owned
  std::string Mode;
  std::string ErrorMsg;
  const char* ClassName() const override { return "ISQuarnLogin"; }
  void Execute() override;
  // Raises the version text for a client older than API version 2; otherwise returns.
  void ProcessException(const std::exception& E) override;
};

class ISQuarnLogout : public ZEN_Method {
 public:
  explicit ISQuarnLogout(TCustomObjectServer* AServer);
  ~ISQuarnLogout() override;
  std::unique_ptr<TISClient> ISCLient;
  std::string SessionID;
  const char* ClassName() const override { return "ISQuarnLogout"; }
  void Execute() override;
};

class GetZEN_QuarnRecord : public SessionedMethod {
 public:
  using SessionedMethod::SessionedMethod;
  std::unique_ptr<ZEN_Quarn>* Quarn = nullptr;  // the binding's; may be replaced
  ZEN_Result* MethodResult = nullptr;
  const char* ClassName() const override { return "GetZEN_QuarnRecord"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class UpdateZEN_QuarnRecord : public SessionedMethod {
 public:
  using SessionedMethod::SessionedMethod;
  ZEN_Quarn* Quarn = nullptr;
  ZEN_Result* MethodResult = nullptr;
  const char* ClassName() const override { return "UpdateZEN_QuarnRecord"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class GetZEN_ItemRevisionDownloadURLs : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  StringList* ItemRevisionGUIDList = nullptr;
  ZEN_URLResultList* MethodResult = nullptr;
  const char* ClassName() const override { return "GetZEN_ItemRevisionDownloadURLs"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class GetZEN_ImageDownloadURLs : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  StringList* ImageKeyList = nullptr;
  ZEN_URLResultList* MethodResult = nullptr;
  const char* ClassName() const override { return "GetZEN_ImageDownloadURLs"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class DeleteZEN_Folder : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  std::string FolderGUID;
  ZEN_EditResultList* MethodResult = nullptr;
  const char* ClassName() const override { return "DeleteZEN_Folder"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class MoveZEN_Folders : public AbstractUpdateMethod {
 public:
  using AbstractUpdateMethod::AbstractUpdateMethod;
  ZEN_ObjectList* Records = nullptr;
  const char* ClassName() const override { return "MoveZEN_Folders"; }
  void DoExecuteWebMethod() override;
};

class MoveZEN_Items : public AbstractUpdateMethod {
 public:
  using AbstractUpdateMethod::AbstractUpdateMethod;
  ZEN_ObjectList* Records = nullptr;
  const char* ClassName() const override { return "MoveZEN_Items"; }
  void DoExecuteWebMethod() override;
};

// A count of the class; 0 when the read fails.
class ObjectCountMethod : public AbstractGetCountMethod {
 public:
  using AbstractGetCountMethod::AbstractGetCountMethod;
  int32_t RecordsCount = 0;
  virtual TZEN_Class CountedClass() const = 0;
  void DoExecuteWebMethod() override;
};

class GetZEN_ItemCount : public ObjectCountMethod {
 public:
  using ObjectCountMethod::ObjectCountMethod;
  const char* ClassName() const override { return "GetZEN_ItemCount"; }
  TZEN_Class CountedClass() const override { return ZEN_Item::Descriptor(); }
};

class GetZEN_ItemRevisionCount : public ObjectCountMethod {
 public:
  using ObjectCountMethod::ObjectCountMethod;
  const char* ClassName() const override { return "GetZEN_ItemRevisionCount"; }
  TZEN_Class CountedClass() const override { return ZEN_ItemRevision::Descriptor(); }
};

class GetZEN_ItemRevisionLinksCount : public ObjectCountMethod {
 public:
  using ObjectCountMethod::ObjectCountMethod;
  const char* ClassName() const override { return "GetZEN_ItemRevisionLinksCount"; }
  TZEN_Class CountedClass() const override { return ZEN_ItemRevisionLink::Descriptor(); }
};

class GetZEN_ItemsInfo : public AbstractGetMethod {
 public:
  using AbstractGetMethod::AbstractGetMethod;
  ZEN_ObjectList* Records = nullptr;
  const char* ClassName() const override { return "GetZEN_ItemsInfo"; }
  void DoExecuteWebMethod() override;
};

class GetZEN_Components : public AbstractGetMethod {
 public:
  using AbstractGetMethod::AbstractGetMethod;
  ZEN_ObjectList* Records = nullptr;
  const char* ClassName() const override { return "GetZEN_Components"; }
  void DoExecuteWebMethod() override;
};

// Its answer is the task record itself; every failure, the checks before the read included,
// is an error of the call.
class GetZEN_AsyncScriptTask : public SessionedMethod {
 public:
  using SessionedMethod::SessionedMethod;
  std::string TaskGUID;
  std::unique_ptr<ZEN_AsyncScriptTask>* MethodResult = nullptr;  // the binding's; replaced
  const char* ClassName() const override { return "GetZEN_AsyncScriptTask"; }
  bool PreProcess() override;
  void DoExecuteWebMethod() override;
  void ProcessException(const std::exception& E) override;
};

// ---------------------------------------------------------------------------------------
// Search and parameter metadata.

class ZEN_SearchQuarn : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  std::string Query;
  ZEN_SearchScope* SearchScope = nullptr;
  ZEN_SearchResult* MethodResult = nullptr;
  const char* ClassName() const override { return "ZEN_SearchQuarn"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class ZEN_RawSearchQuarn : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  ZEN_RawSearchParams* SearchParams = nullptr;
  ZEN_RawSearchResult* MethodResult = nullptr;
  const char* ClassName() const override { return "ZEN_RawSearchQuarn"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class ZEN_RawSearchQuarnParameters : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  ZEN_RawSearchBaseParams* SearchParams = nullptr;
  ZEN_RawSearchParametersResult* MethodResult = nullptr;
  const char* ClassName() const override { return "ZEN_RawSearchQuarnParameters"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

class ZEN_GetSearchSuggestions : public MethodWithOptions {
 public:
  using MethodWithOptions::MethodWithOptions;
  std::string Query;
  ZEN_SuggestResult* MethodResult = nullptr;
  const char* ClassName() const override { return "ZEN_GetSearchSuggestions"; }
  void DoExecuteWebMethod() override;
  ZEN_Result* GetOutputResultField() override { return MethodResult; }
};

// The readiness probe: no request context, no store, no session.
class IsSearchIndexReady : public WebMethod {
 public:
  using WebMethod::WebMethod;
  bool Result = false;
  const char* ClassName() const override { return "IsSearchIndexReady"; }
  void Execute() override;
};

// Filter exactly "*": the parameter names the search index knows; any other filter: a page
// of the stored metadata. The status is in MethodResult; ParametersResult carries the list.
class GetZEN_ParametersMetadata : public AbstractGetMethod {
 public:
  using AbstractGetMethod::AbstractGetMethod;
  std::string ScopeGUID;
  ZEN_ParametersMetadataResult* ParametersResult = nullptr;
  const char* ClassName() const override { return "GetZEN_ParametersMetadata"; }
  void DoExecuteWebMethod() override;
};

class UpdateZEN_ParametersMetadata : public AbstractUpdateMethod {
 public:
  using AbstractUpdateMethod::AbstractUpdateMethod;
  ZEN_ParametersMetadataResult* ParametersMetadata = nullptr;
  const char* ClassName() const override { return "UpdateZEN_ParametersMetadata"; }
  void DoExecuteWebMethod() override;
};

// ---------------------------------------------------------------------------------------
// Bindings.

// The operations, in the order of registration.
#define QUARN_ADDITIONAL_WEB_METHODS(X) \
  X(GetIdentityServiceURL)              \
  X(GetCatalogServiceURL)               \
  X(GetZEN_QuarnRecord)                 \
  X(UpdateZEN_QuarnRecord)              \
  X(GetZEN_ItemRevisionDownloadURLs)    \
  X(GetZEN_ImageDownloadURLs)           \
  X(DeleteZEN_Folder)                   \
  X(ZEN_SearchQuarn)                    \
  X(ZEN_RawSearchQuarn)                 \
  X(ZEN_RawSearchQuarnParameters)       \
  X(ZEN_GetSearchSuggestions)           \
  X(MoveZEN_Folders)                    \
  X(MoveZEN_Items)                      \
  X(GetZEN_ItemsInfo)                   \
  X(GetZEN_ItemCount)                   \
  X(GetZEN_ItemRevisionCount)           \
  X(GetZEN_ItemRevisionLinksCount)      \
  X(GetZEN_AsyncScriptTask)             \
  X(ISQuarnLogin)                       \
  X(ISQuarnLogout)                      \
  X(GetZEN_ParametersMetadata)          \
  X(UpdateZEN_ParametersMetadata)       \
  X(GetZEN_Components)                  \
  X(IsSearchIndexReady)

#define QUARN_DECLARE_ADDITIONAL_JSON(Name) std::unique_ptr<TJSONObject> Name##_JSON(TJSONServer& aServer);
QUARN_ADDITIONAL_WEB_METHODS(QUARN_DECLARE_ADDITIONAL_JSON)
#undef QUARN_DECLARE_ADDITIONAL_JSON

// The operation names, in table order.
const std::vector<std::string>& AdditionalWebMethodNames();

class __API_AdditionalWebMethods : public TUnitStub {
 public:
  __API_AdditionalWebMethods();
};

// Registers the stub and the JSON functions (once; a second call does nothing).
void RegisterAPIAdditionalWebMethods();

}  // namespace quarn
