/*
 * Tells the serializer which members of the reply records go into XML, and registers the outer
 * reply under its type name.
 */
#include "services/SettingsService.h"

namespace quarn {

QUARN_DEFINE_CLASS(TBaseResponse, TSerializable,
                   QMember(TBaseResponse, ErrorMessage),
                   QMember(TBaseResponse, Success))

QUARN_DEFINE_CLASS(TTag, TSerializable,
                   QMember(TTag, Name),
                   QMember(TTag, Value))

QUARN_DEFINE_CLASS(TArrayOfTag, TSerializable,
                   QMember(TArrayOfTag, Tag).As(TMemberKind::mkList))

QUARN_DEFINE_CLASS(TSettingsResponse, TBaseResponse,
                   QMember(TSettingsResponse, InstanceId),
                   QMember(TSettingsResponse, Tags))

void RegisterSettingsServiceTypes() {
  // The static's initializer runs on the first call only, and concurrent first callers wait for
  // it.
  static const bool registered = [] {
    RegisterSerializable("SettingsResponse", TSettingsResponse::StaticClassInfo());
    return true;
  }();
  (void)registered;
}

}  // namespace quarn
