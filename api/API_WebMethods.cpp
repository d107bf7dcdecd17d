#include "api/API_WebMethods.h"

#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemSerialiser.h"
#include "base/pvx_json.h"
#include "domain/API_RequestHandlers.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// The table.

#define QUARN_DEFINE_OBJECT_WEB_METHOD(Name, ObjectClass, Behaviour, PageSize)                   \
  const TObjectWebMethodInfo& Name::StaticInfo() {                                                \
    static const TObjectWebMethodInfo info{#Name, &ObjectClass::Descriptor, Behaviour::Family, PageSize, \
                                           Behaviour::OwnRequestText};                                    \
    return info;                                                                                  \
  }
QUARN_OBJECT_WEB_METHODS(QUARN_DEFINE_OBJECT_WEB_METHOD)
#undef QUARN_DEFINE_OBJECT_WEB_METHOD

const std::vector<TObjectWebMethodInfo>& ObjectWebMethods() {
#define QUARN_OBJECT_WEB_METHOD_ROW(Name, ObjectClass, Behaviour, PageSize) Name::StaticInfo(),
  static const std::vector<TObjectWebMethodInfo> rows = {QUARN_OBJECT_WEB_METHODS(QUARN_OBJECT_WEB_METHOD_ROW)};
#undef QUARN_OBJECT_WEB_METHOD_ROW
  return rows;
}

// ---------------------------------------------------------------------------------------
// The behaviours.

void ObjectGetMethod::ReadPage(TZEN_Class AObjectClass) {
  GetImplementation(AObjectClass, *Request, PlainText(InputCursor), PlainText(Filter), *Records, *MethodResult,
                    Info().PageSize);
}

void ObjectGetMethod::DoExecuteWebMethod() { ReadPage(Info().ObjectClass()); }

void ObjectAddMethod::DoExecuteWebMethod() {
  AddImplementation(Info().ObjectClass(), *Request, *Records, *MethodResult);
}

void ObjectUpdateMethod::DoExecuteWebMethod() {
  UpdateImplementation(Info().ObjectClass(), *Request, *Records, *MethodResult);
}

void ObjectDeleteMethod::DoExecuteWebMethod() {
  DeleteImplementation(Info().ObjectClass(), *Request, *GUIDList, *MethodResult);
}

void FoldersGetMethod::DoExecuteWebMethod() {
  ReadPage(Info().ObjectClass());
  // Whatever the read answered, but once per listing: only its first page carries the folder,
  // so a client that reads every page sees it once and not once a page. A filter left out of a
  // JSON call (or sent as null) is the nil string, which is not an empty one (no folder then);
  // a SOAP call's absent element reads as empty text, as "" does.
  if (Filter.empty() && CursorOffset(PlainText(InputCursor)) == 0 && !Request->AdministersEveryOrganisation())
    AddSharedFolder(*Request, *Records);
}

bool ItemsGetMethod::IsSharedFolderRequest() {
  return Filter.find(cSharedFolderGUID) != std::string::npos && !Request->AdministersEveryOrganisation();
}

void ItemsGetMethod::DoExecuteWebMethod() {
  if (IsSharedFolderRequest())
    GetSharedItems(*Request, PlainText(InputCursor), *Records, *MethodResult);
  else
    ReadPage(Info().ObjectClass());
}

void DataFoldersGetMethod::DoExecuteWebMethod() {
  TZEN_Class objectClass = ZEN_DataFolder::Descriptor();
  const std::string revisionGUID = PlainText(RevisionGUID);
  // Only a well-formed GUID is looked up; anything else names no revision.
  if (IsValidGUID(revisionGUID)) {
    // Stored GUIDs are upper case: a GUID sent in another case names the same revision on an
    // engine that compares case-sensitively too.
    const std::string upper = UpperCase(revisionGUID);
    TSqlCondition filter = TSqlCondition::Equal("GUID", revisionGUID);
    if (upper != revisionGUID) filter = filter || TSqlCondition::Equal("GUID", upper);
    std::unique_ptr<ZEN_Object> revision =
        GetSingleObject(*Request, ZEN_ItemRevision::Descriptor(), filter, *MethodResult);
    if (auto* r = dynamic_cast<ZEN_ItemRevision*>(revision.get()); r && !r->IsPayloadShared.IsNil() && r->IsPayloadShared)
      objectClass = ZEN_SharedDataFolder::Descriptor();
  }
  ReadPage(objectClass);
}

// ---------------------------------------------------------------------------------------
// Bindings.

// A record read from a request keeps its class's default for every scalar member the request
// left out or gave as null (the readers mark them nil); owned objects and list elements alike.
void KeepClassDefaults(TSerializable& AObject) {
  std::unique_ptr<TSerializable> defaults;
  auto initial = [&]() -> TSerializable& {
    if (!defaults) defaults = AObject.ClassInfo()->Create();
    return *defaults;
  };
  for (const TMember* m : AObject.ClassInfo()->AllMembers()) {
    switch (m->Storage) {
      case TMemberStorage::msString:
        if (m->Ref<std::string>(AObject) == NilString) m->Ref<std::string>(AObject) = m->Ref<std::string>(initial());
        break;
      case TMemberStorage::msInt32:
        if (m->Ref<int32_t>(AObject) == NilInteger) m->Ref<int32_t>(AObject) = m->Ref<int32_t>(initial());
        break;
      case TMemberStorage::msBoolean:
        if (m->Ref<TBoolean>(AObject).IsNil()) m->Ref<TBoolean>(AObject) = m->Ref<TBoolean>(initial());
        break;
      case TMemberStorage::msFloat:
        if (m->Ref<float>(AObject) == NilRealSingle) m->Ref<float>(AObject) = m->Ref<float>(initial());
        break;
      case TMemberStorage::msDouble:
        if (m->Ref<double>(AObject) == NilReal) m->Ref<double>(AObject) = m->Ref<double>(initial());
        break;
      case TMemberStorage::msObject:
        if (TSerializable* child = m->GetObject(AObject)) KeepClassDefaults(*child);
        break;
      case TMemberStorage::msList:
        if (TAbstractList* list = m->GetList(AObject))
          for (int i = 0; i < list->Count(); ++i)
            if (TSerializable* element = list->GetSerializable(i)) KeepClassDefaults(*element);
        break;
      default:
        break;
    }
  }
}

void KeepClassDefaults(ZEN_ObjectList& ARecords) {
  for (ZEN_Object* record : ARecords)
    if (record) KeepClassDefaults(*record);
}

const TJSONValue* BodyMember(TJSONServer& AServer, std::string_view AName) {
  return AServer.JSONRequest ? AServer.JSONRequest->FieldIgnoreCase(AName) : nullptr;
}

std::string BodyText(TJSONServer& AServer, std::string_view AName) {
  const TJSONValue* value = BodyMember(AServer, AName);
  if (value && value->Kind() == TJSONKind::jsBoolean)
    return static_cast<const TJSONBoolean*>(value)->Value ? "true" : "false";
  return JSONValueToString(value);
}

void BodyStrings(TJSONServer& AServer, std::string_view AName, StringList& AStrings) {
  if (const TJSONValue* value = BodyMember(AServer, AName)) ReadJSONStrings(value->AsList(), &AStrings);
}

void BodyObject(TJSONServer& AServer, std::string_view AName, TSerializable& AObject) {
  if (const TJSONValue* value = BodyMember(AServer, AName)) {
    ReadJSONObject(value->AsObject(), &AObject);
    KeepClassDefaults(AObject);
  }
}

void BodyRecords(TJSONServer& AServer, ZEN_ObjectList& ARecords) {
  if (const TJSONValue* value = BodyMember(AServer, "Records")) {
    ReadJSONList(value->AsList(), &ARecords);
    KeepClassDefaults(ARecords);
  }
}

namespace {

// What one call creates and owns, whatever its binding.
template <class M>
struct TCallObjects {
  static constexpr bool IsGet = M::Family == TObjectMethodFamily::omfGet;
  using TResult = std::conditional_t<IsGet, ZEN_GetResult, ZEN_EditResultList>;

  ZEN_ObjectList Records{M::StaticInfo().ObjectClass()->ClassInfo(), true};
  TResult MethodResult;
  StringList Options;
  StringList GUIDList;
  std::string APIVersion, SessionHandle, Filter, InputCursor, RevisionGUID;

  // Runs the method over the call's objects on the server.
  void Run(TCustomObjectServer& AServer) {
    M method(&AServer);
    method.APIVersion = APIVersion;
    method.SessionHandle = SessionHandle;
    method.Options = &Options;
    method.MethodResult = &MethodResult;
    if constexpr (M::Family == TObjectMethodFamily::omfDelete) {
      method.GUIDList = &GUIDList;
    } else {
      method.Records = &Records;
    }
    if constexpr (IsGet) {
      method.Filter = Filter;
      method.InputCursor = InputCursor;
    }
    if constexpr (std::is_base_of_v<DataFoldersGetMethod, M>) method.RevisionGUID = RevisionGUID;
    method.DoExecute();
  }
};

template <class M>
void ObjectMethodSOAP(TUnitStub& /*AStub*/, TSoapServer& AServer) {
  TCallObjects<M> call;
  if (TSerializer* header = AServer.RequestHeaderSerializer()) header->ReadString("APIVersion", call.APIVersion);
  TSerializer& in = *AServer.RequestSerializer();
  if constexpr (TCallObjects<M>::IsGet) {
    if constexpr (std::is_base_of_v<DataFoldersGetMethod, M>) in.ReadString(M::OwnRequestText, call.RevisionGUID);
    in.ReadString("Filter", call.Filter);
    in.ReadString("InputCursor", call.InputCursor);
  } else if constexpr (M::Family == TObjectMethodFamily::omfDelete) {
    in.ReadEncodedArray("GUIDList", &call.GUIDList);
  } else {
    in.ReadEncodedArray("Records", &call.Records);
    KeepClassDefaults(call.Records);
  }
  in.ReadEncodedArray("Options", &call.Options);
  in.ReadString("SessionHandle", call.SessionHandle);
  call.Run(AServer);
  TSerializer& out = *AServer.ResponseSerializer();
  if constexpr (TCallObjects<M>::IsGet) out.WriteEncodedArray("Records", &call.Records);
  out.WriteObject("MethodResult", &call.MethodResult);
}

// Room for the answer's text: an item's record (17 members) takes some 560 bytes of it, the
// result a few hundred; room enough spares the text a copy as it grows, and room left unused
// is never touched.
size_t AnswerRoom(const ZEN_ObjectList& ARecords) {
  constexpr size_t cBytesPerMember = 64;
  const size_t members = ARecords.MemberClass ? ARecords.MemberClass->AllMembers().size() : 0;
  return 512 + static_cast<size_t>(ARecords.Count()) * members * cBytesPerMember;
}

template <class M>
std::unique_ptr<TJSONObject> ObjectMethodJSON(TJSONServer& AServer) {
  TCallObjects<M> call;
  if constexpr (TCallObjects<M>::IsGet) {
    if constexpr (std::is_base_of_v<DataFoldersGetMethod, M>)
      call.RevisionGUID = BodyText(AServer, M::OwnRequestText);
    call.Filter = BodyText(AServer, "Filter");
    call.InputCursor = BodyText(AServer, "InputCursor");
  } else if constexpr (M::Family == TObjectMethodFamily::omfDelete) {
    BodyStrings(AServer, "GUIDList", call.GUIDList);
  } else {
    BodyRecords(AServer, call.Records);
  }
  BodyStrings(AServer, "Options", call.Options);
  call.SessionHandle = BodyText(AServer, "SessionHandle");
  call.APIVersion = BodyText(AServer, "APIVersion");
  call.Run(AServer);
  // The answer's text is written straight from the records into the response's buffer: a
  // page of them made no tree first (it took several times the text's memory, fresh pages
  // each call), nor the whole text a second time beside the response (copied into it at
  // the end). The text passes through a small string that the writer empties into the
  // response as it goes; the response has its room made once.
  THttpStream& body = *AServer.Response;
  body.Reserve(body.GetPosition() + static_cast<int64_t>(AnswerRoom(call.Records)));
  std::string& text = AServer.AnswerText;
  text.clear();
  text.reserve(TJSONTextWriter::cSpillBytes + 4096);
  TJSONTextWriter answer(text, body);
  answer.BeginObject();
  if constexpr (TCallObjects<M>::IsGet) {
    answer.Name("Records");
    WriteJSONList(answer, &call.Records);
  }
  answer.Name("MethodResult");
  WriteJSONObject(answer, &call.MethodResult);
  answer.EndObject();
  answer.Finish();
  AServer.AnswerWritten = true;
  return nullptr;
}

}  // namespace

#define QUARN_DEFINE_OBJECT_WEB_METHOD_JSON(Name, ObjectClass, Behaviour, PageSize) \
  std::unique_ptr<TJSONObject> Name##_JSON(TJSONServer& aServer) { return ObjectMethodJSON<Name>(aServer); }
QUARN_OBJECT_WEB_METHODS(QUARN_DEFINE_OBJECT_WEB_METHOD_JSON)
#undef QUARN_DEFINE_OBJECT_WEB_METHOD_JSON

API_WebMethods::API_WebMethods() : TUnitStub("_API_WebMethods") {
#define QUARN_PUBLISH_OBJECT_WEB_METHOD(Name, ObjectClass, Behaviour, PageSize) \
  PublishMethod(#Name "_", &ObjectMethodSOAP<Name>);
  QUARN_OBJECT_WEB_METHODS(QUARN_PUBLISH_OBJECT_WEB_METHOD)
#undef QUARN_PUBLISH_OBJECT_WEB_METHOD
}

void RegisterAPIWebMethods() {
  static const bool registered = [] {
    StubManager().RegisterUnitStub(std::make_unique<API_WebMethods>());
#define QUARN_REGISTER_OBJECT_WEB_METHOD_JSON(Name, ObjectClass, Behaviour, PageSize) \
  JSONMethods().RegisterJSONWebMethod(#Name, &Name##_JSON);
    QUARN_OBJECT_WEB_METHODS(QUARN_REGISTER_OBJECT_WEB_METHOD_JSON)
#undef QUARN_REGISTER_OBJECT_WEB_METHOD_JSON
    return true;
  }();
  (void)registered;
}

}  // namespace quarn
