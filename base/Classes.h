// The general classes that the rest of Quarn is written against: streams over file
// descriptors and memory, and the string list with its name=value and delimited-text rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/SystemExt.h"

namespace quarn {

QUARN_EXCEPTION_CLASS(EReadError, EStreamError);   // "Stream read error"
QUARN_EXCEPTION_CLASS(EWriteError, EStreamError);  // "Stream write error"
QUARN_EXCEPTION_CLASS(EStringListError, Exception);

// Base of classes whose instances a container may own and free through a base pointer.
class TObject {
 public:
  virtual ~TObject() = default;
};

// ---------------------------------------------------------------------------------------
// Streams. Sizes and positions are 64-bit.

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// File open modes: fmCreate creates or truncates; otherwise the low two bits select the
// access and bits 4 to 7 the sharing (sharing is advisory here and not enforced).
constexpr uint16_t fmCreate = 0xFFFF;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

class TStream : public TObject {
 public:
  // Reads or writes up to `count` bytes; returns how many were moved.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(int64_t newSize) = 0;
  virtual int64_t GetSize();

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }

  // Move exactly `count` bytes or raise EReadError / EWriteError.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  void WriteString(std::string_view s) { WriteBuffer(s.data(), static_cast<int64_t>(s.size())); }

  // Copies `count` bytes from `source` at its position; a count of 0 copies the whole of
  // `source` from its start. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
  // The whole content from the start, as text (the position is left at the end).
  std::string ReadAllText();
};

// A stream over an open file descriptor. It owns the descriptor when `ownsHandle`.
class THandleStream : public TStream {
 public:
  explicit THandleStream(int handle, bool ownsHandle = false);
  ~THandleStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int Handle() const { return FHandle; }

 protected:
  THandleStream() = default;
  int FHandle = -1;
  bool FOwnsHandle = true;
};

// A file stream. Raises EFCreateError "Cannot create file \"%s\". %s" or EFOpenError
// "Cannot open file \"%s\". %s" with the expanded file name and the system's message.
class TFileStream : public THandleStream {
 public:
  TFileStream(const std::string& fileName, uint16_t mode);
  const std::string& FileName() const { return FFileName; }

 protected:
  std::string FFileName;
};

// A growable buffer in memory.
class TMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t GetSize() override { return static_cast<int64_t>(FSize); }

  char* Memory() { return FData.data(); }
  const char* Memory() const { return FData.data(); }
  std::string_view View() const { return std::string_view(FData.data(), FSize); }
  void Clear();
  void LoadFromStream(TStream& stream);  // replaces the content with the whole of `stream`
  void SaveToStream(TStream& stream);    // writes the whole content
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

 private:
  std::vector<char> FData;  // capacity; the content is the first FSize bytes
  size_t FSize = 0;
  size_t FPosition = 0;
};

// A memory stream whose content is a text.
class TStringStream : public TStream {
 public:
  TStringStream() = default;
  explicit TStringStream(std::string data) : FData(std::move(data)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  const std::string& DataString() const { return FData; }

 private:
  std::string FData;
  size_t FPosition = 0;
};

// ---------------------------------------------------------------------------------------
// String list: an ordered list of texts, each with an optional object. Names and values
// are the parts before and after the first NameValueSeparator. Comparisons ignore case
// unless CaseSensitive is set. A sorted list keeps its order on Add and applies
// Duplicates. When OwnsObjects is set, the list frees the objects of removed entries.

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList : public TObject {
 public:
  TStringList() = default;
  explicit TStringList(bool ownsObjects) : FOwnsObjects(ownsObjects) {}
  TStringList(const TStringList& other);
  TStringList& operator=(const TStringList& other);  // copies texts and object pointers
  ~TStringList() override;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  const std::string& operator[](int index) const { return Get(index); }
  const std::string& Get(int index) const;  // "List index out of bounds (%d)"
  void Put(int index, std::string s);
  TObject* GetObject(int index) const;
  void PutObject(int index, TObject* obj);

  int Add(std::string s);
  int AddObject(std::string s, TObject* obj);
  void AddStrings(const TStringList& other);
  void Append(std::string s) { Add(std::move(s)); }
  void Delete(int index);
  void Clear();
  void Assign(const TStringList& other) { *this = other; }

  int IndexOf(std::string_view s) const;
  int IndexOfName(std::string_view name) const;
  // Binary search of a sorted list: true when found; `index` is the match or the place
  // where `s` would be inserted.
  bool Find(std::string_view s, int& index) const;

  std::string Names(int index) const;           // empty when the entry has no separator
  std::string ValueFromIndex(int index) const;  // the text after the first separator
  std::string Values(std::string_view name) const;
  // Sets the value of `name`; an empty value removes the entry.
  void SetValue(std::string_view name, std::string_view value);

  // Lines joined with CR LF (each line ends with one); setting splits at CR LF, CR or LF.
  std::string Text() const;
  void SetText(std::string_view text);
  // Delimited text with Delimiter and QuoteChar: blanks also separate unless
  // StrictDelimiter, quotes group (a doubled quote inside stands for one). The comma form
  // uses "," and '"' whatever the list's settings.
  void SetDelimitedText(std::string_view text);
  void SetCommaText(std::string_view text);

  void LoadFromFile(const std::string& fileName);  // raises EFOpenError
  void SaveToFile(const std::string& fileName);    // raises EFCreateError
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;

  void BeginUpdate() {}
  void EndUpdate() {}

  bool Sorted() const { return FSorted; }
  void SetSorted(bool v);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates d) { FDuplicates = d; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool v);
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool v) { FOwnsObjects = v; }

  char Delimiter = ',';
  char QuoteChar = '"';
  char NameValueSeparator = '=';
  bool StrictDelimiter = false;

  // Iteration over the texts.
  struct Item {
    std::string Text;
    TObject* Object = nullptr;
  };
  std::vector<Item>::const_iterator begin() const { return FItems.begin(); }
  std::vector<Item>::const_iterator end() const { return FItems.end(); }

 private:
  int CompareStrings(std::string_view a, std::string_view b) const;
  void FreeObject(TObject* obj);
  using TCompare = int (*)(const TStringList& list, int index1, int index2);
  static int CompareEntries(const TStringList& list, int index1, int index2);
  void SortItems(TCompare compare);  // sorts whatever Sorted says
  void QuickSort(int l, int r, TCompare compare);

  std::vector<Item> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  bool FOwnsObjects = false;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
};

}  // namespace quarn
