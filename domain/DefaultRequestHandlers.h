// The default request handlers: one thin handler class per API class, naming the class it
// serves (GetAPIClass) and the actions scripts may run on it (ValidAPIActions); everything
// else is the pipeline of the handler base. Start-up registers them first
// (RegisterDefaultRequestHandlers); the extended handlers registered afterwards derive from
// them and replace most of them, since a later registration for the same API class wins.
//
// ZEN_ItemInfoRequestHandler is defined here but not registered by the defaults: only its
// extended subclass is.
#pragma once

#include <span>

#include "data/API_Objects.h"
#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"

namespace quarn {

// The action sets of the default handlers.
inline constexpr TActionKindSet cGetAction{eAction_Get};
inline constexpr TActionKindSet cGetAddActions{eAction_Get, eAction_Add};
inline constexpr TActionKindSet cGetAddUpdateActions{eAction_Get, eAction_Add, eAction_Update};
inline constexpr TActionKindSet cGetAddDeleteActions{eAction_Get, eAction_Add, eAction_Delete};
inline constexpr TActionKindSet cUpdateAction{eAction_Update};

// A default handler: its API class and its actions; nothing else differs from its base.
#define ZEN_DEFAULT_REQUEST_HANDLER(Class, BaseClass, APIClass, Actions) \
  class Class : public BaseClass {                                       \
    ZEN_REQUEST_HANDLER(Class, BaseClass)                                \
   public:                                                               \
    static TZEN_Class GetAPIClass() { return APIClass::Descriptor(); }   \
    static TActionKindSet ValidAPIActions() { return Actions; }          \
  };

// A default handler that keeps the actions of the handler it derives from.
#define ZEN_DERIVED_REQUEST_HANDLER(Class, BaseClass, APIClass)        \
  class Class : public BaseClass {                                     \
    ZEN_REQUEST_HANDLER(Class, BaseClass)                              \
   public:                                                             \
    static TZEN_Class GetAPIClass() { return APIClass::Descriptor(); } \
  };

// The server record. An update also names this server's event-dispatch channel after the
// record's EventChannel, under the request's session, once the update succeeded.
class ZEN_QuarnRequestHandler : public ZEN_ObjectRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_QuarnRequestHandler, ZEN_ObjectRequestHandler)
 public:
  static TZEN_Class GetAPIClass() { return ZEN_Quarn::Descriptor(); }
  static TActionKindSet ValidAPIActions() { return cGetAddUpdateActions; }
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
};

ZEN_DEFAULT_REQUEST_HANDLER(ZEN_LanguageRequestHandler, ZEN_ObjectRequestHandler, ZEN_Language, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ContentTypeRequestHandler, ZEN_ObjectRequestHandler, ZEN_ContentType, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ContentTypeLinkRequestHandler, ZEN_ObjectRequestHandler, ZEN_ContentTypeLink,
                            cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_FolderTypeRequestHandler, ZEN_ObjectRequestHandler, ZEN_FolderType, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ItemRevisionLinkRequestHandler, ZEN_ObjectRequestHandler, ZEN_ItemRevisionLink,
                            cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ItemRevisionLinkParameterRequestHandler, ZEN_ObjectRequestHandler,
                            ZEN_ItemRevisionLinkParameter, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ItemLinkRequestHandler, ZEN_ObjectRequestHandler, ZEN_ItemLink, cAllDataActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ItemLinkParameterRequestHandler, ZEN_ObjectRequestHandler, ZEN_ItemLinkParameter,
                            cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_OperationParameterRequestHandler, ZEN_ObjectRequestHandler, ZEN_OperationParameter,
                            cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_OperationRequestHandler, ZEN_ShareableObjectRequestHandler, ZEN_Operation, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_FolderParameterRequestHandler, ZEN_ObjectRequestHandler, ZEN_FolderParameter,
                            cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_FolderRequestHandler, ZEN_ShareableObjectRequestHandler, ZEN_Folder, cAllDataActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ItemRequestHandler, ZEN_ShareableObjectRequestHandler, ZEN_Item, cAllDataActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ItemRevisionRequestHandler, ZEN_ShareableObjectRequestHandler, ZEN_ItemRevision,
                            cAllDataActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ItemRevisionParameterRequestHandler, ZEN_ObjectRequestHandler,
                            ZEN_ItemRevisionParameter, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_LifeCycleStateTransitionRequestHandler, ZEN_ObjectRequestHandler,
                            ZEN_LifeCycleStateTransition, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_LifeCycleStateRequestHandler, ZEN_ObjectRequestHandler, ZEN_LifeCycleState, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_LifeCycleStageRequestHandler, ZEN_ObjectRequestHandler, ZEN_LifeCycleStage, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_LifeCycleDefinitionRequestHandler, ZEN_ShareableObjectRequestHandler,
                            ZEN_LifeCycleDefinition, cAllDataActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_LifeCycleStateChangeRequestHandler, ZEN_ObjectRequestHandler, ZEN_LifeCycleStateChange,
                            cGetAddActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_RevisionNamingSchemeRequestHandler, ZEN_ShareableObjectRequestHandler,
                            ZEN_RevisionNamingScheme, cAllDataActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_RevisionNameLevelRequestHandler, ZEN_ObjectRequestHandler, ZEN_RevisionNameLevel,
                            cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_DataFileRequestHandler, ZEN_ObjectRequestHandler, ZEN_DataFile, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_DataFolderRequestHandler, ZEN_ObjectRequestHandler, ZEN_DataFolder, cGetAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_MoveFolderRequestHandler, ZEN_ObjectRequestHandler, ZEN_MoveFolder, cUpdateAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_MoveItemRequestHandler, ZEN_ObjectRequestHandler, ZEN_MoveItem, cUpdateAction)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_AsyncScriptTaskRequestHandler, ZEN_ObjectRequestHandler, ZEN_AsyncScriptTask,
                            cGetAddUpdateActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ParameterMetadataRequestHandler, ZEN_ObjectRequestHandler, ZEN_ParameterMetadata,
                            cAllDataActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_AcquisitionPointerHandler, ZEN_ObjectRequestHandler, ZEN_AcquisitionPointer,
                            cGetAddDeleteActions)
ZEN_DERIVED_REQUEST_HANDLER(ZEN_SharedDataFolderRequestHandler, ZEN_DataFolderRequestHandler, ZEN_SharedDataFolder)
ZEN_DERIVED_REQUEST_HANDLER(ZEN_NonSharedRequestHandler, ZEN_ItemRequestHandler, ZEN_NonSharedItem)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ComponentRequestHandler, ZEN_ShareableObjectRequestHandler, ZEN_Component,
                            cAllDataActions)
ZEN_DEFAULT_REQUEST_HANDLER(ZEN_ItemInfoRequestHandler, ZEN_ObjectRequestHandler, ZEN_ItemInfo, cGetAction)

#undef ZEN_DEFAULT_REQUEST_HANDLER
#undef ZEN_DERIVED_REQUEST_HANDLER

// The 33 default handler classes in the order of their registration.
std::span<const TZEN_RequestHandlerClass> DefaultRequestHandlerClasses();

// Adds the default handler classes to the registry in that order (a later registration for
// the same API class replaces an earlier one; none repeats here), and installs the check of
// stored operations in the handler base, so that no registered handler runs without it.
void RegisterDefaultRequestHandlers(TRequestHandlerManager& AManager);
// The same for the process-wide registry.
void RegisterDefaultRequestHandlers();

}  // namespace quarn
