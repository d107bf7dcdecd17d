// Operation rights: stored operations (ZEN_Operation with its parameters) that guard actions
// on object classes. The first check of every add, update, delete and release finds the
// operation that covers the object and the action, and asks the access-control provider
// whether the caller may perform it on the target object. Administrators, objects no
// operation covers, and deletions of items or revisions that were never released are not
// checked.
//
// An operation covers an object when its parameters accept the request pairs made for it:
//   "ZEN_Class"        the object's class name (always)
//   "ActionKind"       the action's enumeration name, such as eAction_Delete (always)
//   "ContentTypeGUID"  the revision's content type (only for the release of a
//                      ZEN_ItemRevision)
// Parameter names compare exactly; a parameter's value lists the accepted values, separated
// by "|" or blanks (a value in double quotes keeps its blanks), compared ignoring case. A
// parameter "ParentGUID" also restricts the operation to objects under that parent, or,
// with the value "IsEmpty", to objects without one.
//
// Every operation is read once into a process-wide cache, under a lock, so that concurrent
// first checks build it once; it is kept until the process ends (operations changed later
// take effect after a restart). A build that fails leaves no cache: the check that needed
// it is refused with the build's message and the next check tries again.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/zen_Objects.h"
#include "domain/zen_Requests.h"

namespace quarn {

inline constexpr std::string_view cOperationParam_Class = "ZEN_Class";
inline constexpr std::string_view cOperationParam_ActionKind = "ActionKind";
inline constexpr std::string_view cOperationParam_ContentTypeGUID = "ContentTypeGUID";
// Parameters that restrict an operation by the object's place rather than match a pair;
// only "ParentGUID" has a meaning.
inline constexpr std::array<std::string_view, 2> cServiceParamArray = {"ParentGUID", "reserved"};
// The "ParentGUID" value that stands for an object without a parent.
inline constexpr std::string_view cParamValueIsEmpty = "IsEmpty";
// The refusal; the argument is the operation's Description.
inline constexpr std::string_view cOperationNotAllowed =
    "Current user doesn't have sufficient rights to perform the operation \"%s\"!";

// One stored operation as the lookup needs it: its parameters in their stored order, each
// with its value split into the accepted values.
struct TCachedOperationParameter {
  std::string HRID;
  std::string ParameterValue;
  std::vector<std::string> Values;
};
struct TCachedOperation {
  std::string GUID;
  std::string Description;
  std::vector<TCachedOperationParameter> Parameters;
};

// Every stored operation in the order it was read. Immutable once built.
class TOperationsCache {
 public:
  TOperationsCache() = default;
  // The operations of the list (other objects are ignored) with their OperationParameters.
  explicit TOperationsCache(const ZEN_ObjectList& AOperations);
  const std::vector<TCachedOperation>& Operations() const { return FOperations; }

 private:
  std::vector<TCachedOperation> FOperations;
};

// The accepted values of a parameter value: separated by "|" and by every character of
// code 32 or below; a value in double quotes keeps such characters.
std::vector<std::string> SplitOperationParameterValue(std::string_view AParameterValue);

// The request pairs made for the object and the action, in the order above.
std::vector<std::pair<std::string, std::string>> OperationRequestPairs(const ZEN_Object& AObject, TActionKind AKind);

// The process-wide cache, built on first use with a read of every operation and its
// parameters through the handler registered for ZEN_Operation, without access filtering.
// nullptr when the build failed; AError (when given) then holds the reason, and AFailure
// (when given) the kind of the store's failure (the database unavailable, say).
std::shared_ptr<const TOperationsCache> OperationsCache(std::string* AError = nullptr,
                                                        TStoreFailure* AFailure = nullptr);
// Drops the cache; the next use builds it again.
void ClearOperationsCache();

// The GUID of the first operation of ACache that covers the object and the action, with its
// Description in ADescription; empty when none does. A folder with a parent folder is never
// covered.
std::string FindOperationGUID(const TOperationsCache& ACache, const ZEN_Object* AObject, TActionKind AKind,
                              std::string& ADescription);

// The check of stored operations for a handler instance: true when the caller may go on.
// Records the provider's answer and trustee type in the handler (SetOperationOutcome). A
// refusal puts cOperationNotAllowed with the operation's Description into AResult.
// The handler base calls it as the first step of add, update, delete and release
// (ZEN_ObjectRequestHandler::OperationIsAllowed).
bool OperationIsAllowed(ZEN_ObjectRequestHandler& AHandler, ZEN_Object* AObject, ZEN_Result& AResult);

}  // namespace quarn
