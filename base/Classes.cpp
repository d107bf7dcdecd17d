/*
 * Implements byte streams over descriptors, files, memory and strings, and a list of strings that
 * can carry an object with each entry. The stream classes supply Read, Write, Seek and SetSize,
 * and the base builds exact reads and writes, copying and size queries on them. Loading from a
 * file goes through TFileStream, while saving goes through SaveWholeFile, which replaces the file
 * whole. In the list, text and delimited input reach AddObject, which applies the order and
 * duplicate rules. Find depends on the entries being ordered by CompareStrings, so operations that
 * could break that order sort again, reinsert or refuse.
 */
#include "base/Classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/StoredFile.h"

namespace quarn {

namespace {

// CopyFrom holds at most this much at once, however long the copy is.
constexpr int64_t cCopyBlockSize = 64 * 1024;

// The system's message for an error code (thread-safe for both strerror_r flavours).
[[maybe_unused]] const char* ErrorText(int r, const char* buf) { return r == 0 ? buf : "Unknown error"; }
// This form of strerror_r may answer a constant text and leave the buffer untouched, so its result
// is used and not the buffer.
[[maybe_unused]] const char* ErrorText(const char* r, const char*) { return r; }

std::string SysErrorMessage(int code) {
  char buf[256];
  buf[0] = 0;
  return ErrorText(strerror_r(code, buf, sizeof(buf)), buf);
}

[[noreturn]] void ListIndexError(int index) {
  throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

[[noreturn]] void SortedListError() { throw EStringListError("Operation not allowed on sorted list"); }

// Moves bytes between a memory block of `size` bytes at `position` and a caller's buffer.
int64_t ReadFromBlock(const char* data, size_t size, size_t& position, void* buffer, int64_t count) {
  // The position may lie past the end after a seek. Testing that first keeps size - position from
  // wrapping around to a huge count.
  if (count <= 0 || position >= size) return 0;
  size_t n = std::min(static_cast<size_t>(count), size - position);
  std::memcpy(buffer, data + position, n);
  position += n;
  return static_cast<int64_t>(n);
}

// The new position of a memory stream, or -1 when it would fall before the start.
int64_t NewMemoryPosition(int64_t offset, TSeekOrigin origin, size_t position, size_t size) {
  int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning: base = 0; break;
    case TSeekOrigin::soCurrent: base = static_cast<int64_t>(position); break;
    case TSeekOrigin::soEnd: base = static_cast<int64_t>(size); break;
  }
  // Only the start is a bound: with a size of 10, an offset of -3 from the end gives 7 and -11
  // gives -1, while +5 gives 15. A position past the end is allowed; reading there yields nothing
  // and writing fills the gap.
  int64_t pos = base + offset;
  return pos < 0 ? -1 : pos;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TStream

int64_t TStream::GetSize() {
  // The size is found by seeking to the end, so the position is remembered first and put back
  // afterwards. The stream must be able to seek for the answer to mean anything.
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

// Read may answer fewer bytes than asked; this turns that into an exception. By then the bytes
// that did arrive are in the buffer and the position has moved.
void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// A positive count copies from the source's current position; zero or less rewinds the source and
// copies it whole. 150000 bytes go as blocks of 65536, 65536 and 18928. If the source ends early,
// EReadError leaves the blocks before it already written here.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  int64_t result = count;
  std::vector<char> buffer(static_cast<size_t>(std::min(count, cCopyBlockSize)));
  while (count > 0) {
    int64_t n = std::min(count, cCopyBlockSize);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    count -= n;
  }
  return result;
}

std::string TStream::ReadAllText() {
  Seek(0, TSeekOrigin::soBeginning);
  std::string result;
  int64_t size = GetSize();
  if (size > 0) {
    // Room is made for the expected size and cut back to what arrived, so a short or failed read
    // leaves no filler bytes in the result.
    result.resize(static_cast<size_t>(size));
    int64_t got = Read(result.data(), size);
    result.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  }
  // Streams that cannot tell their size (pipes) or grew meanwhile: read on to the end.
  char chunk[16384];
  for (;;) {
    int64_t n = Read(chunk, sizeof(chunk));
    if (n <= 0) break;
    result.append(chunk, static_cast<size_t>(n));
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// THandleStream

THandleStream::THandleStream(int handle, bool ownsHandle) : FHandle(handle), FOwnsHandle(ownsHandle) {}

THandleStream::~THandleStream() {
  if (FOwnsHandle && FHandle >= 0) ::close(FHandle);
}

// Reads on until count bytes are there, since one read of a pipe may bring only a part. A failure
// ends the loop like the end of the file does: the caller sees only a smaller count.
int64_t THandleStream::Read(void* buffer, int64_t count) {
  char* p = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    ssize_t n = ::read(FHandle, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;  // end of file
    done += n;
  }
  return done;
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
  // What went, up to a failure (WriteBuffer turns a short count into EWriteError).
  if (count <= 0) return 0;
  size_t done = 0;
  WriteAll(FHandle, buffer, static_cast<size_t>(count), &done);
  return static_cast<int64_t>(done);
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == TSeekOrigin::soCurrent) whence = SEEK_CUR;
  else if (origin == TSeekOrigin::soEnd) whence = SEEK_END;
  off_t r = ::lseek(FHandle, static_cast<off_t>(offset), whence);
  return static_cast<int64_t>(r);
}

// Leaves the position at the new end, whether the file shrank or grew.
void THandleStream::SetSize(int64_t newSize) {
  Seek(newSize, TSeekOrigin::soBeginning);
  int r;
  do {
    r = ::ftruncate(FHandle, static_cast<off_t>(newSize));
  } while (r != 0 && errno == EINTR);
  if (r != 0) throw EStreamError(SysErrorMessage(errno));
}

// ---------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
  FOwnsHandle = true;
  if (mode == fmCreate) {
    int fd;
    do {
      fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Kept before the message is built, because the calls that build it may change errno.
      int err = errno;
      throw EFCreateError("Cannot create file \"" + ExpandFileName(fileName) + "\". " + SysErrorMessage(err));
    }
    FHandle = fd;
    return;
  }
  int flags = O_RDONLY;
  // The low two bits of mode choose the access; a value that is neither of the two cases opens for
  // reading only.
  switch (mode & 3) {
    case fmOpenWrite: flags = O_WRONLY; break;
    case fmOpenReadWrite: flags = O_RDWR; break;
    default: flags = O_RDONLY; break;
  }
  int fd;
  do {
    fd = ::open(fileName.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Kept here because fstat and close below may change errno. A folder then replaces it with
  // EISDIR, so that both failures share one message.
  int err = errno;
  if (fd >= 0) {
    // A folder opens for reading on this system but is not a file.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      fd = -1;
      err = EISDIR;
    }
  }
  if (fd < 0) throw EFOpenError("Cannot open file \"" + ExpandFileName(fileName) + "\". " + SysErrorMessage(err));
  FHandle = fd;
}

namespace {

// A file of known content, replaced whole through the file unit: whoever opens the name finds
// the old file or the new one whole. A failure raises EFCreateError, as the creation of a
// file stream does, and leaves the old file as it was.
void SaveWholeFile(const std::string& fileName, std::string_view content) {
  // Callers of the save methods thus meet the same exception type as with a failed fmCreate, with
  // the system's reason taken from the error code.
  try {
    ReplaceFileWhole(fileName, content, 0644);
  } catch (const EInOutError& E) {
    throw EFCreateError("Cannot create file \"" + ExpandFileName(fileName) + "\". " + SysErrorMessage(E.ErrorCode));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  return ReadFromBlock(FData.data(), FSize, FPosition, buffer, count);
}

// FData.size() is the room and FSize the length of the content; the bytes between them mean
// nothing. Room at least doubles, starting at 256, so many small writes cause few moves: 10 bytes
// written to an empty stream give a room of 256 and an FSize of 10.
int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  size_t end = FPosition + static_cast<size_t>(count);
  if (end > FData.size()) {
    size_t capacity = std::max<size_t>(FData.size() * 2, 256);
    FData.resize(std::max(capacity, end));
  }
  // A gap left by seeking past the end reads as zeros.
  if (FPosition > FSize) std::memset(FData.data() + FSize, 0, FPosition - FSize);
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  if (end > FSize) FSize = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t pos = NewMemoryPosition(offset, origin, FPosition, FSize);
  if (pos < 0) return -1;
  FPosition = static_cast<size_t>(pos);
  return pos;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  size_t n = static_cast<size_t>(newSize);
  if (n > FData.size()) FData.resize(std::max(n, FData.size() * 2));
  // Bytes past FSize may be left over from longer content, so growing has to clear them even when
  // the room was already there.
  if (n > FSize) std::memset(FData.data() + FSize, 0, n - FSize);
  FSize = n;
  if (FPosition > FSize) FPosition = FSize;
}

void TMemoryStream::Clear() {
  // Swapping with an empty vector gives the memory back; clear() on the vector would be free to
  // keep it.
  std::vector<char>().swap(FData);
  FSize = 0;
  FPosition = 0;
}

// Replaces the content with the whole of the other stream, wherever that one stood, and leaves
// this one at its start, ready to be read.
void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  int64_t count = stream.GetSize();
  SetSize(count);
  FPosition = 0;
  if (count > 0) stream.ReadBuffer(FData.data(), count);
}

void TMemoryStream::SaveToStream(TStream& stream) {
  if (FSize != 0) stream.WriteBuffer(FData.data(), static_cast<int64_t>(FSize));
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TMemoryStream::SaveToFile(const std::string& fileName) { SaveWholeFile(fileName, View()); }

// ---------------------------------------------------------------------------------------
// TStringStream

int64_t TStringStream::Read(void* buffer, int64_t count) {
  return ReadFromBlock(FData.data(), FData.size(), FPosition, buffer, count);
}

int64_t TStringStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  size_t n = static_cast<size_t>(count);
  // Growing fills with zero bytes, so a gap left by a seek reads as zeros: with abc held and the
  // position at 5, writing x gives 6 bytes, the fourth and fifth of them zero. The replace below
  // then overwrites n existing bytes and never shifts the rest.
  if (FPosition + n > FData.size()) FData.resize(FPosition + n);
  FData.replace(FPosition, n, static_cast<const char*>(buffer), n);
  FPosition += n;
  return count;
}

int64_t TStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t pos = NewMemoryPosition(offset, origin, FPosition, FData.size());
  if (pos < 0) return -1;
  FPosition = static_cast<size_t>(pos);
  return pos;
}

void TStringStream::SetSize(int64_t newSize) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(newSize, 0)));
  if (FPosition > FData.size()) FPosition = FData.size();
}

// ---------------------------------------------------------------------------------------
// TStringList

TStringList::TStringList(const TStringList& other)
    : TObject(),
      Delimiter(other.Delimiter),
      QuoteChar(other.QuoteChar),
      NameValueSeparator(other.NameValueSeparator),
      StrictDelimiter(other.StrictDelimiter),
      FItems(other.FItems),
      FSorted(other.FSorted),
      FCaseSensitive(other.FCaseSensitive),
      FOwnsObjects(false),  // the objects still belong to `other`
      FDuplicates(other.FDuplicates) {}

// Unlike the copy constructor, this keeps the list's own FSorted, FCaseSensitive and FDuplicates.
// The entries go through AddStrings, so they are ordered and checked by those settings and may end
// up in another order than in the source.
TStringList& TStringList::operator=(const TStringList& other) {
  if (this == &other) return *this;
  Clear();
  Delimiter = other.Delimiter;
  QuoteChar = other.QuoteChar;
  NameValueSeparator = other.NameValueSeparator;
  StrictDelimiter = other.StrictDelimiter;
  AddStrings(other);
  return *this;
}

TStringList::~TStringList() {
  if (FOwnsObjects)
    for (auto& item : FItems) delete item.Object;
}

void TStringList::FreeObject(TObject* obj) {
  if (FOwnsObjects) delete obj;
}

int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
  return FCaseSensitive ? AnsiCompareStr(a, b) : AnsiCompareText(a, b);
}

const std::string& TStringList::Get(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return FItems[static_cast<size_t>(index)].Text;
}

void TStringList::Put(int index, std::string s) {
  // A text set by index could break the order that Find relies on, so a sorted list refuses it.
  // PutObject has no such test, since objects play no part in the order.
  if (FSorted) SortedListError();
  if (index < 0 || index >= Count()) ListIndexError(index);
  FItems[static_cast<size_t>(index)].Text = std::move(s);
}

TObject* TStringList::GetObject(int index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return FItems[static_cast<size_t>(index)].Object;
}

void TStringList::PutObject(int index, TObject* obj) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  FItems[static_cast<size_t>(index)].Object = obj;
}

int TStringList::Add(std::string s) { return AddObject(std::move(s), nullptr); }

// In a sorted list Find gives the place that keeps the order, also when the text is new. An
// accepted duplicate goes in front of its equals; an ignored one answers the index of the entry
// already there and leaves that entry as it is.
int TStringList::AddObject(std::string s, TObject* obj) {
  int index;
  if (!FSorted) {
    index = Count();
  } else if (Find(s, index)) {
    switch (FDuplicates) {
      case TDuplicates::dupIgnore: return index;
      case TDuplicates::dupError: throw EStringListError("String list does not allow duplicates");
      case TDuplicates::dupAccept: break;
    }
  }
  FItems.insert(FItems.begin() + index, Item{std::move(s), obj});
  return index;
}

void TStringList::AddStrings(const TStringList& other) {
  if (&other == this) {
    // Adding to FItems while walking it would invalidate the iterators, so a list added to itself
    // is walked as a copy.
    std::vector<Item> copy = FItems;
    for (auto& item : copy) AddObject(std::move(item.Text), item.Object);
    return;
  }
  FItems.reserve(FItems.size() + other.FItems.size());
  for (const auto& item : other.FItems) AddObject(item.Text, item.Object);
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  // The entry leaves the list before its object is deleted, so a destructor that looks at the list
  // does not find a pointer to itself. Clear swaps the entries out for the same effect.
  TObject* obj = FItems[static_cast<size_t>(index)].Object;
  FItems.erase(FItems.begin() + index);
  FreeObject(obj);
}

void TStringList::Clear() {
  if (FOwnsObjects) {
    std::vector<Item> items;
    items.swap(FItems);
    for (auto& item : items) delete item.Object;
  } else {
    FItems.clear();
  }
}

int TStringList::IndexOf(std::string_view s) const {
  if (FSorted) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (size_t i = 0; i < FItems.size(); ++i)
    if (CompareStrings(FItems[i].Text, s) == 0) return static_cast<int>(i);
  return -1;
}

// Walks the entries even in a sorted list, because the order is that of whole texts and not of
// names. Entries without a separator have no name and are passed over; of several with the same
// name the first one counts.
int TStringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    std::string_view text = FItems[i].Text;
    size_t p = text.find(NameValueSeparator);
    if (p != std::string_view::npos && CompareStrings(text.substr(0, p), name) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Binary search, valid only while the entries are ordered by CompareStrings. When nothing matches,
// index is the place to insert: for d in a, c, e the middle c is below, then e is not, so index is
// 2 and the answer is false. Among equal entries it is the first.
bool TStringList::Find(std::string_view s, int& index) const {
  // The first entry not below `s`.
  int lo = 0, hi = Count();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (CompareStrings(FItems[static_cast<size_t>(mid)].Text, s) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  index = lo;
  return lo < Count() && CompareStrings(FItems[static_cast<size_t>(lo)].Text, s) == 0;
}

std::string TStringList::Names(int index) const {
  const std::string& text = Get(index);
  size_t p = text.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : text.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const {
  // A negative index, as IndexOfName answers for a missing name, gives an empty text here; one
  // past the end still raises.
  if (index < 0) return std::string();
  const std::string& text = Get(index);
  size_t p = text.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : text.substr(p + 1);
}

// A missing name and a name with an empty value both answer an empty text; IndexOfName tells them
// apart.
std::string TStringList::Values(std::string_view name) const {
  int i = IndexOfName(name);
  return i >= 0 ? ValueFromIndex(i) : std::string();
}

void TStringList::SetValue(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  // An empty value removes the entry, so SetValue never stores a name with nothing after the
  // separator.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).push_back(NameValueSeparator);
  entry.append(value);
  if (i < 0) {
    Add(std::move(entry));
  } else if (FSorted) {
    // The new text may belong elsewhere in the order: take the entry out and add it again.
    TObject* obj = FItems[static_cast<size_t>(i)].Object;
    // Erased directly and not through Delete, which would delete an owned object that the new
    // entry is about to take over.
    FItems.erase(FItems.begin() + i);
    AddObject(std::move(entry), obj);
  } else {
    FItems[static_cast<size_t>(i)].Text = std::move(entry);
  }
}

// The last entry gets its line end too: a and b give 6 characters. SetText adds no empty entry for
// a line end that closes the text, so the pair gives the same entries back as long as none holds a
// line break itself.
std::string TStringList::Text() const {
  size_t total = 0;
  for (const auto& item : FItems) total += item.Text.size() + 2;
  std::string result;
  result.reserve(total);
  for (const auto& item : FItems) {
    result += item.Text;
    result += "\r\n";
  }
  return result;
}

// A CR LF pair, a lone CR and a lone LF each end one line: a, CR, LF, LF, b gives a, an empty
// entry and b. The list is cleared before the text is read, so the view must not point into the
// list's own entries.
void TStringList::SetText(std::string_view text) {
  Clear();
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t start = i;
    while (i < n && text[i] != '\r' && text[i] != '\n') ++i;
    Add(std::string(text.substr(start, i - start)));
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') ++i;
  }
}

namespace {

// The cast matters where char is signed: bytes from 128 up, as in UTF-8 letters, would be negative
// and count as blanks.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Without strict, blanks separate items as the delimiter does and are dropped around them: with a
// comma, a b,"c,d" gives a, b and c,d. With strict, only the delimiter separates and blanks belong
// to the item. A quote opens a quoted item only as the item's first character; later in an
// unquoted one it is plain text. The text must not point into the list, which is cleared first.
void SetDelimited(TStringList& list, std::string_view text, char delimiter, char quote, bool strict) {
  list.BeginUpdate();
  list.Clear();
  size_t p = 0, n = text.size();
  auto skipBlanks = [&] {
    if (!strict)
      while (p < n && IsBlank(text[p])) ++p;
  };
  skipBlanks();
  while (p < n) {
    std::string item;
    if (text[p] == quote) {
      // A quoted item runs to the next single quote; a doubled quote stands for one quote.
      // An item whose closing quote is missing runs to the end of the text.
      ++p;
      while (p < n) {
        if (text[p] == quote) {
          if (p + 1 < n && text[p + 1] == quote) {
            item += quote;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += text[p++];
      }
    } else {
      size_t start = p;
      while (p < n && text[p] != delimiter && (strict || !IsBlank(text[p]))) ++p;
      item.assign(text.substr(start, p - start));
    }
    list.Add(std::move(item));
    skipBlanks();
    if (p < n && text[p] == delimiter) {
      // A delimiter at the very end stands for one more, empty item.
      if (p + 1 == n) list.Add(std::string());
      ++p;
      skipBlanks();
    }
  }
  list.EndUpdate();
}

}  // namespace

void TStringList::SetDelimitedText(std::string_view text) {
  SetDelimited(*this, text, Delimiter, QuoteChar, StrictDelimiter);
}

// Uses the comma, the double quote and blanks as separators whatever the list's own Delimiter,
// QuoteChar and StrictDelimiter say.
void TStringList::SetCommaText(std::string_view text) { SetDelimited(*this, text, ',', '"', false); }

void TStringList::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TStringList::SaveToFile(const std::string& fileName) { SaveWholeFile(fileName, Text()); }

void TStringList::LoadFromStream(TStream& stream) {
  // From the current position to the end.
  std::string data;
  char chunk[65536];
  for (;;) {
    int64_t n = stream.Read(chunk, sizeof(chunk));
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  std::string_view text = data;
  // A UTF-8 byte order mark is dropped, as it would otherwise become part of the first entry and
  // keep a lookup from matching it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  SetText(text);
}

void TStringList::SaveToStream(TStream& stream) const { stream.WriteString(Text()); }

void TStringList::SortItems(TCompare compare) {
  if (Count() > 1) QuickSort(0, Count() - 1, compare);
}

// The comparison takes indexes, so the pivot is followed by its index p while entries move. For c,
// a, b the pivot a starts at 1; swapping c and a moves p to 0, and the loop goes on with c, b
// alone. The tests against l and r keep i and j in range even if compare answers inconsistently.
// Equal entries may change their relative order.
void TStringList::QuickSort(int l, int r, TCompare compare) {
  while (l < r) {
    int i = l, j = r, p = l + (r - l) / 2;
    do {
      while (i < r && compare(*this, i, p) < 0) ++i;
      while (j > l && compare(*this, j, p) > 0) --j;
      if (i <= j) {
        if (i != j) std::swap(FItems[static_cast<size_t>(i)], FItems[static_cast<size_t>(j)]);
        // The pivot travels with its entry.
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // Recurse into the smaller part and loop over the larger one: the depth stays logarithmic.
    if (j - l < r - i) {
      if (l < j) QuickSort(l, j, compare);
      l = i;
    } else {
      if (i < r) QuickSort(i, r, compare);
      r = j;
    }
  }
}

// Reads the entries without the range checks of Get; QuickSort passes only indexes within the
// list.
int TStringList::CompareEntries(const TStringList& list, int index1, int index2) {
  return list.CompareStrings(list.FItems[static_cast<size_t>(index1)].Text,
                             list.FItems[static_cast<size_t>(index2)].Text);
}

// Sorts before the flag is set, so Find is used only on ordered entries. Equal entries already
// present stay, whatever FDuplicates says, and switching the flag off leaves the order as it is.
void TStringList::SetSorted(bool v) {
  if (v == FSorted) return;
  if (v) SortItems(CompareEntries);
  FSorted = v;
}

void TStringList::SetCaseSensitive(bool v) {
  if (v == FCaseSensitive) return;
  // Set before the sort, because CompareStrings reads it. Without sorting again, Find would search
  // by one order in entries that stand in another.
  FCaseSensitive = v;
  if (FSorted) SortItems(CompareEntries);
}

}  // namespace quarn
