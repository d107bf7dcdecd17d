// Helpers shared by the files of the request helpers (those zen_Requests.cpp names at its
// top); not for the rest of Quarn.
#pragma once

#include <memory>
#include <string>

#include "domain/zen_Requests.h"

namespace quarn {

namespace requests_internal {

inline const void* Ptr(const void* AValue) { return AValue; }

// The caption of a class, or the empty text for none.
inline std::string CaptionOf(TZEN_Class AClass) { return AClass ? AClass->Caption() : std::string(); }
inline std::string PluralCaptionOf(TZEN_Class AClass) { return AClass ? AClass->PluralCaption() : std::string(); }
inline std::string ClassNameOf(TZEN_Class AClass) { return AClass ? AClass->ClassName() : std::string(); }

// The first object of the filter (page size 1), or nullptr (RequestChecks.cpp).
std::unique_ptr<ZEN_Object> ReadFirst(TDataConnection_Abstract& AConnection, const TSqlCondition& AFilter,
                                      TZEN_Class AObjectClass, ZEN_GetResult& ARead);

// The claim of a GUID the caller sent, in the write's transaction (RecordStamps.cpp).
bool ClaimSentGUID(TActionRequest& ARequest, const ZEN_Object& AObject, ZEN_Result& AResult);

}  // namespace requests_internal

using requests_internal::CaptionOf;
using requests_internal::ClaimSentGUID;
using requests_internal::ClassNameOf;
using requests_internal::PluralCaptionOf;
using requests_internal::Ptr;
using requests_internal::ReadFirst;

}  // namespace quarn
