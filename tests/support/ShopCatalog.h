// The test catalog of tests/shop on a launched server: its orders and customers in an
// embedded Firebird database, the file "shop.fdb" in the catalog's root that the package's
// default connector opens (the package names no other connector).
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/LaunchedServer.h"
#include "tests/support/ShopOrders.h"

namespace quarn::test_support {

// The shop's tables with AOrders orders (ShopOrderInserts) of three customers in a new
// database at ADatabase, as a script of the system's Firebird tool.
inline std::string ShopDatabaseScript(const std::string& ADatabase, int AOrders) {
  std::string script = "CREATE DATABASE '" + ADatabase + "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n"
                       "CREATE TABLE CUSTOMERS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40));\n"
                       "CREATE TABLE ORDERS (ID INTEGER NOT NULL PRIMARY KEY, REGION VARCHAR(10), TOTAL INTEGER,"
                       " CUSTOMER INTEGER REFERENCES CUSTOMERS (ID));\nCOMMIT;\n"
                       "INSERT INTO CUSTOMERS VALUES (1, 'Ada');\nINSERT INTO CUSTOMERS VALUES (2, 'Bert');\n"
                       "INSERT INTO CUSTOMERS VALUES (3, 'Cleo');\n";
  for (const std::string& insert : ShopOrderInserts(AOrders)) script += insert + ";\n";
  return script + "COMMIT;\n";
}

// The database file the shop catalog's default connector opens on AServer.
inline std::string ShopDatabaseFile(const TLaunchedServer& AServer) { return AServer.Root + "/shop.fdb"; }

// Makes the shop's database on AServer: written by the account the web server's children run
// as into a folder of its own, then moved into the root, where the catalog looks for it.
// Without AFirebirdRoot the server is stopped, its data folder laid out by a first start, and
// the server's own Firebird root and lock folder are used. With AFirebirdRoot the database is
// made before the server first starts, with that Firebird root and a lock folder of its own
// (closed again before the server opens the database), and the server's Firebird folder is
// laid out readable for it. Empty when it worked; else what failed.
inline std::string MakeShopDatabase(const TLaunchedServer& AServer, int AOrders, const std::string& AFirebirdRoot = {}) {
  namespace fs = std::filesystem;
  const std::string folder = AServer.Folder + "/shop";
  const std::string lock = AFirebirdRoot.empty() ? std::string() : AServer.Folder + "/shop-lock";
  fs::create_directories(folder);
  if (!lock.empty()) fs::create_directories(lock);
  if (const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr) {
    if (::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
        (!lock.empty() && ::chown(lock.c_str(), nobody->pw_uid, nobody->pw_gid) != 0))
      return "cannot give the database folder away";
  }
  std::string output;
  if (!AServer.RunCatalogScript("shop", ShopDatabaseScript(folder + "/shop.fdb", AOrders), output, AFirebirdRoot, lock))
    return "the database could not be made: " + output;
  std::error_code moved;
  fs::rename(folder + "/shop.fdb", ShopDatabaseFile(AServer), moved);
  if (moved) return "the database could not be moved into the root: " + moved.message();
  if (!AFirebirdRoot.empty()) {
    fs::create_directories(AServer.Data + "/firebird");
    ::chmod(AServer.Data.c_str(), 0755);
    ::chmod((AServer.Data + "/firebird").c_str(), 0755);
  }
  return {};
}

// How StartShopServer makes the shop's server ready.
struct TShopServerOptions {
  int Orders = 0;
  // The identity and security services the server asks from its second start on.
  std::string IdentityURL, SecurityURL;
  // Empty: the database is made between the first start and the second. Else: before the
  // first start, with this Firebird root (see MakeShopDatabase).
  std::string FirebirdRoot;
};

// The shop's server on AServer: the package APackage in its root, the shop's database made, a
// first start that writes the settings, then the server started again under access control
// "IDSClient" with the options' services (documents need a session from then on). Empty when
// the server listens; otherwise what failed.
inline std::string StartShopServer(TLaunchedServer& AServer, const std::string& APackage,
                                   const TShopServerOptions& AOptions) {
  namespace fs = std::filesystem;
  fs::copy_file(APackage, AServer.Root + "/Quarn.Pxr", fs::copy_options::overwrite_existing);
  ::chmod((AServer.Root + "/Quarn.Pxr").c_str(), 0644);
  const bool before = !AOptions.FirebirdRoot.empty();
  if (before)
    if (std::string failed = MakeShopDatabase(AServer, AOptions.Orders, AOptions.FirebirdRoot); !failed.empty())
      return failed;
  if (!AServer.Start()) return "the first start failed";
  AServer.Stop();
  if (!before)
    if (std::string failed = MakeShopDatabase(AServer, AOptions.Orders); !failed.empty()) return failed;
  if (!AServer.UseIdentityServices(AOptions.IdentityURL, AOptions.SecurityURL))
    return "the settings name no access control";
  if (!AServer.Start()) return "the second start failed";
  return {};
}

}  // namespace quarn::test_support
