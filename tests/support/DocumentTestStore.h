// Test support of the document tests: an embedded Firebird database (made once per test
// program) with the table PEOPLE, known to the catalog as "People", and a record set
// opened on one of its rows.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemDatabase.h"
#include "server/SystemCatalog.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/TestTables.h"

namespace quarn::test_support {

// Rows are brace-initialised by position, so the order of these members must match the
// initialisers in Rows() and the one for row 4.
struct TPeopleRow {
  int Id;
  std::string Name, Code, A, B, C, Site, Note;
};

// One instance serves the whole program, so a change that one test makes to PEOPLE is seen by the
// tests after it. Read Error before using Connection, which stays null when the set-up stops
// early.
class TDocumentTestStore {
 public:
  // Empty when the store could be made; otherwise what failed.
  std::string Error;
  std::shared_ptr<TIBOServiceConnector> Connector;
  std::unique_ptr<TDatabaseServiceConnection> Connection;

  static TDocumentTestStore& Get() {
    static TDocumentTestStore store;
    return store;
  }

  // The row with that id, positioned and open.
  std::unique_ptr<TAnyDBRecordset> OpenRow(int AId) {
    auto rs = Connection->CreateDBRecordset("SELECT * FROM PEOPLE WHERE ID = " + std::to_string(AId), "People",
                                            nullptr, false);
    rs->Open();
    return rs;
  }

  // Holds ids 1, 2, 3 and 5 only; the constructor adds row 4 to its own copy, so a test looping
  // over this list never meets it.
  static const std::vector<TPeopleRow>& Rows() {
    // The placeholders form loops: in row 1, A names itself while C leads to B and ends at "b"; in
    // row 2, A leads to C, C to B and B back to A.
    static const std::vector<TPeopleRow> rows = {
        {1, "Smith", "X1", "[$A]", "b", "[$B]", "http://example.org/a?b=1&c=2", "plain"},
        {2, "Jones", "X2", "[$C]", "[$A]", "[$B]", "javascript:alert(1)", "<b>bold</b>"},
        {3, "\"><img src=x onerror=alert(1)>", "X3", "", "", "", "\"><img src=x onerror=alert(1)>",
         "\"><img src=x onerror=alert(1)>"},
        {5, "Related", "12:Smith:Jr", "", "", "", "", ""},
    };
    return rows;
  }

 private:
  std::string Root;

  ~TDocumentTestStore() {
    try {
      // The connection is closed first, while its connector still lives and before the folder is
      // deleted.
      Connection.reset();
      if (!Root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(Root, ec);
      }
    } catch (...) {
    }
  }

  // Exceptions end up in Error, so construction always completes: Get() does not try again, and
  // the destructor still removes the folder.
  TDocumentTestStore() {
    try {
      if (!UseBuildFirebirdRoot()) {
        Error = "cannot point FIREBIRD at the build's root";
        return;
      }
      const std::string root =
          CreateUniqueWorkFolder(std::filesystem::temp_directory_path().string(), "quarn-docs-", 10);
      // Set before the steps that can throw, so that a half-made store is cleaned up too.
      Root = root;
      // The final 0 keeps a value that is already set.
      setenv("QUARN_ROOT_DIRECTORY", root.c_str(), 0);
      Connector = NewEmbeddedStore(root, "docs.fdb");
      TCatalog& c = Catalog();
      c.AddServiceConnector({Connector, Connector.get(), "DocTests"});
      AddTestTable(c, "People", "PEOPLE", "DocTests",
                   {{"Id", "ID", gdtInteger, true}, {"Name", "NAME", gdtText}, {"Code", "CODE", gdtText},
                    {"A", "A", gdtText}, {"B", "B", gdtText}, {"C", "C", gdtText}, {"Site", "SITE", gdtText},
                    {"Note", "NOTE", gdtText}});
      Connection = Connector->CreateConnection();
      Connection->SetConnected(true);
      // The table must exist before the INSERT on it is prepared.
      static_cast<TIBOServiceConnection*>(Connection.get())
          ->ExecuteImmediate("CREATE TABLE PEOPLE (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(200), "
                             "CODE VARCHAR(40), A VARCHAR(2000), B VARCHAR(2000), C VARCHAR(4000), "
                             "SITE VARCHAR(400), NOTE VARCHAR(400))");
      auto ins = Connection->CreateDBRecordset(
          "INSERT INTO PEOPLE (ID, NAME, CODE, A, B, C, SITE, NOTE) VALUES (:ID, :NAME, :CODE, :A, :B, :C, :SITE, :NOTE)",
          "", nullptr, true);
      ins->Prepare();
      std::vector<TPeopleRow> rows = Rows();
      // Row 4 multiplies: A holds 60 placeholders of B, B 60 of C, C a long text.
      std::string eightB, eightC;
      for (int i = 0; i < 60; ++i) {
        eightB += "[$B]";
        eightC += "[$C]";
      }
      // Fully expanded, A would give 60 * 60 * 4000 = 14,400,000 characters, though each stored
      // value fits its column (240, 240 and 4000).
      rows.push_back({4, "Big", "X4", eightB, eightC, std::string(4000, 'x'), "", ""});
      // The statement is prepared once and run per row, so every parameter is set again each time.
      for (const TPeopleRow& r : rows) {
        ins->ParamByName("ID").SetAsInteger(r.Id);
        ins->ParamByName("NAME").SetAsString(r.Name);
        ins->ParamByName("CODE").SetAsString(r.Code);
        ins->ParamByName("A").SetAsString(r.A);
        ins->ParamByName("B").SetAsString(r.B);
        ins->ParamByName("C").SetAsString(r.C);
        ins->ParamByName("SITE").SetAsString(r.Site);
        ins->ParamByName("NOTE").SetAsString(r.Note);
        ins->Execute();
      }
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
};

}  // namespace quarn::test_support
