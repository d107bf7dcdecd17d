// The test catalog of tests/shop on a launched server: its orders and customers in an
// embedded Firebird database, the file "shop.fdb" in the catalog's root that the package's
// default connector opens (the package names no other connector).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/LaunchedServer.h"

namespace quarn::test_support {

// The shop's tables with AOrders orders (regions "North" and "South" in turn, totals 0-8,
// three customers) in a new database at ADatabase, as a script of the system's Firebird tool.
inline std::string ShopDatabaseScript(const std::string& ADatabase, int AOrders) {
  std::string script = "CREATE DATABASE '" + ADatabase + "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n"
                       "CREATE TABLE CUSTOMERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40));\n"
                       "CREATE TABLE ORDERS (ID INTEGER NOT NULL PRIMARY KEY, REGION VARCHAR(10), TOTAL INTEGER,"
                       " CUSTOMER INTEGER REFERENCES CUSTOMERS (ID));\nCOMMIT;\n"
                       "INSERT INTO CUSTOMERS VALUES (1, 'Ada');\nINSERT INTO CUSTOMERS VALUES (2, 'Bert');\n"
                       "INSERT INTO CUSTOMERS VALUES (3, 'Cleo');\n";
  for (int id = 1; id <= AOrders; ++id)
    script += "INSERT INTO ORDERS VALUES (" + std::to_string(id) + ", '" + (id % 2 ? "North" : "South") + "', " +
              std::to_string(id % 9) + ", " + std::to_string(id % 3 + 1) + ");\n";
  return script + "COMMIT;\n";
}

// The database file the shop catalog's default connector opens on AServer.
inline std::string ShopDatabaseFile(const TLaunchedServer& AServer) { return AServer.Root + "/shop.fdb"; }

// Makes the shop's database on AServer (stopped, its data folder laid out by a first start):
// written by the account the web server's children run as into a folder of its own, then
// moved into the root, where the catalog looks for it. Empty when it worked; else what failed.
inline std::string MakeShopDatabase(const TLaunchedServer& AServer, int AOrders) {
  namespace fs = std::filesystem;
  const std::string folder = AServer.Folder + "/shop";
  fs::create_directories(folder);
  if (const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr)
    if (::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "cannot give the database folder away";
  std::string output;
  if (!AServer.RunCatalogScript("shop", ShopDatabaseScript(folder + "/shop.fdb", AOrders), output))
    return "the database could not be made: " + output;
  std::error_code moved;
  fs::rename(folder + "/shop.fdb", ShopDatabaseFile(AServer), moved);
  if (moved) return "the database could not be moved into the root: " + moved.message();
  return {};
}

}  // namespace quarn::test_support
