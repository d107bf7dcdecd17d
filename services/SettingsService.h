// The reply records of a settings service: a success flag, an error message, an instance ID
// and name/value tags. Only the reply type is registered ("SettingsResponse"), so that an
// XML reader can make it from its type name; this server sends no request to such a
// service. Text members start out absent (nil) and stay out of XML until set.
#pragma once

#include <memory>
#include <string>

#include "base/SystemSerialiser.h"
#include "base/TypedList.h"

namespace quarn {

class TTag;
QUARN_TYPED_LIST(TTagList, TTag*, "_TTagList", "TTag");

class TBaseResponse : public TSerializable {
  QUARN_CLASS(TBaseResponse, TSerializable)
 public:
  std::string ErrorMessage = NilString;
  TBoolean Success = false;
};

class TTag : public TSerializable {
  QUARN_CLASS(TTag, TSerializable)
 public:
  std::string Name = NilString;
  std::string Value = NilString;
};

// The tags, one "Tag" element each.
class TArrayOfTag : public TSerializable {
  QUARN_CLASS(TArrayOfTag, TSerializable)
 public:
  TTagList Tag{true};
};

class TSettingsResponse : public TBaseResponse {
  QUARN_CLASS(TSettingsResponse, TBaseResponse)
 public:
  std::string InstanceId = NilString;
  std::unique_ptr<TArrayOfTag> Tags = std::make_unique<TArrayOfTag>();
};

// Registers "SettingsResponse" (also done when the unit loads); safe to call again.
void RegisterSettingsServiceTypes();

}  // namespace quarn
