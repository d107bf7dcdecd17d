// Typed lists: one template for every list-valued property and most internal collections.
// Each list is an alias of TTypedList under its own class name, which appears in its index
// messages ("Index error: _StringList.GetItems(5)"), and its own member type name:
//
//   QUARN_TYPED_LIST(TFooList, TFoo*, "_TFooList", "TFoo");
//
// The element kind decides what the list does with its items:
//  - pointers to serialisable classes (object lists): MemberClass is the element class;
//    the list owns the objects only while FreeOnClear is set; items serialise as objects;
//  - std::string (string lists) and int32_t (integer lists): items serialise as values;
//  - anything else (pointer and record lists): items are never serialised.
//
// Storage is a std::vector, so Add grows by amortised doubling rather than by exactly one
// element; nothing outside the list can tell the difference.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/SystemSerialiser.h"
#include "base/pvx_json.h"

namespace quarn {

namespace detail {

template <class T>
constexpr bool IsObjectElement =
    std::is_pointer_v<T> && std::is_base_of_v<TSerializable, std::remove_cv_t<std::remove_pointer_t<T>>>;

}  // namespace detail

// Tag supplies the list's class name and member type name:
//   struct Tag { static constexpr const char* Name = "_StringList";
//                static constexpr const char* MemberTypeName = "String"; };
template <class T, class Tag>
class TTypedList : public TAbstractList {
 public:
  using inherited = TAbstractList;
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  static constexpr bool IsObjectList = detail::IsObjectElement<T>;
  static constexpr bool IsStringList = std::is_same_v<T, std::string>;
  static constexpr bool IsIntegerList = std::is_same_v<T, int32_t>;

  TTypedList() {
    if constexpr (IsObjectList)
      MemberClass = std::remove_pointer_t<T>::StaticClassInfo();
    else
      MemberClass = nullptr;
    MemberTypeName = Tag::MemberTypeName;
    FreeOnClear = false;
  }
  TTypedList(TSerializableClass memberClass, bool freeOnClear) : TTypedList() {
    MemberClass = memberClass;
    FreeOnClear = freeOnClear;
  }
  // A list that owns its objects (freeOnClear) or not, with the element class as
  // MemberClass.
  explicit TTypedList(bool freeOnClear) : TTypedList() { FreeOnClear = freeOnClear; }
  ~TTypedList() override { Clear(); }

  static TSerializableClass StaticClassInfo() {
    static const TClassInfo info(Tag::Name, TAbstractList::StaticClassInfo(), &detail::Factory<TTypedList>, {});
    return &info;
  }
  TSerializableClass ClassInfo() const override { return StaticClassInfo(); }
  const char* ListClassName() const override { return Tag::Name; }

  // --- the slots of every list

  // Object lists with FreeOnClear (and a MemberClass) destroy their objects.
  void Clear() override {
    if constexpr (IsObjectList) {
      if (FreeOnClear && MemberClass) {
        // Detach first, so that an element's OnDestroy sees a consistent (empty) list.
        std::vector<T> items;
        items.swap(FList);
        for (T obj : items) delete obj;
        return;
      }
    }
    FList.clear();
  }

  // Appends a new element and returns its index: an instance of MemberClass for object
  // lists, otherwise an empty value.
  int AddNewItem() override {
    if constexpr (IsObjectList) {
      using E = std::remove_pointer_t<T>;
      TSerializableClass cls = MemberClass ? MemberClass : E::StaticClassInfo();
      std::unique_ptr<TSerializable> created = cls->Create();
      E* typed = dynamic_cast<E*>(created.get());
      if (!typed)
        throw EListError(Format("%s cannot hold a %s", Tag::Name, created->ClassName()));
      FList.push_back(typed);
      created.release();
    } else {
      FList.emplace_back();
    }
    return static_cast<int>(FList.size()) - 1;
  }

  void* AddressOf(int index) override {
    CheckIndex(index, "AddressOf");
    return &FList[static_cast<size_t>(index)];
  }

  // Removes the element; an object is not destroyed.
  void Delete(int index) override {
    CheckIndex(index, "Delete");
    FList.erase(FList.begin() + index);
  }

  void SerializeItem(const std::string& name, int index, TSerializer& serializer) override {
    CheckIndex(index, "SerializeItem");
    T& item = FList[static_cast<size_t>(index)];
    if constexpr (IsObjectList) {
      if (item) item->Serialize(serializer);
    } else if constexpr (IsStringList) {
      serializer.WriteString(name, item);
    } else if constexpr (IsIntegerList) {
      serializer.WriteInteger(name, item);
    }
  }

  void DeSerializeItem(const std::string& name, int index, TSerializer& serializer) override {
    CheckIndex(index, "DeSerializeItem");
    T& item = FList[static_cast<size_t>(index)];
    if constexpr (IsObjectList) {
      if (item) item->DeSerialize(serializer);
    } else if constexpr (IsStringList) {
      serializer.ReadString(name, item);
    } else if constexpr (IsIntegerList) {
      serializer.ReadInteger(name, item);
    }
  }

  void SerializeItemJSON(int index, TJSONList& json) override {
    CheckIndex(index, "SerializeItemJSON");
    T& item = FList[static_cast<size_t>(index)];
    if constexpr (IsObjectList) {
      // Written straight into the list's own document: no tree of its own per item.
      TJSONObject& object = json.AddObject();
      if (item) item->SerializeJSON(object);
    } else if constexpr (IsStringList) {
      json.AddString(item);
    } else if constexpr (IsIntegerList) {
      json.AddInteger(item);
    }
  }

  void WriteItemJSON(int index, TJSONTextWriter& w) override {
    CheckIndex(index, "WriteItemJSON");
    T& item = FList[static_cast<size_t>(index)];
    if constexpr (IsObjectList) {
      WriteJSONObject(w, item);
    } else if constexpr (IsStringList) {
      w.String(item);
    } else if constexpr (IsIntegerList) {
      w.Integer(item);
    }
  }

  void DeSerializeItemJSON(int index, const TJSONValue* value) override {
    CheckIndex(index, "DeSerializeItemJSON");
    T& item = FList[static_cast<size_t>(index)];
    if constexpr (IsObjectList) {
      if (value && item) ReadJSONObject(value->AsObject(), item);
    } else if constexpr (IsStringList) {
      item = JSONValueToString(value);
    } else if constexpr (IsIntegerList) {
      item = JSONValueToInteger(value);
    }
  }

  int GetProperty_Count() const override { return static_cast<int>(FList.size()); }

  // New slots are empty (no object, empty string, 0). Slots cut off an owning object list
  // take their objects with them.
  void SetProperty_Count(int value) override {
    if (value < 0) IndexError("SetProperty_Count", value);
    const size_t n = static_cast<size_t>(value);
    if constexpr (IsObjectList) {
      if (FreeOnClear && MemberClass && n < FList.size()) {
        std::vector<T> cut(FList.begin() + value, FList.end());
        FList.resize(n);
        for (T obj : cut) delete obj;
        return;
      }
    }
    FList.resize(n);
  }

  TSerializable* GetSerializable(int index) const override {
    if constexpr (IsObjectList) {
      CheckIndex(index, "GetSerializable");
      return const_cast<std::remove_cv_t<std::remove_pointer_t<T>>*>(FList[static_cast<size_t>(index)]);
    } else {
      return nullptr;
    }
  }

  int AddSerializable(TSerializable* obj) override {
    if constexpr (IsObjectList) {
      using E = std::remove_pointer_t<T>;
      E* typed = dynamic_cast<E*>(obj);
      if (obj && !typed) throw EListError(Format("%s cannot hold a %s", Tag::Name, obj->ClassName()));
      return Add(typed);
    } else {
      return TAbstractList::AddSerializable(obj);
    }
  }

  void Assign(const TAbstractList& source) override {
    if (&source == this) return;
    const TTypedList* same = dynamic_cast<const TTypedList*>(&source);
    if (!same) {
      if constexpr (IsObjectList) {
        TAbstractList::Assign(source);
        return;
      } else {
        throw EListError(Format("Cannot assign a %s to a %s", source.ListClassName(), Tag::Name));
      }
    }
    if constexpr (IsObjectList) {
      Clear();
      FList.reserve(same->FList.size());
      for (T obj : same->FList) {
        if (FreeOnClear && obj) {
          std::unique_ptr<TSerializable> copy = obj->Clone();
          FList.push_back(dynamic_cast<T>(copy.get()));
          copy.release();
        } else {
          FList.push_back(obj);
        }
      }
    } else {
      FList = same->FList;
    }
  }

  // A copy of a whole list takes its settings along; a list member of a copied object
  // keeps its own (see TSerializable::CopyTo).
  void CopyTo(TSerializable& dest) const override {
    TAbstractList::CopyTo(dest);
    auto* list = dynamic_cast<TTypedList*>(&dest);
    if (!list || list == this) return;
    list->Clear();
    list->MemberClass = MemberClass;
    list->MemberTypeName = MemberTypeName;
    list->FreeOnClear = FreeOnClear;
    list->Assign(*this);
    list->Sent = Sent;
  }

  // --- the operations of every list

  const T& GetItems(int index) const {
    CheckIndex(index, "GetItems");
    return FList[static_cast<size_t>(index)];
  }

  // Replaces the element; a replaced object is not destroyed.
  void SetItems(int index, T value) {
    CheckIndex(index, "SetItems");
    FList[static_cast<size_t>(index)] = std::move(value);
  }

  int Add(T value) {
    FList.push_back(std::move(value));
    return static_cast<int>(FList.size()) - 1;
  }

  // The first index holding `value` (objects by identity), -1 when none.
  int IndexOf(const T& value) const {
    for (size_t i = 0; i < FList.size(); ++i)
      if (FList[i] == value) return static_cast<int>(i);
    return -1;
  }

  int Remove(const T& value) {
    const int index = IndexOf(value);
    if (index >= 0) Delete(index);
    return index;
  }

  // Sorts in place; compare(a, b) < 0 puts a before b. Equal elements may change order.
  template <class Compare>
  void Sort(Compare compare) {
    if (FList.size() > 1) CustomQSort(0, static_cast<int>(FList.size()) - 1, compare);
  }

  // --- C++ access

  int size() const { return static_cast<int>(FList.size()); }
  bool empty() const { return FList.empty(); }
  T& operator[](int index) {
    CheckIndex(index, "GetItems");
    return FList[static_cast<size_t>(index)];
  }
  const T& operator[](int index) const { return GetItems(index); }
  iterator begin() { return FList.begin(); }
  iterator end() { return FList.end(); }
  const_iterator begin() const { return FList.begin(); }
  const_iterator end() const { return FList.end(); }

 private:
  void CheckIndex(int index, const char* operation) const {
    if (index < 0 || static_cast<size_t>(index) >= FList.size()) IndexError(operation, index);
  }

  // Quicksort on the middle element; the pivot index follows the pivot when it is
  // swapped. The scans also stop at the bounds, so an inconsistent compare cannot run
  // outside the list.
  template <class Compare>
  void CustomQSort(int l, int r, Compare& compare) {
    int i, j;
    do {
      i = l;
      j = r;
      int p = (l + r) / 2;
      while (i <= j) {
        while (i < r && compare(FList[static_cast<size_t>(i)], FList[static_cast<size_t>(p)]) < 0) ++i;
        while (j > l && compare(FList[static_cast<size_t>(j)], FList[static_cast<size_t>(p)]) > 0) --j;
        if (i <= j) {
          if (i != j) std::swap(FList[static_cast<size_t>(i)], FList[static_cast<size_t>(j)]);
          if (p == i)
            p = j;
          else if (p == j)
            p = i;
          ++i;
          --j;
        }
      }
      if (l < j) CustomQSort(l, j, compare);
      l = i;
    } while (i < r);
  }

  std::vector<T> FList;
};

// Declares a typed list: the tag with its class name and member type name, and the alias.
#define QUARN_TYPED_LIST(Alias, ElementType, ListName, TypeName)   \
  struct Alias##_Tag {                                             \
    static constexpr const char* Name = ListName;                  \
    static constexpr const char* MemberTypeName = TypeName;        \
  };                                                               \
  using Alias = ::quarn::TTypedList<ElementType, Alias##_Tag>

// The lists of the runtime base.
QUARN_TYPED_LIST(StringList, std::string, "_StringList", "String");
QUARN_TYPED_LIST(TSerializableList, TSerializable*, "_TSerializableList", "TSerializable");
QUARN_TYPED_LIST(PointerList, void*, "_PointerList", "Pointer");

}  // namespace quarn
