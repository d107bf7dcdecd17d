/*
 * Keeps a table of users and their accounts in step with a given list by writing only the
 * difference. RecordOrganisationUsers reads the rows recorded for the account, compares them in
 * memory with the list, and then updates, inserts and deletes inside one transaction. Its
 * statements, and those of the two look-ups, go through the small helpers that check the
 * connection, number the parameters and run the SQL.
 */
#include "data/UserOrganisations.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"

namespace quarn {

namespace {

// The users of one statement's IN list (the engines bound one list's values: Firebird takes
// 1,500).
constexpr size_t cUsersPerStatement = 500;

// Held as a std::string so that it can be joined into the SQL text: a table name cannot be passed
// as a parameter.
const std::string& Table() {
  static const std::string table(cUserOrganisationTable);
  return table;
}

TDataConnection_AbstractDB& SQLConnection(TDataConnection_Abstract& AConnection) {
  auto* connection = AConnection.Database();
  if (!connection || !connection->KeepsStoreSchema())
    RaiseError("The store of this connection keeps no record of users' organisations.");
  return *connection;
}

// ":<APrefix>0, :<APrefix>1, ..." for AValues[AFrom, ATo), added to AParams.
std::string Markers(const std::string& APrefix, const std::vector<std::string>& AValues, size_t AFrom, size_t ATo,
                    TSQLParams& AParams) {
  // Numbering restarts at 0 for each range: AFrom 500 and ATo 502 give ":pUser0, :pUser1" bound to
  // AValues[500] and AValues[501]. An empty range gives an empty list, which "IN ()" does not
  // accept, so callers loop only while values remain.
  std::string list;
  for (size_t i = AFrom; i < ATo; ++i) {
    const std::string name = APrefix + IntToStr(static_cast<long long>(i - AFrom));
    if (i > AFrom) list += ", ";
    list += ":" + name;
    AParams.emplace_back(name, AValues[i]);
  }
  return list;
}

// Runs a statement that reads one column and answers its values.
std::vector<std::string> ReadColumn(TDataConnection_AbstractDB& AConnection, const std::string& ASQL,
                                    const TSQLParams& AParams) {
  std::vector<std::string> values;
  std::unique_ptr<TAnyDBRecordset> rs = AConnection.GetRecordSet(ASQL, false);
  rs->Prepare();
  SetParamValues(*rs, AParams);
  rs->Open();
  // Trimmed, so that padding blanks do not make a stored value differ from a listed one.
  for (; !rs->Eof(); rs->Next()) values.push_back(Trim(rs->Fields(0)->AsString()));
  rs->Close();
  return values;
}

// Runs one prepared write for each set of values.
void RunEach(TDataConnection_AbstractDB& AConnection, const std::string& ASQL, const std::vector<TSQLParams>& ARows) {
  if (ARows.empty()) return;
  std::unique_ptr<TAnyDBRecordset> rs = AConnection.GetRecordSet(ASQL, true);
  rs->Prepare();
  for (const TSQLParams& row : ARows) {
    SetParamValues(*rs, row);
    rs->Execute();
  }
}

}  // namespace

TOrganisationRecordChange RecordOrganisationUsers(TDataConnection_AbstractDB& AConnection, const std::string& AAccount,
                                                  const std::vector<std::string>& AUsers) {
  TDataConnection_AbstractDB& connection = SQLConnection(AConnection);
  if (AAccount.empty()) RaiseError("An organisation's users are recorded for its account.");
  // The commit or rollback below would otherwise end work that belongs to the caller.
  if (connection.IsInTransaction()) RaiseError("The users of an organisation are recorded out of any transaction.");
  // The listed users, once each (ignoring case), as listed.
  std::map<std::string, std::string> listed;  // upper case -> as listed
  // emplace keeps the first spelling of a user: " ab1 " followed by "AB1" leaves one entry, AB1 ->
  // "ab1".
  for (const std::string& user : AUsers)
    if (!Trim(user).empty()) listed.emplace(UpperCase(Trim(user)), Trim(user));
  TOrganisationRecordChange change;
  connection.StartTransaction();
  try {
    // Who the store records for the organisation now.
    std::map<std::string, std::string> recorded;  // upper case -> as recorded
    for (std::string& user : ReadColumn(connection, "SELECT UserGUID FROM " + Table() + " WHERE AccountGUID = :pAccount",
                                        {{"pAccount", AAccount}}))
      recorded.emplace(UpperCase(user), std::move(user));
    // The listed users not recorded for it: recorded for another organisation, or not at all.
    std::vector<std::string> missing;
    // A user already recorded for the account, in whatever case, gets no write.
    for (const auto& [key, user] : listed)
      if (!recorded.contains(key)) missing.push_back(user);
    std::set<std::string> elsewhere;  // upper case
    // UserGUID is the table's key, so a user recorded under another account must be updated, not
    // inserted. With 1,200 missing users this runs three reads, of 500, 500 and 200.
    for (size_t from = 0; from < missing.size(); from += cUsersPerStatement) {
      TSQLParams params;
      const std::string list = Markers("pUser", missing, from, std::min(missing.size(), from + cUsersPerStatement), params);
      for (const std::string& user :
           ReadColumn(connection, "SELECT UserGUID FROM " + Table() + " WHERE UserGUID IN (" + list + ")", params))
        elsewhere.insert(UpperCase(user));
    }
    std::vector<TSQLParams> moves, adds;
    for (const std::string& user : missing)
      (elsewhere.contains(UpperCase(user)) ? moves : adds).push_back({{"pUser", user}, {"pAccount", AAccount}});
    RunEach(connection, "UPDATE " + Table() + " SET AccountGUID = :pAccount WHERE UserGUID = :pUser", moves);
    RunEach(connection, "INSERT INTO " + Table() + " (UserGUID, AccountGUID) VALUES (:pUser, :pAccount)", adds);
    change.Moved = static_cast<int64_t>(moves.size());
    change.Added = static_cast<int64_t>(adds.size());
    // The users recorded for it that are not listed any more.
    std::vector<std::string> gone;
    // With an empty AUsers this takes in every user recorded for the account. The spelling is the
    // recorded one, not the upper-case key, so the DELETE matches the stored value.
    for (const auto& [key, user] : recorded)
      if (!listed.contains(key)) gone.push_back(user);
    for (size_t from = 0; from < gone.size(); from += cUsersPerStatement) {
      // Starts afresh for each range with the account, to which Markers appends the users; the
      // whole set is one row for RunEach, so each DELETE runs once.
      TSQLParams params{{"pAccount", AAccount}};
      const std::string list = Markers("pUser", gone, from, std::min(gone.size(), from + cUsersPerStatement), params);
      RunEach(connection, "DELETE FROM " + Table() + " WHERE AccountGUID = :pAccount AND UserGUID IN (" + list + ")",
              {params});
    }
    change.Removed = static_cast<int64_t>(gone.size());
    connection.CommitTransaction();
  } catch (...) {
    // A failure may already have ended the transaction. An error of the rollback itself is
    // swallowed so that the caller gets the one that caused it.
    if (connection.IsInTransaction()) {
      try {
        connection.RollbackTransaction();
      } catch (...) {
      }
    }
    throw;
  }
  return change;
}

std::string RecordedOrganisationOf(TDataConnection_Abstract& AConnection, const std::string& AUser) {
  TDataConnection_AbstractDB& connection = SQLConnection(AConnection);
  // A blank user is answered without a read, but only after the connection has passed its check.
  if (Trim(AUser).empty()) return {};
  const std::vector<std::string> accounts = ReadColumn(
      connection, "SELECT AccountGUID FROM " + Table() + " WHERE UserGUID = :pUser", {{"pUser", Trim(AUser)}});
  return accounts.empty() ? std::string() : accounts.front();
}

std::vector<std::string> RecordedOrganisationUsers(TDataConnection_Abstract& AConnection, const std::string& AAccount) {
  return ReadColumn(SQLConnection(AConnection), "SELECT UserGUID FROM " + Table() + " WHERE AccountGUID = :pAccount",
                    {{"pAccount", AAccount}});
}

}  // namespace quarn
