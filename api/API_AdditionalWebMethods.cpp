/*
 * Answers a set of web calls in both SOAP and JSON: service addresses, sign-in and sign-out, the
 * server record, download URLs, moves, counts, script tasks, search and parameter metadata. For
 * each operation a TCall specialisation reads the inputs, lends the method object pointers to its
 * own fields, runs DoExecute and writes the outputs, so the call object has to outlive the method
 * object. One macro list of operations drives the JSON functions, the published SOAP names and the
 * registration, which keeps the two forms in step. RegisterAPIAdditionalWebMethods makes them
 * known to the server.
 */
#include "api/API_AdditionalWebMethods.h"

#include <utility>

#include "api/API_WebMethods.h"
#include "api/QuarnSearchOperations.h"
#include "api/ScriptingServer.h"
#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemSerialiser.h"
#include "base/SystemUtilities.h"
#include "base/Winux.h"
#include "base/pvx_json.h"
#include "data/ResultFailure.h"
#include "domain/API_RequestHandlers.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/ConnectionManager.h"
#include "domain/ImageStorageServer.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/QuarnConfig.h"
#include "domain/URLRedirector.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_FileStorage.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"
#include "services/QuarnSearch.h"
#include "services/pvx_ISCache.h"

namespace quarn {

// Each of these two classes is a ZEN_Result with one URL added. TServiceURLCall owns the instance
// and the matching method fills it through its MethodResult pointer.
QUARN_DEFINE_CLASS(ZEN_IdentityServiceResult, ZEN_Result, QMember(ZEN_IdentityServiceResult, IdentityServiceURL))
QUARN_DEFINE_CLASS(ZEN_CatalogServiceResult, ZEN_Result, QMember(ZEN_CatalogServiceResult, CatalogServiceURL))

// ---------------------------------------------------------------------------------------
// Routines.

namespace {

// The position of the first occurrence of ANeedle in AText, ASCII case ignored.
size_t FindText(std::string_view AText, std::string_view ANeedle) {
  // An empty needle counts as not found, so ReplaceFirstText cannot insert text at position 0.
  if (ANeedle.empty() || ANeedle.size() > AText.size()) return std::string::npos;
  // The bound adds to i and so avoids an unsigned subtraction. For a text of 10 characters and a
  // needle of 9 the positions tried are 0 and 1.
  for (size_t i = 0; i + ANeedle.size() <= AText.size(); ++i)
    if (SameText(AText.substr(i, ANeedle.size()), ANeedle)) return i;
  return std::string::npos;
}

std::string ReplaceFirstText(const std::string& AText, std::string_view AOld, const std::string& ANew) {
  const size_t at = FindText(AText, AOld);
  if (at == std::string::npos) return AText;
  return AText.substr(0, at) + ANew + AText.substr(at + AOld.size());
}

// The result may be null, and GetHostURL accepts that; code that dereferences the request has to
// test it first.
const THttpRequest* HttpRequestOf(const ZEN_Method& AMethod) { return AMethod.Request->HttpRequest(); }

// Builds the text that GetZEN_QuarnImpl appends to the record's Parameters: a bar, the version,
// then the fixed flags. StripQuarnCapabilities recognises this shape, so the two must change
// together.
std::string QuarnCapabilities() {
  std::string version;
  try {
    version = ZentakQuarnConfig().GetVersion();
  } catch (const std::exception& E) {
    // A version that cannot be read is logged and left empty. The text keeps its shape, with
    // "|ProductVersion=" directly before the flags, and can still be stripped later.
    Logger().Error(E, "QuarnCapabilities");
  }
  return "|ProductVersion=" + version + std::string(cQuarnCapabilityFlags);
}

}  // namespace

// Cuts the port off a Host value: "srv:8080" gives "srv". A name without a colon is returned
// whole, because find then gives npos and substr takes everything.
std::string GetRequestHost(const std::string& AHost, const std::string& /*APort*/) {
  // An IPv6 address has colons of its own, so the cut goes by the closing bracket: "[::1]:8080"
  // gives "[::1]". Without that bracket the value is returned as it came.
  if (!AHost.empty() && AHost.front() == '[') {
    const size_t close = AHost.find(']');
    return close == std::string::npos ? AHost : AHost.substr(0, close + 1);
  }
  return AHost.substr(0, AHost.find(':'));
}

std::string GetHostURL(const THttpRequest* ARequest, const std::string& AURL) {
  const std::string host = ARequest ? GetRequestHost(ARequest->Host(), ARequest->ServerPort()) : std::string();
  return ReplaceFirstText(AURL, "localhost", host);
}

// Takes off what GetZEN_QuarnImpl appended: "a=1|ProductVersion=5" followed by the flags gives
// "a=1". Text that does not end in the flags is returned unchanged.
std::string StripQuarnCapabilities(const std::string& AParameters) {
  if (!EndsText(AParameters, cQuarnCapabilityFlags)) return AParameters;
  const std::string head = AParameters.substr(0, AParameters.size() - cQuarnCapabilityFlags.size());
  // The search runs from the end, so an earlier version mark that belongs to the stored text is
  // left in place.
  const size_t version = head.rfind("|ProductVersion=");
  // Only the version may stand between the mark and the flags. A further bar, as in
  // "|ProductVersion=5|b=2", shows that other text is there; nothing is cut then, so that no
  // parameter is lost.
  if (version == std::string::npos || head.find('|', version + 1) != std::string::npos) return AParameters;
  return head.substr(0, version);
}

// Turns the storage server's fault text into a yes or no: no fault text means the key is accepted.
// An empty key is refused without asking.
bool IsValidImageKey(std::string_view AKey) {
  // The keys an upload may store, no other.
  return !AKey.empty() && TImageStorageServer::ImageKeyFault(std::string(AKey)).empty();
}

// ---------------------------------------------------------------------------------------
// Service URLs.

void GetIdentityServiceURL::DoExecuteWebMethod() {
  // The first "?cls=soap" is dropped, in whatever ASCII case, so the client gets the bare address;
  // a URL without it passes unchanged. The host is put in afterwards, on the shortened text.
  std::string url = GetQuarnConnectionManager()->GetIdentityServiceURL();
  url = ReplaceFirstText(url, "?cls=soap", "");
  MethodResult->IdentityServiceURL = GetHostURL(HttpRequestOf(*this), url);
  MethodResult->Success = true;
}

void GetCatalogServiceURL::DoExecuteWebMethod() {
  // Two rewrites follow each other: the client's host replaces "localhost", then
  // ActualizeUrlPerRequest works on that result. The second needs an HTTP request and is skipped
  // without one.
  std::string url = GetHostURL(HttpRequestOf(*this), ZentakQuarnConfig().GetCatalogServiceURL());
  if (THttpRequest* request = Request->HttpRequest()) url = ActualizeUrlPerRequest(url, *request);
  MethodResult->CatalogServiceURL = url;
  MethodResult->Success = true;
}

// ---------------------------------------------------------------------------------------
// Sign-in and sign-out.

namespace {

// Under the access control "None" the sign-in stays here, and only for a caller on this
// machine: the provider grants nothing to any other, so it gets no session either.
bool UsesLocalSignIn(TActionRequest& ARequest) {
  // Any other kind of access control makes the cast null, and the false answer sends the caller to
  // the identity service. A remote caller under "None" fails here, before sign-in or sign-out has
  // touched the session cache.
  auto* none = dynamic_cast<TAccessControl_None*>(&ARequest.AccessControl());
  if (none && !none->CallerIsLocal()) RaiseError(cAccessDenied);
  return none != nullptr;
}

// Each login or logout object gets a client of its own and owns it, so a session set on one does
// not carry over to another call.
std::unique_ptr<TISClient> NewIdentityClient() { return CreateISClient(nullptr); }

// The constructors store the client untested, and the test stands here instead: a missing client
// fails the calls that need the identity service, while the local sign-in still works. The client
// stays owned by AClient.
TISClient& IdentityClient(std::unique_ptr<TISClient>& AClient) {
  if (!AClient) RaiseError("The identity client is not available.");
  return *AClient;
}

// The local account of a caller under the access control "None": its address as user name,
// a new random session kept in the session cache.
void LocalSignIn(TActionRequest& ARequest, TISUserAccount& AAccount) {
  // Without an HTTP request there is no address to take, and the user name stays empty.
  const THttpRequest* http = ARequest.HttpRequest();
  AAccount.Username = http ? http->RemoteAddress() : std::string();
  AAccount.FullName = AAccount.Username;
  // This GUID is the key under which a later login or logout finds the account, so it has to be
  // set before AddObject uses it.
  AAccount.SessionID = CreateGUIDString();
  // The remaining fields are settled before AddObject as well, because a later call with this
  // session is answered from what the cache was given.
  AAccount.Password.clear();
  AAccount.PrimaryAdministrator = true;
  SessionsCache().AddObject(AAccount.SessionID, AAccount.Username, AAccount);
}

}  // namespace

ISQuarnLogin::ISQuarnLogin(TCustomObjectServer* AServer) : ZEN_Method(AServer), ISCLient(NewIdentityClient()) {}
ISQuarnLogin::~ISQuarnLogin() = default;

// One call serves two uses: without a session value it signs in, with one it checks that session
// and reads its account. Each use has a local form under the access control "None" and a form that
// asks the identity service.
void ISQuarnLogin::Execute() {
  WithContext("_API_AdditionalWebMethods.ISQuarnLogin.Execute", [&] {
    try {
      // UserAccount may be null. The scratch account then takes the answer, and the sign-in or
      // check runs just the same.
      TISUserAccount scratch;
      TISUserAccount& account = UserAccount ? *UserAccount : scratch;
      const std::string sessionValue = PlainText(SessionID);
      try {
        const bool local = UsesLocalSignIn(*Request);
        if (sessionValue.empty()) {
          if (local)
            LocalSignIn(*Request, account);
          else
            IdentityClient(ISCLient).UserSessions().Login(PlainText(Username), PlainText(Password), false, account);
        } else if (local) {
          // A hit fills the account from the cache. An unknown session is an error and does not
          // turn into a new sign-in.
          if (!SessionsCache().GetObject(sessionValue, account)) RaiseError(cUnknownLocalSession);
        } else {
          IdentityClient(ISCLient).ValidateRequest(sessionValue, false, account);
        }
      } catch (const std::exception& E) {
        // For an old client ProcessException raises its own error and does not come back, so the
        // failure message on the next line is for clients of major version 2 and up. Both errors
        // are thrown inside this handler and end up in the outer catch.
        ProcessException(E);
        RaiseClientError(ClientFailureMessage(E), -1, llDebug);
      }
      // The answer never carries a password, whatever the service sent.
      account.Password.clear();
      // Reached only after a successful sign-in or check; on a failure Mode keeps the value it
      // had.
      Mode = std::string(cLoginMode);
    } catch (...) {
      HandleContextException();
    }
  });
}

// The version the client declares decides alone; the exception itself is not looked at. An empty
// version leaves major at 0 and counts as old, and so does "1.9". With "2.0" the method returns
// and Execute reports the actual failure.
void ISQuarnLogin::ProcessException(const std::exception& /*E*/) {
  const std::string version = PlainText(APIVersion);
  int major = 0;
  if (!version.empty()) {
    TAPIVersion parsed;
    ParseAPIVersion(version, parsed);
    major = parsed.Major;
  }
  if (major < 2) RaiseClientError(cOldClientVersion, -1, llDebug);
}

ISQuarnLogout::ISQuarnLogout(TCustomObjectServer* AServer) : ZEN_Method(AServer), ISCLient(NewIdentityClient()) {}
ISQuarnLogout::~ISQuarnLogout() = default;

void ISQuarnLogout::Execute() {
  WithContext("_API_AdditionalWebMethods.ISQuarnLogout.Execute", [&] {
    try {
      const std::string sessionValue = PlainText(SessionID);
      // Under "None" a session is just an entry in the cache, so removing it is the whole
      // sign-out, and an empty session value leaves nothing to remove. The return ends the lambda
      // before the identity service is involved.
      if (UsesLocalSignIn(*Request)) {
        if (!sessionValue.empty()) SessionsCache().KillObject(sessionValue);
        return;
      }
      TISClient& client = IdentityClient(ISCLient);
      // Logout takes no argument and works on the client's session, so the session has to be set
      // first.
      client.SessionId = sessionValue;
      client.UserSessions().Logout();
    } catch (...) {
      HandleContextException();
    }
  });
}

// ---------------------------------------------------------------------------------------
// The server record.

void GetZEN_QuarnImpl(TActionRequest& ARequest, std::unique_ptr<ZEN_Quarn>& AQuarn, ZEN_Result& AResult) {
  // The list owns the records it reads. The first one is taken out as the answer, and any others
  // are freed with the list.
  ZEN_ObjectList records(ZEN_Quarn::StaticClassInfo(), true);
  ZEN_GetResult read;
  GetRequestHandlerByClass(ZEN_Quarn::Descriptor())->GetObjects(ARequest, "", records, read, 0, 0);
  // A failed read passes on the handler's message and failure, while a read without records
  // reports cNoQuarnRecord. In both cases AQuarn keeps the object it came with.
  if (!read.Success) {
    AResult.SetError(read.Message, read.Failure);
    return;
  }
  if (records.Count() == 0) {
    AResult.SetError(std::string(cNoQuarnRecord));
    return;
  }
  std::unique_ptr<ZEN_Object> taken(records[0]);
  records.Delete(0);  // taken out; freed here unless it becomes the answer
  auto* first = dynamic_cast<ZEN_Quarn*>(taken.get());
  if (!first) {
    AResult.SetError(std::string(cNoQuarnRecord));
    return;
  }
  // Ownership is given up only after the cast has succeeded, so a record of another class is still
  // freed by the return above. Released here and taken by AQuarn on the next line, the record has
  // one owner.
  taken.release();
  AQuarn.reset(first);
  TZentakQuarnConfig& settings = ZentakQuarnConfig();
  // From here on the answer is completed from the running server: version and service URLs
  // overwrite what was stored, and the capabilities are added to Parameters. Nothing is written to
  // the store, so this is done afresh at each read.
  AQuarn->VersionId = CurrentQuarnVersion();
  AQuarn->AcquisitionServiceURL = settings.GetAcquisitionServiceURL();
  AQuarn->AppRegistryServiceURL = settings.GetAppRegistryServiceURL();
  AQuarn->Parameters += QuarnCapabilities();
  AResult.Success = true;
}

void UpdateZEN_QuarnImpl(TActionRequest& ARequest, ZEN_Quarn& AQuarn, ZEN_Result& AResult) {
  // A client that writes back what it read would store the appended text; it is taken off.
  AQuarn.Parameters = StripQuarnCapabilities(AQuarn.Parameters);
  // The handler reports in a ZEN_EditResult, but this call answers a plain ZEN_Result, so the
  // three shared fields are copied over, for a success as well as for a failure.
  ZEN_EditResult edit;
  GetRequestHandlerByClass(ZEN_Quarn::Descriptor())->UpdateObject(ARequest, &AQuarn, edit);
  AResult.Success = edit.Success;
  AResult.Message = edit.Message;
  AResult.Failure = edit.Failure;
}

void GetZEN_QuarnRecord::DoExecuteWebMethod() {
  GetZEN_QuarnImpl(*Request, *Quarn, *MethodResult);
  // This is reached after a failed read too. Quarn then still holds the object the call made
  // beforehand, so the caller must always pass in a unique_ptr that is not empty.
  ZEN_Quarn& quarn = **Quarn;
  const THttpRequest* http = HttpRequestOf(*this);
  quarn.AcquisitionServiceURL = GetHostURL(http, quarn.AcquisitionServiceURL);
  quarn.AppRegistryServiceURL = GetHostURL(http, quarn.AppRegistryServiceURL);
  // An exception in this block is logged and goes no further, so the record is still answered with
  // the URLs set above.
  try {
    for (const std::string* url : {&quarn.AcquisitionServiceURL, &quarn.AppRegistryServiceURL}) {
      // A service left unset has no URL to rewrite: its empty value is expected, no error.
      const std::string target =
          Request->HttpRequest() && !url->empty() ? ActualizeUrlPerRequest(*url, *Request->HttpRequest()) : *url;
      Logger().Info("Original: %s; Target: %s", {*url, target});
    }
  } catch (const std::exception& E) {
    Logger().Error(E, "DoExecuteWebMethod", "GetZEN_QuarnRecord");
  }
}

void UpdateZEN_QuarnRecord::DoExecuteWebMethod() { UpdateZEN_QuarnImpl(*Request, *Quarn, *MethodResult); }

// ---------------------------------------------------------------------------------------
// Download URLs.

void GetZEN_ItemRevisionDownloadURLsImpl2(TActionRequest& ARequest, const StringList& AGUIDs,
                                          ZEN_URLResultList& AResult) {
  // Success is kept on two levels: each entry tells its own outcome, and AResult.Success stays
  // true only if no entry failed. One bad GUID does not stop the others.
  if (AGUIDs.Count() == 0) {
    AResult.SetError(std::string(cNoRevisionsSpecified));
    return;
  }
  // The right to read is checked once for the whole call, before any revision is read. Past the
  // test below Success is true, and the loop only ever clears it.
  ARequest.AccessControl().ValidateOperation("ZEN_ItemRevisionRelease", "", TAccessControl_ModeSet{eAccessControlMode_Read},
                                             AResult);
  if (!AResult.Success) return;
  // The revisions are read with one query for the whole list and looked up one by one later, which
  // spares a query for each GUID.
  ZEN_ObjectList revisions(ZEN_ItemRevision::StaticClassInfo(), true);
  ZEN_GetResult read;
  // A condition on GUIDs compares them in the case the store keeps, whatever case was asked.
  ARequest.Connection().GetObjects(TSqlCondition::In("GUID", StringsOf(AGUIDs)),
                                   ZEN_ItemRevision::Descriptor(), revisions, read, 0, 0);
  if (!read.Success) {
    AResult.SetError(read.Message, read.Failure);
    return;
  }
  // The scheme and the Host the client used; an unusable Host gives an empty domain.
  const std::string domain = ARequest.GetRequestDomain();
  // The base is brought to a form with a slash at both ends: "zen" becomes "/zen/", and an empty
  // base becomes "/". The first step also makes sure there is a character for back() to read.
  std::string base = Catalog().BaseURL();
  if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
  if (base.back() != '/') base += '/';
  TFileStorage_Abstract& store = ARequest.FileStorage();
  // The entries are made up front in the order asked, so entry i answers GUID i even when others
  // fail. A GUID that is asked twice gets two entries.
  for (int i = 0; i < AGUIDs.Count(); ++i) AResult.Results.Add(new ZEN_URLResult());
  for (int i = 0; i < AGUIDs.Count(); ++i) {
    ZEN_URLResult& entry = *AResult.Results[i];
    // The query may bring fewer revisions than were asked for, and in another order, so a position
    // in this list says nothing about the GUID's. A null result means that the GUID was not found.
    const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(FindObjectInList(revisions, AGUIDs[i]));
    if (!revision) {
      entry.SetError(std::string(cInvalidItemRevision));
      AResult.Success = false;
      continue;
    }
    // A revision that was never released has no payload: its URL would only fail.
    if (revision->ReleaseDate == 0) {
      entry.SetError("Item revision " + revision->HRID + " has not been released.");
      AResult.Success = false;
      continue;
    }
    // A hash that cannot be made (its folders unread, its reduced payload not stored) is
    // this entry's failure, never a URL of the full payload.
    std::string hash;
    try {
      hash = TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(ARequest, *revision);
    } catch (const std::exception& E) {
      entry.SetError(ClientFailureMessage(E));
      AResult.Success = false;
      continue;
    }
    // The size of what "DownloadRevision" serves: the payload zip. A payload that is not
    // stored (or that the store cannot tell of) gets no URL that could only fail.
    int64_t size = 0;
    std::string failure;
    // Only Present leaves the switch and goes on to the URL. Missing sets its own message and then
    // shares the exit of the two states whose message came from the store. The continue belongs to
    // the for loop and moves on to the next GUID.
    switch (store.StoredFileState(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, false, "", hash), size,
                                  failure)) {
      case TFileStorage_Abstract::TStoredFileState::Present: break;
      case TFileStorage_Abstract::TStoredFileState::Missing: failure = MissingPayloadMessage(revision->HRID); [[fallthrough]];
      case TFileStorage_Abstract::TStoredFileState::Unknown:
      case TFileStorage_Abstract::TStoredFileState::Unreachable:
        entry.SetError(failure);
        AResult.Success = false;
        continue;
    }
    // The hash used for the path above goes into the URL too, so the size and the state just read
    // belong to the payload the URL names. With an empty hash the PayloadHash part is left out
    // altogether.
    entry.URL = domain + base + "DownloadRevision?SessionID=" + ARequest.SessionHandle() +
                "&RevisionGUID=" + revision->GUID + (hash.empty() ? std::string() : "&PayloadHash=" + hash);
    entry.Size = size;
    entry.Success = true;
  }
}

void GetZEN_ImageDownloadURLsImpl(TActionRequest& ARequest, const StringList& AKeys, ZEN_URLResultList& AResult) {
  if (AKeys.Count() == 0) {
    AResult.SetError(std::string(cNoImageKeysSpecified));
    return;
  }
  // The read right on images is checked once, before any key is looked at; a refusal leaves the
  // result list without entries.
  ARequest.AccessControl().ValidateOperation("ZEN_Image", "", TAccessControl_ModeSet{eAccessControlMode_Read}, AResult);
  if (!AResult.Success) return;
  // As for the revisions, entry i answers key i, so a client can match the answers by position.
  for (int i = 0; i < AKeys.Count(); ++i) AResult.Results.Add(new ZEN_URLResult());
  const std::string domain = ARequest.GetRequestDomain();
  for (int i = 0; i < AKeys.Count(); ++i) {
    ZEN_URLResult& entry = *AResult.Results[i];
    // A key that fails the test never gets as far as a path or the file store; its entry carries
    // the error and the loop goes on.
    if (!IsValidImageKey(AKeys[i])) {
      entry.SetError(std::string(cInvalidImageKey));
    } else {
      // Only the caller's own image of the key is signed.
      const std::string path = TImageStorageServer::GetCallerImagePath(ARequest, AKeys[i]);
      if (path.empty())
        entry.SetError(std::string(cInvalidImageKey));
      else
        ARequest.FileStorage().GetFileDownloadURL(path, path, domain, entry);
    }
    // This one test covers all three failures: an invalid key, a key without a path for this
    // caller, and a store that gave no URL. The store reports through the Success of the entry it
    // was handed.
    if (!entry.Success) AResult.Success = false;
  }
}

void GetZEN_ItemRevisionDownloadURLs::DoExecuteWebMethod() {
  GetZEN_ItemRevisionDownloadURLsImpl2(*Request, *ItemRevisionGUIDList, *MethodResult);
}

void GetZEN_ImageDownloadURLs::DoExecuteWebMethod() {
  GetZEN_ImageDownloadURLsImpl(*Request, *ImageKeyList, *MethodResult);
}

// ---------------------------------------------------------------------------------------
// Moves, folder deletion, counts and reads.

void DeleteZEN_Folder::DoExecuteWebMethod() {
  // The general deletion works on a list of GUIDs, so the single folder goes in as a list of one
  // and the answer is a result list as well.
  StringList guids;
  guids.Add(PlainText(FolderGUID));
  DeleteImplementation(ZEN_Folder::Descriptor(), *Request, guids, *MethodResult);
}

void MoveZEN_Folders::DoExecuteWebMethod() {
  // A move is an update of a class of its own, ZEN_MoveFolder, and not of ZEN_Folder. That lets it
  // run through the general update with the records the client sent.
  UpdateImplementation(ZEN_MoveFolder::Descriptor(), *Request, *Records, *MethodResult);
}

void MoveZEN_Items::DoExecuteWebMethod() {
  UpdateImplementation(ZEN_MoveItem::Descriptor(), *Request, *Records, *MethodResult);
}

void ObjectCountMethod::DoExecuteWebMethod() {
  // CountedClass() supplies the class to count, so this body names none itself. The number is
  // returned by value, while success or failure goes into MethodResult.
  RecordsCount = GetCountImplementation(CountedClass(), *Request, PlainText(Filter), *MethodResult);
}

void GetZEN_ItemsInfo::DoExecuteWebMethod() {
  // The client chooses the filter and the cursor; the page size is fixed here and cannot be set by
  // the request.
  GetImplementation(ZEN_ItemInfo::Descriptor(), *Request, PlainText(InputCursor), PlainText(Filter), *Records,
                    *MethodResult, cPageSize_GetImplementation);
}

void GetZEN_Components::DoExecuteWebMethod() {
  SafeGetComponentImplementation(*Request, PlainText(InputCursor), PlainText(Filter), *Records, *MethodResult);
}

// Refusals are raised as errors and not written into a result, since MethodResult is the task
// record itself in this call. The method therefore returns true or does not return at all.
bool GetZEN_AsyncScriptTask::PreProcess() {
  std::string message;
  if (!Request->CheckConnection(message)) RaiseError(message);
  if (!CheckAuthInfo(message)) RaiseError(message);
  return true;
}

void GetZEN_AsyncScriptTask::DoExecuteWebMethod() {
  const std::string guid = PlainText(TaskGUID);
  // A malformed GUID gets the same error as an unknown task, and no query is made for it.
  if (!IsValidGUID(guid)) RaiseError(cNoTaskRecord, 0, llError);
  ZEN_ObjectList tasks(ZEN_AsyncScriptTask::StaticClassInfo(), true);
  ZEN_GetResult read;
  // Reads the task into the list and raises an error unless there is one, so tasks[0] exists after
  // each return. It may run twice; both containers are cleared first so that the second reading
  // does not mix with the first.
  const auto readTask = [&] {
    tasks.Clear();
    read.Clear();
    GetRequestHandlerByClass(ZEN_AsyncScriptTask::Descriptor())
        ->GetObjects(*Request, TSqlCondition::Equal("GUID", guid), tasks, read, 0, 0);
    if (!read.Success) RaiseResultFailure(read.Message, read.Failure);
    if (tasks.Count() == 0) RaiseError(cNoTaskRecord, 0, llError);
  };
  readTask();
  // A task its process left working reads finished, also before the sweep after a start
  // has come to it.
  if (const auto* left = dynamic_cast<const ZEN_AsyncScriptTask*>(tasks[0])) {
    bool finished = false;
    try {
      // If this finishes the task, the copy in hand is out of date, and the task is read again
      // below. If it throws, the problem is logged and the record from the first reading is
      // answered.
      finished = FinishAsyncTaskIfAbandoned(*left);
    } catch (const std::exception& E) {
      Logger().Warn(E, "FinishAbandonedAsyncTasks");
    }
    if (finished) readTask();
  }
  std::unique_ptr<ZEN_Object> taken(tasks[0]);
  tasks.Delete(0);  // taken out; freed here unless it becomes the answer
  // The unique_ptr still owns the record at this point, so the error for a record of another class
  // frees it on the way out.
  auto* task = dynamic_cast<ZEN_AsyncScriptTask*>(taken.get());
  if (!task) RaiseError(cNoTaskRecord, 0, llError);
  // The record's name is the process that runs the task (for the sweep of tasks whose
  // process has gone): the host, the process id and its start are no caller's business.
  task->HRID.clear();
  // The record leaves its temporary owner before MethodResult takes it; the reset also frees the
  // record the call had made beforehand.
  taken.release();
  MethodResult->reset(task);
}

void GetZEN_AsyncScriptTask::ProcessException(const std::exception& E) { HandleContextException(&E); }

// ---------------------------------------------------------------------------------------
// Search and parameter metadata.

void ZEN_SearchQuarn::DoExecuteWebMethod() {
  API_QuarnSearch(*Request, PlainText(Query), *SearchScope, *MethodResult);
}

void ZEN_RawSearchQuarn::DoExecuteWebMethod() {
  API_QuarnRawSearch(*Request, *SearchParams->Condition, PlainText(SearchParams->SearchOrder), SearchParams->Offset,
                     SearchParams->PageSize, *MethodResult);
}

void ZEN_RawSearchQuarnParameters::DoExecuteWebMethod() {
  API_QuarnRawSearchParameters(*Request, *SearchParams->Condition, *MethodResult);
}

void ZEN_GetSearchSuggestions::DoExecuteWebMethod() { API_QuarnSuggest(*Request, PlainText(Query), *MethodResult); }

// Written as Execute, like the sign-in and sign-out, because this call has neither a session
// handle nor a result object to fill.
void IsSearchIndexReady::Execute() { Result = IsSearchReady(); }

void GetZEN_ParametersMetadata::DoExecuteWebMethod() {
  // The result is emptied first, so that the answer holds only what this call adds, on either of
  // the two paths below.
  ParametersResult->Clear();
  // The filter "*" asks for the names of all parameters and ignores the cursor. Any other filter
  // reads one page of records.
  if (Filter == "*") {
    API_RequestAllParameterNames(*Request, ParametersResult->ParametersMetadataItems, *MethodResult);
    return;
  }
  // This list does not own its rows. The loop below either hands a row to ParametersMetadataItems
  // or deletes it; an owning list would free rows that the result still points to.
  ZEN_ObjectList rows(false);
  GetImplementation(ZEN_ParameterMetadata::Descriptor(), *Request, PlainText(InputCursor), PlainText(Filter), rows,
                    *MethodResult, cPageSize_GetImplementation);
  for (ZEN_Object* o : rows) {
    if (auto* row = dynamic_cast<ZEN_ParameterMetadata*>(o))
      ParametersResult->ParametersMetadataItems.Add(row);
    else
      delete o;
  }
}

void UpdateZEN_ParametersMetadata::DoExecuteWebMethod() {
  API_UpdateParametersMetadata(*Request, ParametersMetadata->ParametersMetadataItems, *MethodResult);
}

// ---------------------------------------------------------------------------------------
// Bindings.

namespace {

// Gives an empty text when the request has no SOAP header, so callers need no test of their own.
std::string HeaderText(TSoapServer& AServer, const char* AName) {
  std::string value;
  if (TSerializer* header = AServer.RequestHeaderSerializer()) header->ReadString(AName, value);
  return value;
}

// What a call of each operation creates, reads, runs and writes. Read(SOAP|JSON) fill the
// inputs; Run makes the method object and runs it; Write(SOAP|JSON) give the outputs.
template <class M>
struct TCall;

// The shared fields of the sessioned calls.
struct TSessionedInputs {
  std::string APIVersion, SessionHandle;
  StringList Options;
  template <class M>
  void Give(M& AMethod) {
    AMethod.APIVersion = APIVersion;
    AMethod.SessionHandle = SessionHandle;
    // Only classes derived from MethodWithOptions have this member; for the others the line is
    // dropped at compile time, where it would not compile. The method gets a pointer to the list
    // and not a copy.
    if constexpr (std::is_base_of_v<MethodWithOptions, M>) AMethod.Options = &Options;
  }
  // In SOAP the APIVersion comes from the header, in JSON from the body like the rest. AOptions is
  // false for calls whose request has no Options. The specialisations hide these readers with
  // their own and therefore call them by their qualified name.
  void ReadSOAP(TSoapServer& AServer, bool AOptions) {
    APIVersion = HeaderText(AServer, "APIVersion");
    if (AOptions) AServer.RequestSerializer()->ReadEncodedArray("Options", &Options);
    AServer.RequestSerializer()->ReadString("SessionHandle", SessionHandle);
  }
  void ReadJSON(TJSONServer& AServer, bool AOptions) {
    if (AOptions) BodyStrings(AServer, "Options", Options);
    SessionHandle = BodyText(AServer, "SessionHandle");
    APIVersion = BodyText(AServer, "APIVersion");
  }
};

// For calls without a session: the version is the only input and the result the only output. M is
// the method to run and R the result class that carries its URL.
template <class M, class R>
struct TServiceURLCall {
  std::string APIVersion;
  R MethodResult;
  void ReadSOAP(TSoapServer& AServer) { APIVersion = HeaderText(AServer, "APIVersion"); }
  void ReadJSON(TJSONServer& AServer) { APIVersion = BodyText(AServer, "APIVersion"); }
  void Run(TCustomObjectServer& AServer) {
    M method(&AServer);
    method.APIVersion = APIVersion;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", &MethodResult); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(&MethodResult)); }
};

// This and the following specialisation only bind the types; the shared base does the reading,
// running and writing.
template <>
struct TCall<GetIdentityServiceURL> : TServiceURLCall<GetIdentityServiceURL, ZEN_IdentityServiceResult> {};
template <>
struct TCall<GetCatalogServiceURL> : TServiceURLCall<GetCatalogServiceURL, ZEN_CatalogServiceResult> {};

template <>
struct TCall<GetZEN_QuarnRecord> : TSessionedInputs {
  // Made before the call, so the method has a record to work on even if the reading fails. The
  // method gets the address of this unique_ptr and can put the record from the store in its place.
  std::unique_ptr<ZEN_Quarn> Quarn = std::make_unique<ZEN_Quarn>();
  ZEN_Result MethodResult;
  void ReadSOAP(TSoapServer& AServer) { TSessionedInputs::ReadSOAP(AServer, false); }
  void ReadJSON(TJSONServer& AServer) { TSessionedInputs::ReadJSON(AServer, false); }
  void Run(TCustomObjectServer& AServer) {
    GetZEN_QuarnRecord method(&AServer);
    Give(method);
    method.Quarn = &Quarn;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  // A refused or failed call answers its result alone: no record, not even an empty one.
  void WriteSOAP(TSerializer& AOut) {
    if (MethodResult.Success) AOut.WriteObject("Quarn", Quarn.get());
    AOut.WriteObject("MethodResult", &MethodResult);
  }
  void WriteJSON(TJSONObject& AOut) {
    if (MethodResult.Success) AOut.Add("Quarn", CreateJSONObject(Quarn.get()));
    AOut.Add("MethodResult", CreateJSONObject(&MethodResult));
  }
};

template <>
struct TCall<UpdateZEN_QuarnRecord> : TSessionedInputs {
  ZEN_Quarn Quarn;
  ZEN_Result MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadObject("Quarn", &Quarn);
    // Has to follow ReadObject, since it works on the record as the request left it. The JSON side
    // goes through BodyObject instead.
    KeepClassDefaults(Quarn);
    AServer.RequestSerializer()->ReadString("SessionHandle", SessionHandle);
  }
  void ReadJSON(TJSONServer& AServer) {
    BodyObject(AServer, "Quarn", Quarn);
    TSessionedInputs::ReadJSON(AServer, false);
  }
  void Run(TCustomObjectServer& AServer) {
    UpdateZEN_QuarnRecord method(&AServer);
    Give(method);
    method.Quarn = &Quarn;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  // Only the outcome goes back. A client that wants the record as stored has to read it again.
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", &MethodResult); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(&MethodResult)); }
};

// The two URL lists: the list's name, then Options and SessionHandle.
template <class M, const char* AListName>
struct TURLCall : TSessionedInputs {
  // Holds revision GUIDs or image keys, depending on M; its name in the request comes from
  // AListName.
  StringList List;
  ZEN_URLResultList MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadEncodedArray(AListName, &List);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    BodyStrings(AServer, AListName, List);
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    M method(&AServer);
    Give(method);
    // The two methods call their list by different names. The branch is chosen at compile time,
    // because with an ordinary if both assignments would have to compile for each M.
    if constexpr (std::is_same_v<M, GetZEN_ItemRevisionDownloadURLs>)
      method.ItemRevisionGUIDList = &List;
    else
      method.ImageKeyList = &List;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", &MethodResult); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(&MethodResult)); }
};

// A string literal cannot be a template argument, so the names are arrays with static storage. The
// same text names the list in the SOAP and in the JSON request.
constexpr char cItemRevisionGUIDList[] = "ItemRevisionGUIDList";
constexpr char cImageKeyList[] = "ImageKeyList";
template <>
struct TCall<GetZEN_ItemRevisionDownloadURLs> : TURLCall<GetZEN_ItemRevisionDownloadURLs, cItemRevisionGUIDList> {};
template <>
struct TCall<GetZEN_ImageDownloadURLs> : TURLCall<GetZEN_ImageDownloadURLs, cImageKeyList> {};

template <>
struct TCall<DeleteZEN_Folder> : TSessionedInputs {
  std::string FolderGUID;
  ZEN_EditResultList MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadString("FolderGUID", FolderGUID);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    FolderGUID = BodyText(AServer, "FolderGUID");
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    DeleteZEN_Folder method(&AServer);
    Give(method);
    method.FolderGUID = FolderGUID;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", &MethodResult); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(&MethodResult)); }
};

template <class M, class TRecord>
struct TMoveCall : TSessionedInputs {
  // The list owns its records and knows their class from the start, before the request is read
  // into it. TRecord must be the class that the method M passes to UpdateImplementation.
  ZEN_ObjectList Records{TRecord::StaticClassInfo(), true};
  ZEN_EditResultList MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadEncodedArray("Records", &Records);
    KeepClassDefaults(Records);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    BodyRecords(AServer, Records);
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    M method(&AServer);
    Give(method);
    method.Records = &Records;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", &MethodResult); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(&MethodResult)); }
};

template <>
struct TCall<MoveZEN_Folders> : TMoveCall<MoveZEN_Folders, ZEN_MoveFolder> {};
template <>
struct TCall<MoveZEN_Items> : TMoveCall<MoveZEN_Items, ZEN_MoveItem> {};

// A page of records: Filter, InputCursor, Options, SessionHandle.
template <class M, class TRecord>
struct TPageCall : TSessionedInputs {
  std::string Filter, InputCursor;
  // Filled by the method through a pointer and owned here, so the records are still alive when the
  // answer is written.
  ZEN_ObjectList Records{TRecord::StaticClassInfo(), true};
  ZEN_GetResult MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadString("Filter", Filter);
    AServer.RequestSerializer()->ReadString("InputCursor", InputCursor);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    Filter = BodyText(AServer, "Filter");
    InputCursor = BodyText(AServer, "InputCursor");
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    M method(&AServer);
    Give(method);
    method.Filter = Filter;
    method.InputCursor = InputCursor;
    method.Records = &Records;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) {
    // Unlike the server record, the list is written whether or not the call succeeded, so a client
    // has to look at MethodResult to tell an empty page from a failure.
    AOut.WriteEncodedArray("Records", &Records);
    AOut.WriteObject("MethodResult", &MethodResult);
  }
  void WriteJSON(TJSONObject& AOut) {
    AOut.Add("Records", CreateJSONList(&Records));
    AOut.Add("MethodResult", CreateJSONObject(&MethodResult));
  }
};

template <>
struct TCall<GetZEN_ItemsInfo> : TPageCall<GetZEN_ItemsInfo, ZEN_ItemInfo> {};
template <>
struct TCall<GetZEN_Components> : TPageCall<GetZEN_Components, ZEN_Component> {};

template <class M>
struct TCountCall : TSessionedInputs {
  std::string Filter;
  int32_t RecordsCount = 0;
  ZEN_GetResult MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadString("Filter", Filter);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    Filter = BodyText(AServer, "Filter");
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    M method(&AServer);
    Give(method);
    method.Filter = Filter;
    method.MethodResult = &MethodResult;
    method.DoExecute();
    // The count is a plain value inside the method object and not reached through a pointer, so it
    // is copied here, after the run and before the object goes out of scope.
    RecordsCount = method.RecordsCount;
  }
  void WriteSOAP(TSerializer& AOut) {
    AOut.WriteInteger("RecordsCount", RecordsCount);
    AOut.WriteObject("MethodResult", &MethodResult);
  }
  void WriteJSON(TJSONObject& AOut) {
    AOut.AddInteger("RecordsCount", RecordsCount);
    AOut.Add("MethodResult", CreateJSONObject(&MethodResult));
  }
};

template <>
struct TCall<GetZEN_ItemCount> : TCountCall<GetZEN_ItemCount> {};
template <>
struct TCall<GetZEN_ItemRevisionCount> : TCountCall<GetZEN_ItemRevisionCount> {};
template <>
struct TCall<GetZEN_ItemRevisionLinksCount> : TCountCall<GetZEN_ItemRevisionLinksCount> {};

template <>
struct TCall<GetZEN_AsyncScriptTask> : TSessionedInputs {
  std::string TaskGUID;
  // As with the server record, the method is given the address of this unique_ptr and replaces the
  // object made here with the one it read.
  std::unique_ptr<ZEN_AsyncScriptTask> MethodResult = std::make_unique<ZEN_AsyncScriptTask>();
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadString("TaskGUID", TaskGUID);
    TSessionedInputs::ReadSOAP(AServer, false);
  }
  void ReadJSON(TJSONServer& AServer) {
    TaskGUID = BodyText(AServer, "TaskGUID");
    TSessionedInputs::ReadJSON(AServer, false);
  }
  void Run(TCustomObjectServer& AServer) {
    GetZEN_AsyncScriptTask method(&AServer);
    Give(method);
    method.TaskGUID = TaskGUID;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", MethodResult.get()); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(MethodResult.get())); }
};

template <>
struct TCall<ISQuarnLogin> {
  // The sign-in uses SessionID instead of a SessionHandle and takes no Options, so this call does
  // not build on TSessionedInputs. In SOAP the session comes from the header, in JSON from the
  // body.
  std::string SessionID, APIVersion, Username, Password, Mode, ErrorMsg;
  TISUserAccount UserAccount;
  void ReadSOAP(TSoapServer& AServer) {
    SessionID = HeaderText(AServer, "SessionID");
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadString("Username", Username);
    AServer.RequestSerializer()->ReadString("Password", Password);
  }
  // An absent member is the nil text, as in every JSON call; the sign-in reads its inputs
  // as plain text.
  void ReadJSON(TJSONServer& AServer) {
    SessionID = BodyText(AServer, "SessionID");
    Username = BodyText(AServer, "Username");
    Password = BodyText(AServer, "Password");
    APIVersion = BodyText(AServer, "APIVersion");
  }
  void Run(TCustomObjectServer& AServer) {
    ISQuarnLogin method(&AServer);
    method.SessionID = SessionID;
    method.Username = Username;
    method.Password = Password;
    method.UserAccount = &UserAccount;
    method.APIVersion = APIVersion;
    // The method has its own copy by now. The one kept here is dropped before the sign-in runs, as
    // neither writer needs it.
    Password.clear();
    method.DoExecute();
    // These two are values of the method and are fetched after the run; the account needs no such
    // step, since the method writes to it through a pointer.
    Mode = method.Mode;
    ErrorMsg = method.ErrorMsg;
  }
  void WriteSOAP(TSerializer& AOut) {
    AOut.WriteObject("UserAccount", &UserAccount);
    AOut.WriteString("Mode", Mode);
    AOut.WriteString("ErrorMsg", ErrorMsg);
  }
  void WriteJSON(TJSONObject& AOut) {
    AOut.Add("UserAccount", CreateJSONObject(&UserAccount));
    AOut.AddString("Mode", Mode);
    AOut.AddString("ErrorMsg", ErrorMsg);
  }
};

template <>
struct TCall<ISQuarnLogout> {
  std::string SessionID, APIVersion;
  void ReadSOAP(TSoapServer& AServer) {
    SessionID = HeaderText(AServer, "SessionID");
    APIVersion = HeaderText(AServer, "APIVersion");
  }
  // As for the sign-in: the members' texts, the nil text when absent; the method reads the
  // session as plain text.
  void ReadJSON(TJSONServer& AServer) {
    SessionID = BodyText(AServer, "SessionID");
    APIVersion = BodyText(AServer, "APIVersion");
  }
  void Run(TCustomObjectServer& AServer) {
    ISQuarnLogout method(&AServer);
    method.SessionID = SessionID;
    method.APIVersion = APIVersion;
    method.DoExecute();
  }
  // The sign-out has no outputs: nothing is added to the SOAP response, and the JSON answer stays
  // an empty object.
  void WriteSOAP(TSerializer&) {}
  void WriteJSON(TJSONObject&) {}
};

template <>
struct TCall<ZEN_SearchQuarn> : TSessionedInputs {
  std::string Query;
  ZEN_SearchScope SearchScope;
  ZEN_SearchResult MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadString("Query", Query);
    AServer.RequestSerializer()->ReadObject("SearchScope", &SearchScope);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    Query = BodyText(AServer, "Query");
    // The scope does not get its class's defaults back: an absent or null flag stays the nil
    // Boolean (set) and an absent MaxOccurrences the nil integer, as the scope's own reading
    // leaves them; its options keep their values by themselves.
    if (const TJSONValue* value = BodyMember(AServer, "SearchScope")) ReadJSONObject(value->AsObject(), &SearchScope);
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    ZEN_SearchQuarn method(&AServer);
    Give(method);
    method.Query = Query;
    method.SearchScope = &SearchScope;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", &MethodResult); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(&MethodResult)); }
};

// The two raw searches: "SearchParams", then Options and SessionHandle.
template <class M, class TParams, class TResult>
struct TRawSearchCall : TSessionedInputs {
  // The class differs between the two calls. The search itself also uses an order, an offset and a
  // page size, while the call for the parameters uses the condition alone.
  TParams SearchParams;
  TResult MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadObject("SearchParams", &SearchParams);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    BodyObject(AServer, "SearchParams", SearchParams);
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    M method(&AServer);
    Give(method);
    method.SearchParams = &SearchParams;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", &MethodResult); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(&MethodResult)); }
};

template <>
struct TCall<ZEN_RawSearchQuarn> : TRawSearchCall<ZEN_RawSearchQuarn, ZEN_RawSearchParams, ZEN_RawSearchResult> {};
template <>
struct TCall<ZEN_RawSearchQuarnParameters>
    : TRawSearchCall<ZEN_RawSearchQuarnParameters, ZEN_RawSearchBaseParams, ZEN_RawSearchParametersResult> {};

template <>
struct TCall<ZEN_GetSearchSuggestions> : TSessionedInputs {
  std::string Query;
  ZEN_SuggestResult MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadString("Query", Query);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    Query = BodyText(AServer, "Query");
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    ZEN_GetSearchSuggestions method(&AServer);
    Give(method);
    method.Query = Query;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", &MethodResult); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(&MethodResult)); }
};

template <>
struct TCall<IsSearchIndexReady> {
  bool Result = false;
  void ReadSOAP(TSoapServer&) {}
  void ReadJSON(TJSONServer&) {}
  void Run(TCustomObjectServer& AServer) {
    IsSearchIndexReady method(&AServer);
    method.DoExecute();
    Result = method.Result;
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteBoolean("Result", Result); }
  // JSON clients get the number 1 or 0, not true or false, whereas the SOAP answer is a Boolean.
  void WriteJSON(TJSONObject& AOut) { AOut.AddInteger("Result", Result ? 1 : 0); }
};

template <>
struct TCall<GetZEN_ParametersMetadata> : TSessionedInputs {
  std::string ScopeGUID, Filter, InputCursor;
  // The items go here and the outcome goes to MethodResult; both parts are written, also after a
  // failure.
  ZEN_ParametersMetadataResult ParametersResult;
  ZEN_GetResult MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadString("ScopeGUID", ScopeGUID);
    AServer.RequestSerializer()->ReadString("Filter", Filter);
    AServer.RequestSerializer()->ReadString("InputCursor", InputCursor);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    ScopeGUID = BodyText(AServer, "ScopeGUID");
    Filter = BodyText(AServer, "Filter");
    InputCursor = BodyText(AServer, "InputCursor");
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    GetZEN_ParametersMetadata method(&AServer);
    Give(method);
    method.ScopeGUID = ScopeGUID;
    method.Filter = Filter;
    method.InputCursor = InputCursor;
    method.ParametersResult = &ParametersResult;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) {
    AOut.WriteObject("ParametersResult", &ParametersResult);
    AOut.WriteObject("MethodResult", &MethodResult);
  }
  void WriteJSON(TJSONObject& AOut) {
    AOut.Add("ParametersResult", CreateJSONObject(&ParametersResult));
    AOut.Add("MethodResult", CreateJSONObject(&MethodResult));
  }
};

template <>
struct TCall<UpdateZEN_ParametersMetadata> : TSessionedInputs {
  // Has the same class as the ParametersResult of the reading call, so a client can change what it
  // read and send it back.
  ZEN_ParametersMetadataResult ParametersMetadata;
  ZEN_EditResultList MethodResult;
  void ReadSOAP(TSoapServer& AServer) {
    APIVersion = HeaderText(AServer, "APIVersion");
    AServer.RequestSerializer()->ReadObject("ParametersMetadata", &ParametersMetadata);
    TSessionedInputs::ReadSOAP(AServer, true);
  }
  void ReadJSON(TJSONServer& AServer) {
    BodyObject(AServer, "ParametersMetadata", ParametersMetadata);
    TSessionedInputs::ReadJSON(AServer, true);
  }
  void Run(TCustomObjectServer& AServer) {
    UpdateZEN_ParametersMetadata method(&AServer);
    Give(method);
    method.ParametersMetadata = &ParametersMetadata;
    method.MethodResult = &MethodResult;
    method.DoExecute();
  }
  void WriteSOAP(TSerializer& AOut) { AOut.WriteObject("MethodResult", &MethodResult); }
  void WriteJSON(TJSONObject& AOut) { AOut.Add("MethodResult", CreateJSONObject(&MethodResult)); }
};

// Runs any of the operations over SOAP. TCall is only declared in its general form, so an
// operation that is listed without a specialisation does not compile. The call object is local to
// the request, so calls share no inputs or outputs through it.
template <class M>
void AdditionalMethodSOAP(TUnitStub& /*AStub*/, TSoapServer& AServer) {
  TCall<M> call;
  call.ReadSOAP(AServer);
  call.Run(AServer);
  // Writing comes last, so an exception during reading or running leaves the response without a
  // part of the outputs.
  call.WriteSOAP(*AServer.ResponseSerializer());
}

// Takes the same three steps as the SOAP form, with an object of its own for the answer. It is
// made after the run and handed to the caller, who owns it.
template <class M>
std::unique_ptr<TJSONObject> AdditionalMethodJSON(TJSONServer& AServer) {
  TCall<M> call;
  call.ReadJSON(AServer);
  call.Run(AServer);
  auto answer = std::make_unique<TJSONObject>();
  call.WriteJSON(*answer);
  return answer;
}

}  // namespace

// Gives each operation a plain function outside the unnamed namespace; a listed Foo becomes
// Foo_JSON and forwards to the template.
#define QUARN_DEFINE_ADDITIONAL_JSON(Name) \
  std::unique_ptr<TJSONObject> Name##_JSON(TJSONServer& aServer) { return AdditionalMethodJSON<Name>(aServer); }
QUARN_ADDITIONAL_WEB_METHODS(QUARN_DEFINE_ADDITIONAL_JSON)
#undef QUARN_DEFINE_ADDITIONAL_JSON

const std::vector<std::string>& AdditionalWebMethodNames() {
// Turns an entry into a string followed by a comma. The comma after the last entry is allowed in
// an initialiser list.
#define QUARN_ADDITIONAL_NAME(Name) #Name,
  // Filled at the first call and kept until the program ends, so the reference that is returned
  // stays valid. The names come in the order of the macro list.
  static const std::vector<std::string> names = {QUARN_ADDITIONAL_WEB_METHODS(QUARN_ADDITIONAL_NAME)};
#undef QUARN_ADDITIONAL_NAME
  return names;
}

__API_AdditionalWebMethods::__API_AdditionalWebMethods() : TUnitStub("_API_AdditionalWebMethods") {
// The SOAP name has an underscore at its end, joined on as an adjacent literal: a listed Foo is
// published as "Foo_". The JSON registration uses the name without it.
#define QUARN_PUBLISH_ADDITIONAL(Name) PublishMethod(#Name "_", &AdditionalMethodSOAP<Name>);
  QUARN_ADDITIONAL_WEB_METHODS(QUARN_PUBLISH_ADDITIONAL)
#undef QUARN_PUBLISH_ADDITIONAL
}

void RegisterAPIAdditionalWebMethods() {
  // The lambda initialises a local static and so runs at the first call only; later calls do
  // nothing. Without this a second call would register the stub and the JSON names again.
  static const bool registered = [] {
    StubManager().RegisterUnitStub(std::make_unique<__API_AdditionalWebMethods>());
    RegisterSearchTypesExport();
#define QUARN_REGISTER_ADDITIONAL_JSON(Name) JSONMethods().RegisterJSONWebMethod(#Name, &Name##_JSON);
    QUARN_ADDITIONAL_WEB_METHODS(QUARN_REGISTER_ADDITIONAL_JSON)
#undef QUARN_REGISTER_ADDITIONAL_JSON
    return true;
  }();
  (void)registered;
}

}  // namespace quarn
