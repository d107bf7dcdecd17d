/*
 * Lists the default request handler classes, registers them and implements the one handler with
 * behaviour of its own, that of the server record. The registration functions walk the list in
 * order and add each class to a registry, either the one passed in or the process-wide one.
 * Handlers registered later for the same API class replace these, so this step has to come first.
 */
#include "domain/DefaultRequestHandlers.h"

#include <array>

#include "base/SystemExceptions.h"
#include "data/zen_DataSource.h"
#include "domain/OperationRights.h"

namespace quarn {

// Runs the inherited update and then, if it succeeded, names the event channel under the request's
// session. The return value is that of the inherited update; when that raises, the channel is not
// touched. WithContext receives the method name and both arguments along with the work.
bool ZEN_QuarnRequestHandler::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  return WithContext("_API_RequestHandlers.ZEN_QuarnRequestHandler.DoUpdateObject",
                     {{"AObject", static_cast<const void*>(AObject)}, {"AResult", static_cast<const void*>(&AResult)}},
                     [&] {
                       const bool done = inherited::DoUpdateObject(AObject, AResult);
                       // The channel follows the stored record: a failed update changed nothing.
                       if (done)
                         if (const auto* quarn = dynamic_cast<const ZEN_Quarn*>(AObject))
                           SetEventDispatcherChannelName(FRequest.SessionHandle(), quarn->EventChannel);
                       return done;
                     });
}

// The span points into a static array, so callers may keep it for the life of the program.
std::span<const TZEN_RequestHandlerClass> DefaultRequestHandlerClasses() {
  // The size is written out: one entry too many does not compile, but one too few leaves an empty
  // class at the end, which registration would pass on. Change the number together with the list
  // and with the expected table in the tests.
  static const std::array<TZEN_RequestHandlerClass, 33> classes = {
      ZEN_QuarnRequestHandler::ClassInfo(),
      ZEN_LanguageRequestHandler::ClassInfo(),
      ZEN_ContentTypeRequestHandler::ClassInfo(),
      ZEN_ContentTypeLinkRequestHandler::ClassInfo(),
      ZEN_FolderTypeRequestHandler::ClassInfo(),
      ZEN_ItemRevisionLinkRequestHandler::ClassInfo(),
      ZEN_ItemRevisionLinkParameterRequestHandler::ClassInfo(),
      ZEN_ItemLinkRequestHandler::ClassInfo(),
      ZEN_ItemLinkParameterRequestHandler::ClassInfo(),
      ZEN_OperationParameterRequestHandler::ClassInfo(),
      ZEN_OperationRequestHandler::ClassInfo(),
      ZEN_FolderParameterRequestHandler::ClassInfo(),
      ZEN_FolderRequestHandler::ClassInfo(),
      ZEN_ItemRequestHandler::ClassInfo(),
      ZEN_ItemRevisionRequestHandler::ClassInfo(),
      ZEN_ItemRevisionParameterRequestHandler::ClassInfo(),
      ZEN_LifeCycleStateTransitionRequestHandler::ClassInfo(),
      ZEN_LifeCycleStateRequestHandler::ClassInfo(),
      ZEN_LifeCycleStageRequestHandler::ClassInfo(),
      ZEN_LifeCycleDefinitionRequestHandler::ClassInfo(),
      ZEN_LifeCycleStateChangeRequestHandler::ClassInfo(),
      ZEN_RevisionNamingSchemeRequestHandler::ClassInfo(),
      ZEN_RevisionNameLevelRequestHandler::ClassInfo(),
      ZEN_DataFileRequestHandler::ClassInfo(),
      ZEN_DataFolderRequestHandler::ClassInfo(),
      ZEN_MoveFolderRequestHandler::ClassInfo(),
      ZEN_MoveItemRequestHandler::ClassInfo(),
      ZEN_AsyncScriptTaskRequestHandler::ClassInfo(),
      ZEN_ParameterMetadataRequestHandler::ClassInfo(),
      ZEN_AcquisitionPointerHandler::ClassInfo(),
      ZEN_SharedDataFolderRequestHandler::ClassInfo(),
      ZEN_NonSharedRequestHandler::ClassInfo(),
      ZEN_ComponentRequestHandler::ClassInfo(),
  };
  return classes;
}

// Entries go in by list order, which matters only between classes serving the same API class.
void RegisterDefaultRequestHandlers(TRequestHandlerManager& AManager) {
  WithContext("_API_RequestHandlers.RegisterDefaultRequestHandlers", [&] {
    for (TZEN_RequestHandlerClass handler : DefaultRequestHandlerClasses()) AManager.AddRequestHandler(handler);
  });
}

void RegisterDefaultRequestHandlers() { RegisterDefaultRequestHandlers(GetRequestHandlerManager()); }

}  // namespace quarn
