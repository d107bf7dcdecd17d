/*
 * Exercises the typed lists as a caller uses them: naming, index checks, ownership, sorting,
 * counting, serialising and copying. TypedListTest ties the ownership cases together through
 * TTracked::Alive, which is zeroed before each test and must be zero again afterwards. A test's
 * local lists are destroyed before that final check, so an owning list needs no cleanup at the end
 * of a body, while objects in a non-owning list need another owner or a FreeAll.
 */
#include "base/TypedList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "base/pvx_json.h"

namespace quarn {

// An element that counts how many of its kind are alive.
class TTracked : public TSerializable {
  QUARN_CLASS(TTracked, TSerializable)
 public:
  TTracked() { ++Alive; }
  ~TTracked() override { --Alive; }
  // Includes live TTrackedEx objects, because constructing and destroying one also runs this
  // class's constructor and destructor.
  static inline int Alive = 0;
  std::string Label;
  int32_t Rank = 0;
};

// A subclass of the element class, for lists whose MemberClass is narrower than their declared
// element type.
class TTrackedEx : public TTracked {
  QUARN_CLASS(TTrackedEx, TTracked)
 public:
  std::string Extra;
};

// Shares only TSerializable with TTracked, so a TTracked list has to refuse it both as a member
// class and as an element.
class TUnrelated : public TSerializable {
  QUARN_CLASS(TUnrelated, TSerializable)
};

// Label comes before Rank here, and ItemsSerialiseByElementKind expects the two to be written in
// that order.
QUARN_DEFINE_CLASS(TTracked, TSerializable, QMember(TTracked, Label), QMember(TTracked, Rank))
QUARN_DEFINE_CLASS(TTrackedEx, TTracked, QMember(TTrackedEx, Extra))
QUARN_DEFINE_CLASS(TUnrelated, TSerializable)

QUARN_TYPED_LIST(TTrackedList, TTracked*, "_TTrackedList", "TTracked");
QUARN_TYPED_LIST(TIntList, int32_t, "_IntegerList", "Integer");

// A plain record without a serialisable base: the list stores it by value, and its items write
// nothing to a serializer.
struct TRect2 {
  int Left = 0, Top = 0;
};
QUARN_TYPED_LIST(TRectList, TRect2, "_TRectList", "TRect");

// Records what the list's items write and answers reads from a map.
class TItemSerializer : public TSerializer {
 public:
  // A vector rather than a map, because several items are written under the same name and both
  // their order and their repetition are compared.
  std::vector<std::pair<std::string, std::string>> Written;
  std::map<std::string, std::string> Input;
  void WriteString(const std::string& name, const std::string& s) override { Written.emplace_back(name, s); }
  void ReadString(const std::string& name, std::string& s) override {
    // A name missing from Input leaves s as the caller passed it, so a test supplies only the
    // members it wants changed.
    auto it = Input.find(name);
    if (it != Input.end()) s = it->second;
  }
};

class TypedListTest : public ::testing::Test {
 protected:
  // Starting again from zero keeps a leak in one test from failing the tests that follow it.
  void SetUp() override { TTracked::Alive = 0; }
  void TearDown() override { EXPECT_EQ(TTracked::Alive, 0) << "leaked or lost elements"; }
};

// Value lists and PointerList have no MemberClass; object lists carry the class of their elements.
// A list built without arguments does not own its objects.
TEST_F(TypedListTest, EachListHasItsNamesAndClass) {
  StringList strings;
  TSerializableList objects;
  PointerList pointers;
  TTrackedList tracked;
  EXPECT_EQ(strings.ClassName(), "_StringList");
  EXPECT_EQ(strings.TagName(), "XML_StringList");
  EXPECT_EQ(strings.MemberClass, nullptr);
  EXPECT_EQ(strings.MemberTypeName, "String");
  EXPECT_EQ(objects.ClassName(), "_TSerializableList");
  EXPECT_EQ(objects.MemberClass, TSerializable::StaticClassInfo());
  EXPECT_EQ(objects.MemberTypeName, "TSerializable");
  EXPECT_EQ(pointers.ClassName(), "_PointerList");
  EXPECT_EQ(pointers.MemberClass, nullptr);
  EXPECT_EQ(pointers.MemberTypeName, "Pointer");
  EXPECT_EQ(tracked.MemberClass, TTracked::StaticClassInfo());
  EXPECT_FALSE(tracked.FreeOnClear);
  EXPECT_TRUE(strings.InheritsFrom(TAbstractList::StaticClassInfo()));
  EXPECT_NE(StringList::StaticClassInfo(), PointerList::StaticClassInfo());

  // The class passed in replaces MemberClass alone. MemberTypeName still gives the name from the
  // list's declaration, so the two can differ.
  TTrackedList owning(TTrackedEx::StaticClassInfo(), true);
  EXPECT_EQ(owning.MemberClass, TTrackedEx::StaticClassInfo());
  EXPECT_EQ(owning.MemberTypeName, "TTracked");
  EXPECT_TRUE(owning.FreeOnClear);

  // Lists are created by class reference like every serialisable class.
  std::unique_ptr<TSerializable> made = StringList::StaticClassInfo()->Create();
  ASSERT_NE(dynamic_cast<StringList*>(made.get()), nullptr);
  EXPECT_EQ(made->ClassName(), "_StringList");
}

TEST_F(TypedListTest, IndexErrorsNameTheListAndTheOperation) {
  StringList strings;
  strings.Add("a");
  strings.Add("b");
  strings.Add("c");
  // Left empty on purpose, so that index 0 is already out of range.
  TSerializableList objects;
  PointerList pointers;
  pointers.Add(nullptr);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // With three strings the valid indices are 0 to 2, so 3 is the first bad one above and -1 the
  // first below. The single pointer makes 1 the first bad index there. The subscript operator
  // reports itself as GetItems, as the case with 7 shows.
  const std::vector<Case> cases = {
      {[&] { strings.GetItems(-1); }, "Index error: _StringList.GetItems(-1)"},
      {[&] { strings.GetItems(3); }, "Index error: _StringList.GetItems(3)"},
      {[&] { strings.SetItems(3, "x"); }, "Index error: _StringList.SetItems(3)"},
      {[&] { strings.AddressOf(-5); }, "Index error: _StringList.AddressOf(-5)"},
      {[&] { strings.Delete(3); }, "Index error: _StringList.Delete(3)"},
      {[&] { strings[7]; }, "Index error: _StringList.GetItems(7)"},
      {[&] { objects.Delete(0); }, "Index error: _TSerializableList.Delete(0)"},
      {[&] { objects.GetItems(0); }, "Index error: _TSerializableList.GetItems(0)"},
      {[&] { pointers.AddressOf(1); }, "Index error: _PointerList.AddressOf(1)"},
      {[&] { pointers.SetItems(-1, nullptr); }, "Index error: _PointerList.SetItems(-1)"},
      {[&] { strings.SetProperty_Count(-1); }, "Index error: _StringList.SetProperty_Count(-1)"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached only when the call returned normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // Nothing changed.
  ASSERT_EQ(strings.Count(), 3);
  EXPECT_EQ(strings[2], "c");
  EXPECT_EQ(pointers.Count(), 1);
}

TEST_F(TypedListTest, DeleteMovesTheRestDown) {
  StringList s;
  for (const char* v : {"a", "b", "c"}) s.Add(v);
  s.Delete(0);
  ASSERT_EQ(s.Count(), 2);
  EXPECT_EQ(s.GetItems(0), "b");
  EXPECT_EQ(s.GetItems(1), "c");
  s.SetItems(1, "z");
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), (std::vector<std::string>{"b", "z"}));
  // Deleting the last element and then the only one covers the cases in which nothing is left to
  // move down.
  s.Delete(1);
  s.Delete(0);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_THROW(s.Delete(0), EListError);
}

TEST_F(TypedListTest, ClearFreesOnlyWhatTheListOwns) {
  std::vector<std::unique_ptr<TTracked>> owned;
  {
    TSerializableList refs;
    for (int i = 0; i < 3; ++i) {
      owned.push_back(std::make_unique<TTracked>());
      refs.Add(owned.back().get());
    }
    refs.Clear();
    EXPECT_EQ(refs.Count(), 0);
    EXPECT_EQ(TTracked::Alive, 3);
    // Puts one pointer back so that the destructor, too, runs on a list that is not empty.
    refs.Add(owned[0].get());
  }  // destroying a non-owning list leaves the objects to their owner
  EXPECT_EQ(TTracked::Alive, 3);
  owned.clear();

  TSerializableList list;
  // This list does not own its elements, so the FreeAll below is what destroys them. It has to
  // leave FreeOnClear false afterwards, or later borrowed pointers would be deleted.
  for (int i = 0; i < 3; ++i) list.Add(new TTracked());
  list.FreeAll();
  EXPECT_EQ(TTracked::Alive, 0);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(list.FreeOnClear);

  {
    TTrackedList owning(true);
    owning.Add(new TTracked());
    owning.Add(nullptr);  // an empty slot is skipped
    owning.Add(new TTracked());
    // Three slots but two objects: the null slot counts as an element and not as a live object.
    EXPECT_EQ(TTracked::Alive, 2);
  }
  EXPECT_EQ(TTracked::Alive, 0);
}

// A list whose Clear fails, to see that FreeAll puts FreeOnClear back.
class TFailingList : public TAbstractList {
 public:
  const char* ListClassName() const override { return "_FailingList"; }
  void Clear() override {
    // Recorded before the throw, since this is the only moment at which the temporary value set by
    // FreeAll can be seen.
    SawFreeOnClear = FreeOnClear;
    throw EListError("clear failed");
  }
  // From here on the overrides only satisfy the abstract interface; they hold no elements and
  // report a count of zero.
  int AddNewItem() override { return 0; }
  void* AddressOf(int) override { return nullptr; }
  void Delete(int) override {}
  void SerializeItem(const std::string&, int, TSerializer&) override {}
  void DeSerializeItem(const std::string&, int, TSerializer&) override {}
  void SerializeItemJSON(int, TJSONList&) override {}
  void DeSerializeItemJSON(int, const TJSONValue*) override {}
  int GetProperty_Count() const override { return 0; }
  void SetProperty_Count(int) override {}
  bool SawFreeOnClear = false;
};

TEST_F(TypedListTest, FreeAllRestoresFreeOnClearWhenClearFails) {
  TFailingList list;
  list.FreeOnClear = false;
  EXPECT_THROW(list.FreeAll(), EListError);
  // Clear saw true although the flag was false before the call, and the flag is false again even
  // though the exception passed through FreeAll.
  EXPECT_TRUE(list.SawFreeOnClear);
  EXPECT_FALSE(list.FreeOnClear);
  try {
    list.IndexError("GetItems", 4);
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "Index error: _FailingList.GetItems(4)");
  }
  // TFailingList does not override AddSerializable, so this is the inherited behaviour: it throws,
  // even for nullptr.
  EXPECT_THROW(list.AddSerializable(nullptr), EListError);
}

TEST_F(TypedListTest, AddNewItemCreatesMemberClassOrAnEmptyValue) {
  // AddNewItem creates an object of the list's MemberClass, here the subclass. The plain list
  // further down falls back to its own element class.
  TTrackedList list(TTrackedEx::StaticClassInfo(), true);
  const int index = list.AddNewItem();
  EXPECT_EQ(index, 0);
  ASSERT_NE(list[0], nullptr);
  EXPECT_EQ(list[0]->ClassInfo(), TTrackedEx::StaticClassInfo());

  TTrackedList plain(true);
  plain.AddNewItem();
  EXPECT_EQ(plain[0]->ClassInfo(), TTracked::StaticClassInfo());

  // A member class that is no element class is refused, not stored.
  TTrackedList wrong(TUnrelated::StaticClassInfo(), true);
  // The refusal must leave neither a slot nor an object behind: Count stays 0, and the fixture
  // would notice an object that was not freed.
  EXPECT_THROW(wrong.AddNewItem(), EListError);
  EXPECT_EQ(wrong.Count(), 0);

  StringList strings;
  strings.Add("x");
  // The result is the index of the new element: one string was there already, so the new one is at
  // 1.
  EXPECT_EQ(strings.AddNewItem(), 1);
  EXPECT_EQ(strings[1], "");
  TIntList ints;
  EXPECT_EQ(ints.AddNewItem(), 0);
  EXPECT_EQ(ints[0], 0);
  PointerList pointers;
  pointers.AddNewItem();
  EXPECT_EQ(pointers[0], nullptr);
}

TEST_F(TypedListTest, IndexOfAndRemove) {
  // These objects live on the stack, so the list below must not own them; an owning list would
  // delete them.
  TTracked a, b, c;
  TTrackedList list;
  list.Add(&a);
  list.Add(&b);
  EXPECT_EQ(list.IndexOf(&b), 1);
  EXPECT_EQ(list.IndexOf(&c), -1);
  // Removing an absent element returns -1 and leaves the count alone; a successful Remove returns
  // the index the element had.
  EXPECT_EQ(list.Remove(&c), -1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Remove(&a), 0);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0], &b);

  StringList s;
  s.Add("x");
  s.Add("y");
  s.Add("x");
  EXPECT_EQ(s.IndexOf("x"), 0);
  // Only the first match goes: x, y, x becomes y, x, so the next search finds x at 1.
  EXPECT_EQ(s.Remove("x"), 0);
  EXPECT_EQ(s.IndexOf("x"), 1);
}

TEST_F(TypedListTest, SortOrdersLikeTheStandardSort) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Compares instead of subtracting, so the result cannot overflow for any pair of integers.
  const auto ascending = [](const int32_t& a, const int32_t& b) { return a < b ? -1 : (a > b ? 1 : 0); };
  for (int size : {0, 1, 2, 3, 7, 16, 100, 1000}) {
    // A range of 3 yields only 0, 1 and 2, so the larger lists are full of equal elements; a range
    // of 1000 gives far fewer repeats.
    for (int range : {3, 1000}) {
      TIntList list;
      std::vector<int32_t> expected;
      for (int i = 0; i < size; ++i) {
        const int32_t v = static_cast<int32_t>(rng() % range);
        list.Add(v);
        expected.push_back(v);
      }
      list.Sort(ascending);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(std::vector<int32_t>(list.begin(), list.end()), expected) << size << "/" << range;
    }
  }
  // Already sorted and reversed inputs.
  TIntList reversed;
  for (int i = 50; i > 0; --i) reversed.Add(i);
  // Subtraction is fine here because the values lie between 1 and 50.
  reversed.Sort([](const int32_t& a, const int32_t& b) { return a - b; });
  EXPECT_TRUE(std::is_sorted(reversed.begin(), reversed.end()));

  StringList s;
  for (const char* v : {"pear", "apple", "fig"}) s.Add(v);
  s.Sort([](const std::string& a, const std::string& b) { return b.compare(a); });  // descending
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), (std::vector<std::string>{"pear", "fig", "apple"}));

  TTrackedList objects(true);
  for (int rank : {3, 1, 2}) {
    auto* t = new TTracked();
    t->Rank = rank;
    objects.Add(t);
  }
  // Sorting moves the pointers and not the objects, so the owning list still frees each object
  // once.
  objects.Sort([](TTracked* a, TTracked* b) { return a->Rank - b->Rank; });
  EXPECT_EQ(objects[0]->Rank, 1);
  EXPECT_EQ(objects[2]->Rank, 3);
}

TEST_F(TypedListTest, AnInconsistentCompareStaysInsideTheList) {
  TIntList list;
  for (int i = 0; i < 64; ++i) list.Add(i);
  // Claims that each element comes before the other, even before itself. A partition loop that
  // relies on the comparison alone to stop would run past the ends of the array.
  list.Sort([](const int32_t&, const int32_t&) { return -1; });
  std::vector<int32_t> values(list.begin(), list.end());
  // The order left by such a comparison means nothing, so the values are sorted again and checked
  // to be exactly 0 to 63: none lost, none doubled, none read from outside.
  std::sort(values.begin(), values.end());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(values[static_cast<size_t>(i)], i);
}

TEST_F(TypedListTest, CountCanBeSet) {
  StringList s;
  s.SetProperty_Count(2);
  EXPECT_EQ(s.Count(), 2);
  EXPECT_EQ(s[1], "");
  TTrackedList owning(true);
  owning.SetProperty_Count(1);
  // Growing an object list adds null slots, whereas AddNewItem creates an object.
  EXPECT_EQ(owning[0], nullptr);
  owning.SetItems(0, new TTracked());
  owning.Add(new TTracked());
  // Two objects are alive before the cut. Slot 1 is dropped and its object freed, which leaves
  // one.
  owning.SetProperty_Count(1);  // the cut slot's object goes with it
  EXPECT_EQ(TTracked::Alive, 1);
  EXPECT_EQ(owning.Count(), 1);
}

TEST_F(TypedListTest, ItemsSerialiseByElementKind) {
  StringList s;
  s.Add("a");
  s.Add(NilString);
  TIntList ints;
  ints.Add(5);
  // The nil integer is expected to be written as NilString, not as digits.
  ints.Add(NilInteger);
  PointerList pointers;
  pointers.Add(nullptr);
  pointers.Add(nullptr);
  TRectList rects;
  rects.Add(TRect2{1, 2});
  TTrackedList objects(true);
  auto* t = new TTracked();
  t->Label = "obj";
  objects.Add(t);

  TItemSerializer w;
  for (int i = 0; i < s.Count(); ++i) s.SerializeItem("_listitem_", i, w);
  for (int i = 0; i < ints.Count(); ++i) ints.SerializeItem("_listitem_", i, w);
  for (int i = 0; i < pointers.Count(); ++i) pointers.SerializeItem("_listitem_", i, w);  // nothing
  rects.SerializeItem("_listitem_", 0, w);                                                 // nothing
  // An object item ignores the item name passed in: Label and Rank are written under their own
  // names.
  objects.SerializeItem("_listitem_", 0, w);  // the element's own members
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"_listitem_", "a"}, {"_listitem_", NilString}, {"_listitem_", "5"}, {"_listitem_", NilString},
      {"Label", "obj"},    {"Rank", "0"},
  };
  EXPECT_EQ(w.Written, expected);
  EXPECT_THROW(s.SerializeItem("x", 2, w), EListError);

  TItemSerializer r;
  // Both value lists read this same entry: the string list keeps the text, the integer list
  // converts it to the number 17.
  r.Input["_listitem_"] = "17";
  r.Input["Label"] = "read";
  s.DeSerializeItem("_listitem_", 0, r);
  ints.DeSerializeItem("_listitem_", 1, r);
  // Input has no entry for Rank, so only Label is supplied to the object.
  objects.DeSerializeItem("_listitem_", 0, r);
  EXPECT_EQ(s[0], "17");
  EXPECT_EQ(ints[1], 17);
  EXPECT_EQ(objects[0]->Label, "read");
}

TEST_F(TypedListTest, ItemsInJSON) {
  StringList s;
  s.Add("a");
  TIntList ints;
  ints.Add(5);
  TTrackedList objects(true);
  objects.AddNewItem();
  objects[0]->Label = "obj";
  PointerList pointers;
  pointers.Add(nullptr);

  TJSONList json;
  s.SerializeItemJSON(0, json);
  ints.SerializeItemJSON(0, json);
  objects.SerializeItemJSON(0, json);
  pointers.SerializeItemJSON(0, json);  // nothing
  // Four calls but three children: the pointer item adds nothing, not even a null, so the
  // children's positions are those of the first three calls.
  ASSERT_EQ(json.Count(), 3);
  EXPECT_EQ(json.Child(0)->Kind(), TJSONKind::jsString);
  EXPECT_EQ(json.Child(1)->Kind(), TJSONKind::jsNumber);
  ASSERT_EQ(json.Child(2)->Kind(), TJSONKind::jsObject);

  TTrackedList back(true);
  // The slot needs an object first, because deserialising fills the existing element.
  back.AddNewItem();
  back.DeSerializeItemJSON(0, json.Child(2));
  EXPECT_EQ(back[0]->Label, "obj");
  back.DeSerializeItemJSON(0, nullptr);  // no value: unchanged
  EXPECT_EQ(back[0]->Label, "obj");
  // Unlike an object, a string does not keep its old value when there is none to read: it becomes
  // NilString.
  s.DeSerializeItemJSON(0, nullptr);
  EXPECT_EQ(s[0], NilString);
  ints.DeSerializeItemJSON(0, json.Child(1));
  EXPECT_EQ(ints[0], 5);
}

TEST_F(TypedListTest, AssignAndCloneFollowOwnership) {
  TTrackedList source(true);
  for (const char* l : {"x", "y"}) {
    auto* t = new TTracked();
    t->Label = l;
    source.Add(t);
  }
  TTrackedList owningCopy(true);
  // The destination's FreeOnClear decides how elements are copied. An owning list gets objects of
  // its own, so two from the source and two copies make four.
  owningCopy.Assign(source);
  ASSERT_EQ(owningCopy.Count(), 2);
  EXPECT_NE(owningCopy[0], source[0]);
  EXPECT_EQ(owningCopy[0]->Label, "x");
  EXPECT_EQ(TTracked::Alive, 4);

  TTrackedList refs;
  // A non-owning destination takes the source's pointers, so the number of live objects stays at
  // four. Were it to own them, both lists would free the same objects.
  refs.Assign(source);
  EXPECT_EQ(refs[1], source[1]);
  EXPECT_EQ(TTracked::Alive, 4);

  // The clone takes over FreeOnClear and therefore holds its own copies: six objects are alive
  // until the reset, then four again.
  std::unique_ptr<TSerializable> clone = source.Clone();
  auto& cloned = dynamic_cast<TTrackedList&>(*clone);
  EXPECT_TRUE(cloned.FreeOnClear);
  ASSERT_EQ(cloned.Count(), 2);
  EXPECT_NE(cloned[1], source[1]);
  EXPECT_EQ(cloned[1]->Label, "y");
  clone.reset();
  EXPECT_EQ(TTracked::Alive, 4);

  // Object lists of another type are read through their objects; value lists are refused.
  TSerializableList generic;
  generic.Assign(source);
  EXPECT_EQ(generic.GetSerializable(0), source[0]);
  StringList strings;
  EXPECT_THROW(strings.Assign(source), EListError);

  StringList a, b;
  a.Add("1");
  b.Add("old");
  // Assign replaces what the destination held, so "old" is gone and nothing is appended to it.
  b.Assign(a);
  EXPECT_EQ(std::vector<std::string>(b.begin(), b.end()), std::vector<std::string>{"1"});
}

TEST_F(TypedListTest, SerializableAccessOfObjectLists) {
  TTrackedList list(true);
  auto* ex = new TTrackedEx();
  // A subclass object is accepted, and from here the owning list is responsible for freeing it.
  EXPECT_EQ(list.AddSerializable(ex), 0);
  EXPECT_EQ(list.GetSerializable(0), ex);
  TUnrelated other;
  // The refusal matters twice over: the class does not fit, and an owning list that stored this
  // stack object would later delete it.
  EXPECT_THROW(list.AddSerializable(&other), EListError);
  EXPECT_EQ(list.Count(), 1);
  StringList s;
  s.Add("x");
  // For a valid index a value list answers nullptr, while adding an object to it throws.
  EXPECT_EQ(s.GetSerializable(0), nullptr);
  EXPECT_THROW(s.AddSerializable(ex), EListError);
}

TEST_F(TypedListTest, AnElementThatLeavesTheListWhileBeingFreed) {
  TTrackedList list(true);
  for (int i = 0; i < 3; ++i) {
    auto* t = new TTracked();
    // Destroying an element calls back into the list while Clear is still at work. Clear therefore
    // cannot rely on a position or count taken before a deletion, or it would skip an element or
    // free one twice.
    t->OnDestroy = [&list, t](TSerializable&) { list.Remove(t); };
    list.Add(t);
  }
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(TypedListTest, RecordListsHoldValues) {
  TRectList rects;
  rects.Add(TRect2{1, 2});
  rects.Add(TRect2{3, 4});
  // The address points into the list's own storage, so the write below changes the element itself:
  // Left goes from 3 to 9.
  auto* slot = static_cast<TRect2*>(rects.AddressOf(1));
  slot->Left = 9;
  EXPECT_EQ(rects[1].Left, 9);
  EXPECT_EQ(rects.MemberTypeName, "TRect");
  EXPECT_EQ(rects.ClassName(), "_TRectList");
}

}  // namespace quarn
