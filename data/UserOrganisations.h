// The organisation of each user as the identity service last listed it, recorded in the
// store, so that the reads of an administrator of one organisation find its users' rows by a
// join with the record instead of carrying the organisation's users as values of every
// statement (a statement bounds its values; the record bounds no organisation's size).
//
// The table (cUserOrganisationTable: UserGUID, its key, and AccountGUID, with an index on
// AccountGUID) is made by the start with the store's other objects (data/StoreSchema.h), on a
// new store and on one made before it. The access control keeps it
// (services/AccessControlNewIDS.h): before the reads of an administrator use the record of his
// organisation, it makes that record agree with the identity service's list of the
// organisation's users, and again once it is older than its bound; the identity service stays
// the authority, the record never says more than what the service said within that bound.
// The reads name the table only for such a caller (TDataAccessControl::AdministeredOrganisation).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/zen_DataSource.h"

namespace quarn {

inline constexpr std::string_view cUserOrganisationTable = "ZEN_UserOrganisation";
inline constexpr std::string_view cUserOrganisationIndex = "IX_UserOrganisation_Account";

// What RecordOrganisationUsers changed.
struct TOrganisationRecordChange {
  int64_t Added = 0;    // users recorded that were not recorded before
  int64_t Moved = 0;    // users recorded for another organisation before
  int64_t Removed = 0;  // users recorded for the organisation and not listed
};

// Makes the users that the store records for AAccount those of AUsers (GUIDs as the identity
// service lists them; compared ignoring case, empty ones left out), in one transaction of its
// own on AConnection, which must be out of any transaction: a listed user is recorded as
// AAccount's (added, or moved from the organisation recorded for him before), a user recorded
// as AAccount's that is not listed is no longer recorded. Raises on failure, with nothing
// changed; on an engine whose schema the server does not keep, raises as well.
TOrganisationRecordChange RecordOrganisationUsers(TDataConnection_AbstractDB& AConnection, const std::string& AAccount,
                                                  const std::vector<std::string>& AUsers);

// The organisation the store records for AUser (in the connection's open transaction, if
// any); empty when none is recorded. Raises on failure.
std::string RecordedOrganisationOf(TDataConnection_Abstract& AConnection, const std::string& AUser);

// The users the store records for AAccount, as recorded. Raises on failure.
std::vector<std::string> RecordedOrganisationUsers(TDataConnection_Abstract& AConnection, const std::string& AAccount);

}  // namespace quarn
