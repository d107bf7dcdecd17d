/*
 * Drives the dataset connector against a dataset whose rows live in memory, so each expectation
 * can be checked both through the record set and in the store behind it. A store is filled first,
 * then a record set is built on it and makes its own dataset; opening copies the store's rows,
 * fetching hands them out one by one, and posting or deleting writes back to the store. Counters
 * in the store show how often the wrapper really reached the dataset. The last two tests use the
 * parameter list and the value conversion directly, without a record set.
 */
#include "data/SystemConnectorsDB.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quarn {
namespace {

// A dataset over rows held in memory, which counts what the wrapper asks of it.
struct TMemStore {
  std::vector<TFieldDef> Defs;
  // Values are matched to Defs by position, and the first column acts as the key when a row is
  // posted or deleted.
  std::vector<std::vector<TDBValue>> Rows;
  int Opens = 0;
  int Fetches = 0;
  int Posts = 0;
  int Deletes = 0;
  bool ReadOnly = false;
  size_t Announced = 0;  // the row count the result tells when opened (0: none)
};

// Keeps a reference to the store, not a copy, so the store must outlive the dataset. The tests
// declare the store before the record set for that reason.
class TMemDataSet : public TDataSet {
 public:
  explicit TMemDataSet(TMemStore& AStore) : Store(AStore) {}
  // Closing has to happen here: once the base destructor runs, this class's InternalClose can no
  // longer be reached through the virtual call.
  ~TMemDataSet() override { Close(); }
  bool CanModify() const override { return !Store.ReadOnly; }
  TMemStore& Store;

 protected:
  void InternalOpen(std::vector<TFieldDef>& Defs) override {
    ++Store.Opens;
    Defs = Store.Defs;
    // A row posted while the cursor is still reading goes to Store.Rows and is not met again by
    // InternalFetch; it shows up as a result row after the next open.
    FSnapshot = Store.Rows;  // the result as the statement ran, like an engine's
    FNext = 0;
    // Set during the open because the first block of rows is sized from it. It is a hint: the end
    // of the rows is still decided by InternalFetch.
    FRowsExpected = Store.Announced;
  }
  void InternalInitFieldDefs(std::vector<TFieldDef>& Defs) override { Defs = Store.Defs; }
  bool InternalFetch(TDBValue* Row) override {
    if (FNext >= FSnapshot.size()) return false;
    // Counts rows delivered, not calls: the call that answers false at the end leaves the counter
    // alone.
    ++Store.Fetches;
    // Copies the stored row's full width, while Row has room for one value per column, so a stored
    // row must not be wider than Defs.
    std::copy(FSnapshot[FNext].begin(), FSnapshot[FNext].end(), Row);
    ++FNext;
    return true;
  }
  void InternalClose() override {}
  // Finds the stored row by the old first column, so an edit may change the key itself: with
  // OldRow[0] at 1 and NewRow[0] at 7, the row that held 1 is replaced. Rows sharing a key would
  // all be overwritten, which is why test data keeps the first column unique.
  void InternalPost(const TDBValue* OldRow, TDBValue* NewRow) override {
    ++Store.Posts;
    std::vector<TDBValue> row(NewRow, NewRow + Store.Defs.size());
    if (OldRow) {
      for (auto& r : Store.Rows)
        if (r[0] == OldRow[0]) r = row;
    } else {
      Store.Rows.push_back(row);
    }
  }
  void InternalDelete(const TDBValue* OldRow) override {
    ++Store.Deletes;
    std::erase_if(Store.Rows, [&](const std::vector<TDBValue>& r) { return r[0] == OldRow[0]; });
  }

 private:
  size_t FNext = 0;
  std::vector<std::vector<TDBValue>> FSnapshot;
};

// Carries the store into CreateHandle, whose fixed signature has no place for it.
TMemStore* gNextStore = nullptr;

class TMemRecordSet : public TDatasetDBRecordSet {
 public:
  // The store pointer must be set before InitHandle, which ends up in CreateHandle. The call sits
  // in this constructor's body because a virtual call made from a base constructor would not reach
  // the override below.
  explicit TMemRecordSet(TMemStore& AStore) : TDatasetDBRecordSet(nullptr, nullptr, "", "", false) {
    gNextStore = &AStore;
    InitHandle("", "", false);
  }
  // Fields go first: each one points at a TField that the dataset owns, so none may be left when
  // the dataset is destroyed.
  ~TMemRecordSet() override {
    ClearFields();
    FinalizeHandle();
  }
  void* CreateHandle(const std::string&, const std::string&, bool) override { return new TMemDataSet(*gNextStore); }
};

TFieldDef Def(const std::string& Name, TFieldType Type) {
  TFieldDef d;
  d.Name = Name;
  d.DataType = Type;
  return d;
}

// Three rows over columns of different kinds. The first has a value everywhere, the second is null
// after its name, and the third mixes nulls with an empty text in Notes, which is a value and not
// null.
TMemStore PeopleStore() {
  TMemStore s;
  // The quotes are part of this column's name, so that the tests can see the record set strip
  // them.
  s.Defs = {Def("ID", ftInteger), Def("\"Name\"", ftString), Def("Photo", ftBlob), Def("Price", ftCurrency),
            Def("Weight", ftFloat), Def("Born", ftDate), Def("Wake", ftTime), Def("Seen", ftDateTime),
            Def("Notes", ftWideMemo), Def("Picture", ftGraphic), Def("Amount", ftBCD)};
  const TDateTime born = EncodeDate(1990, 5, 17);
  // The explicit length 4 keeps the zero byte inside the photo, where a plain literal would end.
  // Times are fractions of a day, so 0.25 is six in the morning and born + 0.5 is noon. TCurrency
  // counts ten-thousandths: 123400 is 12.34.
  s.Rows.push_back({int64_t{1}, std::string("Ann"), std::string("\x01\x02\x00\x03", 4), 12.5, 70.25,
                    TDBDateTime{born}, TDBDateTime{0.25}, TDBDateTime{born + 0.5}, std::string("wide"),
                    std::string("gif"), TCurrency{123400}});
  s.Rows.push_back({int64_t{2}, std::string("Bob"), TDBValue{}, TDBValue{}, TDBValue{}, TDBValue{}, TDBValue{},
                    TDBValue{}, TDBValue{}, TDBValue{}, TDBValue{}});
  s.Rows.push_back({int64_t{3}, std::string("Cy"), std::string("x"), 1.0, 2.0, TDBValue{}, TDBValue{}, TDBValue{},
                    std::string(), TDBValue{}, TCurrency{-5}});
  return s;
}

TEST(DatasetConnector, FieldsAreNamedWithoutOneQuotePairAndInOrder) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  ASSERT_EQ(rs.FieldCount(), 11);
  EXPECT_EQ(rs.Fields(0)->Name, "ID");
  EXPECT_EQ(rs.Fields(1)->Name, "Name");
  // Lookup ignores case and returns the same object as the index does, not a second wrapper.
  EXPECT_EQ(&rs.FieldByName("name"), rs.Fields(1));
  // The dataset field keeps the raw column name, so the display name still has its quotes.
  EXPECT_EQ(rs.Fields(1)->DisplayName(), "\"Name\"");
  try {
    rs.FieldByName("Missing");
    FAIL() << "no error for a missing field";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field not found : \"Missing\"");
  }
  try {
    rs.ParamByName("P");
    FAIL() << "no error for a missing parameter";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Param not found : \"P\"");
  }
}

TEST(DatasetConnector, KindsOfColumns) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  struct Row {
    const char* Name;
    bool Numeric, DateTime, Currency, CurrencyType, Blob, Text, TimeStamp, Time, Date;
  };
  // The pairs that are easy to confuse: Weight, a plain float, answers true to IsCurrency but
  // false to IsCurrencyDataType, while Amount, an exact decimal, is numeric and neither of the
  // two. Notes is both blob and text, whereas Photo and Picture are blobs without being text.
  const Row rows[] = {
      {"ID", true, false, false, false, false, false, false, false, false},
      {"Name", false, false, false, false, false, true, false, false, false},
      {"Photo", false, false, false, false, true, false, false, false, false},
      {"Price", true, false, true, true, false, false, false, false, false},
      {"Weight", true, false, true, false, false, false, false, false, false},
      {"Born", false, true, false, false, false, false, false, false, true},
      {"Wake", false, true, false, false, false, false, false, true, false},
      {"Seen", false, true, false, false, false, false, true, false, false},
      {"Notes", false, false, false, false, true, true, false, false, false},
      {"Picture", false, false, false, false, true, false, false, false, false},
      {"Amount", true, false, false, false, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TAnyDBField& f = rs.FieldByName(r.Name);
    EXPECT_EQ(f.IsNumeric(), r.Numeric);
    EXPECT_EQ(f.IsDateTime(), r.DateTime);
    EXPECT_EQ(f.IsCurrency(), r.Currency);
    EXPECT_EQ(f.IsCurrencyDataType(), r.CurrencyType);
    EXPECT_EQ(f.IsBlob(), r.Blob);
    EXPECT_EQ(f.IsText(), r.Text);
    EXPECT_EQ(f.IsTimeStamp(), r.TimeStamp);
    EXPECT_EQ(f.IsTime(), r.Time);
    EXPECT_EQ(f.IsDate(), r.Date);
    EXPECT_FALSE(f.IsPVXGUID());
  }
}

TEST(DatasetConnector, AccessorsReadTheCurrentRow) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  EXPECT_EQ(rs.FieldByName("ID").AsInteger(), 1);
  EXPECT_EQ(rs.FieldByName("ID").AsString(), "1");
  EXPECT_EQ(rs.FieldByName("Name").AsWideString(), u"Ann");
  EXPECT_DOUBLE_EQ(rs.FieldByName("Weight").AsDouble(), 70.25);
  // The column holds the double 12.5; as ten-thousandths that is 125000.
  EXPECT_EQ(rs.FieldByName("Price").AsCurrency().Scaled, 125000);
  EXPECT_EQ(rs.FieldByName("Amount").AsString(), "12.34");
  EXPECT_EQ(rs.FieldByName("Born").AsDateTime(), EncodeDate(1990, 5, 17));
  EXPECT_EQ(rs.FieldByName("Born").AsString(), "17/05/1990");
  // The half day survives AsDate, since the connector does not cut the time off.
  EXPECT_EQ(rs.FieldByName("Seen").AsDate(), EncodeDate(1990, 5, 17) + 0.5);
  EXPECT_FALSE(rs.FieldByName("Photo").IsNull());
  rs.Next();
  EXPECT_EQ(rs.FieldByName("ID").AsSmallInt(), 2);
  EXPECT_TRUE(rs.FieldByName("Photo").IsNull());
  // Null reads as the empty value of the requested type, without an error: no text here, then 0,
  // then false.
  EXPECT_EQ(rs.FieldByName("Photo").AsString(), "");
  EXPECT_EQ(rs.FieldByName("Price").AsFloat(), 0);
  EXPECT_FALSE(rs.FieldByName("Price").AsBoolean());
}

TEST(DatasetConnector, CursorMovesOverTheRows) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  EXPECT_TRUE(rs.Bof());
  EXPECT_FALSE(rs.Eof());
  EXPECT_EQ(rs.RecordNo(), 1);
  std::vector<int> seen;
  for (rs.First(); !rs.Eof(); rs.Next()) seen.push_back(rs.FieldByName("ID").AsInteger());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  // Stepping past the last row sets Eof but leaves the cursor on row 3, so the Prev below lands on
  // row 2.
  EXPECT_EQ(rs.RecordNo(), 3);
  rs.Prev();
  EXPECT_EQ(rs.FieldByName("ID").AsInteger(), 2);
  // From row 2 of 3, five steps forward are asked and one is possible. The move back then goes
  // from row 3 to row 1, which is -2, and running out of rows is what sets Eof and Bof.
  EXPECT_EQ(rs.MoveBy(5), 1);
  EXPECT_TRUE(rs.Eof());
  EXPECT_EQ(rs.MoveBy(-5), -2);
  EXPECT_TRUE(rs.Bof());
  rs.Last();
  EXPECT_EQ(rs.FieldByName("ID").AsInteger(), 3);
}

// A result that tells its row count before its rows are read keeps them in one block; a
// count that is wrong, or larger than one block may hold, loses or repeats no row, and the
// rows stay where they are when others are appended, inserted and deleted.
TEST(DatasetConnector, EveryRowIsKeptWhateverCountTheResultTells) {
  constexpr int cRows = 600;
  for (const size_t announced : {size_t{0}, size_t{1}, size_t{5}, size_t{cRows}, size_t{cRows + 7}, size_t{100000}}) {
    SCOPED_TRACE(announced);
    TMemStore store;
    store.Defs = {Def("ID", ftInteger), Def("Name", ftString)};
    for (int i = 1; i <= cRows; ++i)
      store.Rows.push_back({int64_t{i}, std::string("row number ") + std::to_string(i) + " with a longer text"});
    store.Announced = announced;
    TMemRecordSet rs(store);
    rs.Open();
    int expected = 1;
    bool inOrder = true;
    // The results are gathered in one flag so that a failure reports once per announced count, not
    // once per row. After the loop expected is one past the last row, 601 for 600 rows.
    for (; !rs.Eof(); rs.Next(), ++expected)
      inOrder = inOrder && rs.FieldByName("ID").AsInteger() == expected &&
                rs.FieldByName("Name").AsString() == "row number " + std::to_string(expected) + " with a longer text";
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(expected - 1, cRows);
    EXPECT_EQ(rs.RecordCount(), cRows);
    rs.Append();
    rs.FieldByName("ID").SetAsInteger(cRows + 1);
    rs.FieldByName("Name").SetAsString("appended");
    rs.Post();
    rs.First();
    // From row 1 this reaches row 10, so the deleted ID is 10.
    rs.MoveBy(9);
    rs.Delete();
    rs.Last();
    EXPECT_EQ(rs.FieldByName("Name").AsString(), "appended");
    // One row appended and one deleted bring the total back to 600, which is also the count kept
    // from the first call.
    EXPECT_EQ(rs.RecordCount(), cRows);
    int sum = 0;
    for (rs.Last(); !rs.Bof(); rs.Prev()) sum += rs.FieldByName("ID").AsInteger();
    // The IDs 1 to 600 add up to 180300; without 10 and with the appended 601 that gives 180891. A
    // row lost, repeated or damaged by the moves would normally change the sum.
    EXPECT_EQ(sum, cRows * (cRows + 1) / 2 - 10 + cRows + 1);
    rs.Close();
    rs.Open();
    EXPECT_EQ(rs.FieldByName("ID").AsInteger(), 1) << "opened again, from the store as it is now";
  }
}

TEST(DatasetConnector, EmptyResultIsAtBothEnds) {
  TMemStore store = PeopleStore();
  store.Rows.clear();
  TMemRecordSet rs(store);
  rs.Open();
  EXPECT_TRUE(rs.Eof());
  EXPECT_TRUE(rs.Bof());
  EXPECT_EQ(rs.RecordNo(), 0);
  EXPECT_EQ(rs.RecordCount(), 0);
  // With no current row a field still exists and reads as null.
  EXPECT_TRUE(rs.FieldByName("ID").IsNull());
}

TEST(DatasetConnector, BlobSavedIntoALongerStreamLeavesExactlyItsContent) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  // The stream is longer than the four-byte photo and stands in its middle, so the check fails if
  // old bytes are left behind or if writing starts at the current position.
  TStringStream stream(std::string(100, 'z'));
  stream.SetPosition(50);
  rs.FieldByName("Photo").SaveToStream(stream);
  EXPECT_EQ(stream.DataString(), std::string("\x01\x02\x00\x03", 4));

  // A column that is not a blob leaves the stream alone.
  TStringStream untouched(std::string("keep"));
  rs.FieldByName("Name").SaveToStream(untouched);
  EXPECT_EQ(untouched.DataString(), "keep");
}

TEST(DatasetConnector, BlobLoadedFromAStreamTakesItsWholeContent) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  rs.Edit();
  TStringStream stream(std::string("new\0content", 11));
  stream.SetPosition(7);  // the position does not matter
  rs.FieldByName("Photo").LoadFromStream(stream);
  EXPECT_EQ(stream.DataString(), std::string("new\0content", 11));
  EXPECT_EQ(rs.FieldByName("Photo").AsString(), std::string("new\0content", 11));
  rs.Post();
  EXPECT_EQ(store.Posts, 1);
  // Index 2 is the Photo column. Until Post the new bytes are in the edit buffer, so this is the
  // check that they reached the store.
  EXPECT_EQ(std::get<std::string>(store.Rows[0][2]), std::string("new\0content", 11));

  // A column that is not a blob is not changed by it.
  rs.Edit();
  TStringStream other(std::string("ignored"));
  rs.FieldByName("Name").LoadFromStream(other);
  EXPECT_EQ(rs.FieldByName("Name").AsString(), "Ann");
  rs.Cancel();
}

TEST(DatasetConnector, RecordCountOnAClosedRecordSetOpensAndClosesAgain) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  EXPECT_FALSE(rs.Active());
  EXPECT_EQ(rs.RecordCount(), 3);
  EXPECT_FALSE(rs.Active());
  EXPECT_EQ(store.Opens, 1);
  // Closing after the count drops the fields that the temporary open had built.
  EXPECT_EQ(rs.FieldCount(), 0);
  // Cached: no second pass.
  EXPECT_EQ(rs.RecordCount(), 3);
  EXPECT_EQ(store.Opens, 1);
}

TEST(DatasetConnector, RecordCountOnAnOpenRecordSetKeepsItOpenAndCachesUntilInit) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  rs.Next();
  // Counting has to read the remaining row, yet must not move the cursor from row 2.
  EXPECT_EQ(rs.RecordCount(), 3);
  EXPECT_TRUE(rs.Active());
  EXPECT_EQ(rs.FieldByName("ID").AsInteger(), 2) << "the cursor stays on its row";
  rs.Append();
  rs.FieldByName("ID").SetAsInteger(4);
  rs.Post();
  EXPECT_EQ(rs.RecordCount(), 3) << "the count is kept until the next Init";
  // Reopening goes through Init, which forgets the kept count, so the posted fourth row is counted
  // now.
  rs.Close();
  rs.Open();
  EXPECT_EQ(rs.RecordCount(), 4);
}

TEST(DatasetConnector, CountingFailureClosesTheDatasetAgain) {
  TMemStore store = PeopleStore();
  class TFailing : public TMemDataSet {
   public:
    using TMemDataSet::TMemDataSet;

   protected:
    bool InternalFetch(TDBValue* Row) override {
      // Fetches is 0 for the first row, which is delivered and raises it to 1; the next fetch
      // throws. The failure therefore comes with the dataset already open and partly read.
      if (Store.Fetches >= 1) throw EDatabaseError("lost");
      return TMemDataSet::InternalFetch(Row);
    }
  };
  TMemRecordSet rs(store);
  // Replace the dataset with one that fails on the second row.
  delete rs.GetProperty_Dataset();
  rs.Handle = new TFailing(store);
  EXPECT_THROW(rs.RecordCount(), EDatabaseError);
  EXPECT_FALSE(rs.Active());
}

TEST(DatasetConnector, OpenAfterCloseRebuildsTheFields) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  EXPECT_EQ(rs.FieldCount(), 11);
  rs.Close();
  EXPECT_EQ(rs.FieldCount(), 0);
  EXPECT_EQ(rs.FindField("ID"), nullptr);
  store.Defs.resize(2);
  // The rows are narrowed together with Defs, because InternalFetch copies whole rows into slots
  // sized by the column count.
  for (auto& r : store.Rows) r.resize(2);
  rs.Open();
  EXPECT_EQ(rs.FieldCount(), 2);
  EXPECT_EQ(rs.FieldByName("ID").AsInteger(), 1);
  rs.SetActive(false);
  EXPECT_FALSE(rs.Active());
  rs.SetActive(true);
  EXPECT_TRUE(rs.Active());
}

TEST(DatasetConnector, EditingGoesThroughTheDataset) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  EXPECT_THROW(rs.FieldByName("Name").SetAsString("x"), EDatabaseError) << "not in edit mode";
  rs.Edit();
  rs.FieldByName("Name").SetAsString("Anne");
  // Setting null to true clears the value in the edit buffer, so it needs edit mode just as a text
  // does.
  rs.FieldByName("Weight").SetProperty_IsNull(true);
  rs.Post();
  EXPECT_EQ(std::get<std::string>(store.Rows[0][1]), "Anne");
  EXPECT_TRUE(DBValueIsNull(store.Rows[0][4]));
  rs.Next();
  rs.Delete();
  EXPECT_EQ(store.Rows.size(), 2u);
  // After a delete the cursor stands on the row that followed the deleted one.
  EXPECT_EQ(rs.FieldByName("ID").AsInteger(), 3);
  rs.Insert();
  rs.FieldByName("ID").SetAsString("9");
  // Comparing the stored value, not its text, shows that "9" became an integer on assignment,
  // before any Post.
  EXPECT_EQ(rs.FieldByName("ID").Value(), TDBValue(int64_t{9})) << "converted to the column's kind";
  rs.Cancel();
  EXPECT_EQ(store.Rows.size(), 2u);

  // CanModify reads this flag at each call, so the dataset turns read-only while it is open.
  store.ReadOnly = true;
  try {
    rs.Edit();
    FAIL() << "a read-only dataset was edited";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot modify a read-only dataset");
  }
}

// ---------------------------------------------------------------------------------------
// Parameters.

class TParamRecordSet : public TMemRecordSet {
 public:
  explicit TParamRecordSet(TMemStore& AStore) : TMemRecordSet(AStore) {
    for (const char* name : {"A", "B"}) CreateParameter(name, &Params.Add(name));
  }
  TParams Params;
};

TEST(DatasetConnector, ParameterIsNullFalseKeepsTheValue) {
  TMemStore store = PeopleStore();
  TParamRecordSet rs(store);
  TAnyDBParameter& a = rs.ParamByName("a");
  a.SetAsInteger(42);
  // False does not reset anything: it is no request for an empty value, and 42 stays.
  a.SetIsNull(false);
  EXPECT_EQ(a.AsInteger(), 42);
  EXPECT_FALSE(a.IsNull());
  a.SetIsNull(true);
  EXPECT_TRUE(a.IsNull());
  EXPECT_TRUE(a.IsBlob());
}

TEST(DatasetConnector, ParameterAccessorsSetTheKind) {
  TMemStore store = PeopleStore();
  TParamRecordSet rs(store);
  TAnyDBParameter& a = rs.ParamByName("A");
  TParam& p = rs.Params.ParamByName("A");
  struct Case {
    std::function<void()> Set;
    TFieldType Kind;
    std::string Text;
  };
  // All cases write to the same parameter one after another, so every setter has to replace the
  // kind left by the one before. SetAsCurrency gives ftCurrency, but SetValue with a TCurrency
  // gives ftBCD, because there the kind follows from the value's own type. A date-time at midnight
  // prints as the date alone.
  const std::vector<Case> cases = {
      {[&] { a.SetAsString("x"); }, ftString, "x"},
      {[&] { a.SetAsWideString(u"\u00e9t\u00e9"); }, ftWideString, "\xc3\xa9t\xc3\xa9"},
      {[&] { a.SetAsInteger(-7); }, ftInteger, "-7"},
      {[&] { a.SetAsSmallInt(12); }, ftSmallint, "12"},
      {[&] { a.SetAsDouble(0.5); }, ftFloat, "0.5"},
      {[&] { a.SetAsCurrency(TCurrency{15000}); }, ftCurrency, "1.5"},
      {[&] { a.SetAsBoolean(true); }, ftBoolean, "True"},
      {[&] { a.SetAsDateTime(EncodeDate(2020, 1, 2)); }, ftDateTime, "02/01/2020"},
      // A date travels whole, time of day included.
      {[&] { a.SetAsDate(EncodeDate(2020, 1, 2) + 0.5); }, ftDateTime, DateTimeToStr(EncodeDate(2020, 1, 2) + 0.5)},
      {[&] { a.SetValue(int64_t{3}); }, ftLargeint, "3"},
      {[&] { a.SetValue(TCurrency{25000}); }, ftBCD, "2.5"},
      {[&] {
         TStringStream bytes(std::string("raw"));
         a.LoadFromStream(bytes);
       },
       ftString, "raw"},
  };
  for (const Case& c : cases) {
    c.Set();
    EXPECT_EQ(p.DataType, c.Kind) << c.Text;
    EXPECT_EQ(a.AsString(), c.Text);
  }
  p.SetAsBlob("bytes");
  EXPECT_EQ(p.DataType, ftBlob);
  a.SetIsNull(true);
  EXPECT_EQ(p.DataType, ftBlob) << "null keeps the kind";
  a.SetAsDateTime(EncodeDate(2020, 1, 2) + 0.75);
  EXPECT_EQ(a.AsDate(), EncodeDate(2020, 1, 2) + 0.75);
}

TEST(DatasetConnector, FieldDatesTravelWholeAndTakeTheColumnsKind) {
  TMemStore store = PeopleStore();
  TMemRecordSet rs(store);
  rs.Open();
  rs.Edit();
  const TDateTime at = EncodeDate(2001, 2, 3) + 0.25;
  rs.FieldByName("Seen").SetAsDate(at);
  // The same moment goes into three columns, and the column's kind decides what is kept: Seen
  // takes all of it, Born the day, Wake the quarter day.
  rs.FieldByName("Born").SetAsDate(at);
  rs.FieldByName("Wake").SetAsDateTime(at);
  EXPECT_EQ(rs.FieldByName("Seen").AsDateTime(), at);
  EXPECT_EQ(rs.FieldByName("Born").AsDateTime(), EncodeDate(2001, 2, 3)) << "a date column keeps the day";
  EXPECT_EQ(rs.FieldByName("Wake").AsDateTime(), 0.25) << "a time column keeps the time";
  EXPECT_EQ(rs.FieldByName("Wake").AsString(), TimeToStr(0.25));
  rs.FieldByName("ID").SetAsSmallInt(7);
  rs.FieldByName("Weight").SetAsExtended(1.5);
  rs.FieldByName("Amount").SetAsString("1.23456");
  rs.Post();
  // The key itself was edited from 1 to 7; the row is still found because the post compares the
  // old value.
  EXPECT_EQ(store.Rows[0][0], TDBValue(int64_t{7}));
  EXPECT_EQ(store.Rows[0][4], TDBValue(1.5));
  // Four decimals are kept, so 1.23456 is rounded to 1.2346, or 12346 ten-thousandths.
  EXPECT_EQ(store.Rows[0][10], TDBValue(TCurrency{12346})) << "converted to the column's kind";
  EXPECT_EQ(rs.FieldByName("Amount").AsString(), "1.2346");
}

TEST(DatasetConnector, ParameterStreamsCarryBytesAsText) {
  TMemStore store = PeopleStore();
  TParamRecordSet rs(store);
  TAnyDBParameter& b = rs.ParamByName("B");
  TStringStream in(std::string("skip|payload\0end", 16));
  // Unlike a blob field, a parameter reads from the current position: the 5 bytes of "skip|" are
  // passed over and the other 11, zero byte included, are taken. Saving likewise writes at the
  // position and keeps what stands before it.
  in.SetPosition(5);
  b.LoadFromStream(in);
  EXPECT_EQ(b.AsString(), std::string("payload\0end", 11));
  TStringStream out(std::string("head:"));
  out.SetPosition(5);
  b.SaveToStream(out);
  EXPECT_EQ(out.DataString(), std::string("head:payload\0end", 16));
}

TEST(DatasetFamily, ParamsRebuildKeepsValuesByName) {
  TParams params;
  params.Add("A").SetAsInteger(1);
  params.Add("B").SetAsString("b");
  // "b" matches the existing B ignoring case, so it keeps that value but takes the new spelling. C
  // is new and null, the second "B" is a duplicate and adds nothing, and A is dropped because it
  // is not listed.
  params.Rebuild({"b", "C", "B"});
  ASSERT_EQ(params.Count(), 2);
  EXPECT_EQ(params.Items(0).Name, "b");
  EXPECT_EQ(params.Items(0).AsString(), "b");
  EXPECT_TRUE(params.Items(1).IsNull());
  EXPECT_EQ(params.FindParam("A"), nullptr);
  try {
    params.ParamByName("A");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'A' not found");
  }
}

TEST(DatasetFamily, ConvertDBValueGivesEachKindItsForm) {
  struct Case {
    TDBValue In;
    TFieldType Kind;
    TDBValue Out;
  };
  // Besides plain conversions these cover rounding (2.6 gives 3), text that is no number (0, or
  // "0" for decimal text), and a date-time of 10.75 split into day 10 and time 0.75.
  const std::vector<Case> cases = {
      {std::string("12"), ftInteger, int64_t{12}},
      {std::string("abc"), ftInteger, int64_t{0}},
      {2.6, ftLargeint, int64_t{3}},
      {int64_t{3}, ftFloat, 3.0},
      {std::string("1.23456"), ftBCD, TCurrency{12346}},
      {TCurrency{12345}, ftFMTBcd, std::string("1.2345")},
      {std::string("x"), ftFMTBcd, std::string("0")},
      {int64_t{1}, ftBoolean, true},
      {TDBDateTime{10.75}, ftDate, TDBDateTime{10}},
      {TDBDateTime{10.75}, ftTime, TDBDateTime{0.75}},
      {int64_t{5}, ftString, std::string("5")},
      {TDBValue{}, ftInteger, TDBValue{}},
  };
  // The comparison includes the type held, so an integer 3 where the double 3.0 is due would fail.
  for (const Case& c : cases) EXPECT_EQ(ConvertDBValue(c.In, c.Kind), c.Out) << DBValueToString(c.In);
}

}  // namespace
}  // namespace quarn
