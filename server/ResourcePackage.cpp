/*
 * Reads and writes the resource package, a binary file that begins with a four-byte entry count
 * and then holds one entry after another: name, extension, data size, data. For reading, the
 * opened file is walked once into a list of entries, and any length that does not fit the bytes at
 * hand raises an error naming the package, the part and the position. For writing, entries are
 * appended behind a placeholder count, and Finish must come last, since it fills in the count and
 * puts the file in place. Packing drives the writer from an ini manifest: settings are parsed
 * strictly into a catalog source, encoded as an untagged run of fields, and followed by the other
 * sections, the resources and the debug modules.
 */
#include "server/ResourcePackage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "base/SystemExceptions.h"
#include "server/SystemCatalog.h"

namespace quarn {

namespace {

namespace fs = std::filesystem;

// Text for messages: control bytes become "?", long names are cut.
std::string Printable(std::string_view s) {
  std::string out;
  // The cast matters where char is signed: a byte from 0x80 up, as in UTF-8 text, would be
  // negative there, count as below 0x20 and turn into "?".
  for (char c : s.substr(0, 200)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  if (s.size() > 200) out += "...";
  return out;
}

// The lowest byte goes first whatever the host's byte order, as ReadInteger expects: 298 (0x012A)
// becomes 2A 01 00 00. The shifts work on the unsigned value, so a negative number keeps its bit
// pattern and -1 becomes four FF bytes.
void AppendInteger(std::string& out, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                   static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(bytes, 4);
}

// Lengths and counts are stored as signed 32-bit integers, so a larger size has to be refused
// before the cast could turn it into a negative or shortened number. INT32_MAX itself (2147483647)
// still passes.
int32_t CheckedLength(size_t size, std::string_view what) {
  if (size > static_cast<size_t>(INT32_MAX)) RaiseError(Format("%s is larger than 2 GiB", what));
  return static_cast<int32_t>(size);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Messages.

void RaisePackageError(std::string_view APackageName, std::string_view APart, std::string_view ADetail) {
  RaiseError(Format("Resource package \"%s\" is damaged: %s: %s", APackageName, APart, ADetail), 0, llFatal);
}

// The first byte of a raw name tells the kind of entry; it is cut off here and replaced by a word.
// The emptiness checks come first because front() may not be called on an empty view, so an empty
// name is described as a resource.
std::string DescribePackageEntry(std::string_view ARawName) {
  if (!ARawName.empty() && ARawName.front() == cPackageSectionMarker)
    return "section " + Printable(ARawName.substr(1));
  if (!ARawName.empty() && ARawName.front() == cPackageDebugModuleMarker)
    return "debug module " + Printable(ARawName.substr(1));
  return "resource " + Printable(ARawName);
}

// ---------------------------------------------------------------------------------------
// Reading.

TPackageReader::TPackageReader(std::string_view AData, std::string_view APackageName, std::string APart)
    : FData(AData), FPackageName(APackageName), FPart(std::move(APart)) {}

// The position given depends on who calls: a read that lacks bytes fails before it moves, so it
// names the start of the missing field, while a rejected count, ordinal or size has been read
// already and the position is just past its four bytes.
void TPackageReader::Fail(std::string_view ADetail) const {
  RaisePackageError(FPackageName, FPart, Format("%s (at byte %d of %d)", ADetail, FPos, FData.size()));
}

// Each read calls this before it touches FData or moves FPos. The count is compared with what
// remains rather than added to the position, so a huge count cannot wrap around and pass.
void TPackageReader::Need(size_t ACount, std::string_view AWhat) {
  if (ACount > Remaining())
    Fail(Format("%s needs %d bytes but only %d remain", AWhat, ACount, Remaining()));
}

int32_t TPackageReader::ReadInteger() {
  Need(4, "an integer");
  const auto* p = reinterpret_cast<const unsigned char*>(FData.data() + FPos);
  // Put together byte by byte, so neither the host's byte order nor the alignment of the position
  // matters: 2A 01 00 00 gives 298.
  uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  FPos += 4;
  return static_cast<int32_t>(v);
}

// A boolean takes four bytes like any integer, and any value but zero is true.
bool TPackageReader::ReadBoolean() { return ReadInteger() != 0; }

// Returns a view into the package's bytes, not a copy, so it is valid only as long as they are. A
// length of zero or below gives an empty view and consumes just the four length bytes; this check
// also keeps a negative length from becoming a huge size_t below.
std::string_view TPackageReader::ReadStringView() {
  int32_t length = ReadInteger();
  if (length <= 0) return {};
  Need(static_cast<size_t>(length), Format("a string of %d bytes", length));
  std::string_view s = FData.substr(FPos, static_cast<size_t>(length));
  FPos += static_cast<size_t>(length);
  return s;
}

// The list is emptied first, so its former lines are gone even when a read fails halfway, and it
// then holds the strings read up to that point.
void TPackageReader::ReadStringList(TStringList& AList) {
  AList.Clear();
  int32_t count = ReadCount("string list count");
  for (int32_t i = 0; i < count; ++i) AList.Add(ReadString());
}

// Checks a count before the caller loops or reserves memory by it. With AMinElementSize given, the
// count must be able to fit in the rest of the data: with 30 bytes left and elements of at least
// 12, 30 / 12 = 2, so a count of 3 is refused. Dividing avoids the overflow that multiplying the
// count could cause. With 0 only the sign is checked.
int32_t TPackageReader::ReadCount(std::string_view AWhat, size_t AMinElementSize) {
  int32_t count = ReadInteger();
  if (count < 0) Fail(Format("%s %d is negative", AWhat, count));
  if (AMinElementSize > 0 && static_cast<size_t>(count) > Remaining() / AMinElementSize)
    Fail(Format("%s %d does not fit in the %d bytes that remain", AWhat, count, Remaining()));
  return count;
}

// AMax is itself allowed: for an enumeration of four values, pass 3.
int32_t TPackageReader::ReadOrdinal(std::string_view AWhat, int32_t AMax) {
  int32_t value = ReadInteger();
  if (value < 0 || value > AMax) Fail(Format("%s %d is not one of 0 to %d", AWhat, value, AMax));
  return value;
}

// Also serves to skip bytes, as ParsePackageEntries does by ignoring the result. A count of 0
// gives an empty view and moves nothing.
std::string_view TPackageReader::ReadBytes(size_t ACount) {
  Need(ACount, Format("%d data bytes", ACount));
  std::string_view s = FData.substr(FPos, ACount);
  FPos += ACount;
  return s;
}

// Walks the table once, entry by entry, because an entry's start is known only from the lengths of
// the one before it. Bytes after the last counted entry are not looked at.
std::vector<TPackageEntry> ParsePackageEntries(std::string_view AData, std::string_view APackageName) {
  TPackageReader reader(AData, APackageName, "entry table");
  // Every entry takes at least its name length, extension length and size.
  int32_t count = reader.ReadCount("entry count", 12);
  std::vector<TPackageEntry> entries;
  // The reservation relies on the check in ReadCount: the count is at most a twelfth of the bytes
  // that remain, so a damaged count cannot ask for memory out of proportion to the file.
  entries.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TPackageEntry entry;
    entry.Name = reader.ReadStringView();
    // The entry's name is known only now, so a second reader over the same data takes over with a
    // part name that includes it. It starts at byte 0 and is moved up to the first reader's
    // position, which keeps the byte positions in messages counted from the start of the package.
    TPackageReader described(AData, APackageName,
                             Format("%s (entry %d of %d)", DescribePackageEntry(entry.Name), i + 1, count));
    // Go on reading with the entry's name in any message.
    described.ReadBytes(reader.Position());
    entry.Extension = described.ReadStringView();
    int32_t size = described.ReadInteger();
    // Must come before the cast to size_t, which would make a negative size an enormous one and
    // lose the clearer message.
    if (size < 0) described.Fail(Format("the data size %d is negative", size));
    // Counted from the start of AData and taken before the data is read, so it points at the first
    // data byte.
    entry.DataOffset = static_cast<int64_t>(described.Position());
    entry.Data = described.ReadBytes(static_cast<size_t>(size));
    // Brings the first reader to the end of this entry, where the next name begins. Without this
    // the next round would read the extension as a name.
    reader.ReadBytes(described.Position() - reader.Position());
    entries.push_back(entry);
  }
  return entries;
}

// Whatever was open before is closed first, also when the new file then fails to open. If the
// entry table is damaged the parse raises before the assignment, so FEntries stays empty.
void TResourcePackage::Open(const std::string& AFileName) {
  Close();
  FFileName = AFileName;
  if (!FFile.Open(AFileName))
    RaiseError(Format("Resource package \"%s\" cannot be opened: %s", AFileName, std::strerror(errno)), 0, llFatal);
  FEntries = ParsePackageEntries(FFile.View(), FFileName);
}

// The entries go before the file, as they were parsed from views into its bytes.
void TResourcePackage::Close() {
  FEntries.clear();
  FFile.Close();
}

// ---------------------------------------------------------------------------------------
// Writing.

void TPackageSectionWriter::WriteInteger(int32_t AValue) { AppendInteger(FData, AValue); }

// The counterpart of ReadStringView: the length in bytes, then the bytes with no terminator. An
// empty string is four zero bytes.
void TPackageSectionWriter::WriteString(std::string_view AValue) {
  WriteInteger(CheckedLength(AValue.size(), "A string"));
  FData.append(AValue);
}

void TPackageSectionWriter::WriteStringList(const std::vector<std::string>& AList) {
  WriteInteger(CheckedLength(AList.size(), "A string list"));
  for (const auto& s : AList) WriteString(s);
}

// Gives the same layout as the overload above, the count and then each full line, so that
// ReadStringList reads either.
void TPackageSectionWriter::WriteStringList(const TStringList& AList) {
  WriteInteger(AList.Count());
  for (const auto& item : AList) WriteString(item.Text);
}

TResourcePackageWriter::TResourcePackageWriter(std::string AFileName) : FFileName(std::move(AFileName)) {
  try {
    FFile = std::make_unique<TReplacedFileStream>(FFileName, 0666);
  } catch (const EInOutError& E) {
    RaiseError(Format("Cannot create the resource package \"%s\": %s", FFileName, std::strerror(E.ErrorCode)));
  }
  // Holds the place of the entry count, which is known only at the end. Finish overwrites these
  // four bytes, so every entry starts at byte 4 or later.
  int32_t placeholder = 0;
  Write(&placeholder, 4);
}

// The file beside the package goes unless Finish renamed it into place.
TResourcePackageWriter::~TResourcePackageWriter() = default;

// FFile must still be there; the entry methods get that check from WriteHeader, which they call
// first. An input/output error is raised again with the file's name and the system's reason in the
// message.
void TResourcePackageWriter::Write(const void* AData, size_t ACount) {
  try {
    FFile->Write(AData, static_cast<int64_t>(ACount));
  } catch (const EInOutError& E) {
    RaiseError(Format("Cannot write the resource package \"%s\": %s", FFile->FileName(), std::strerror(E.ErrorCode)));
  }
}

// Writes all of an entry but its data; the caller must follow with exactly ASize bytes, since a
// reader finds the next entry by that size. A name of 8 bytes with an extension of 4 makes a
// header of 4 + 8 + 4 + 4 + 4 = 24 bytes.
void TResourcePackageWriter::WriteHeader(std::string_view ARawName, std::string_view AExtension, int64_t ASize) {
  if (!FFile) RaiseError(Format("The resource package \"%s\" is already finished", FFileName));
  if (ASize > INT32_MAX) RaiseError(Format("The entry %s is larger than 2 GiB", DescribePackageEntry(ARawName)));
  if (FCount == INT32_MAX) RaiseError("Too many entries for one resource package");
  // Collected in memory first, so a name or extension that is too long is refused before any byte
  // of the entry is in the file.
  std::string header;
  AppendInteger(header, CheckedLength(ARawName.size(), "An entry name"));
  header.append(ARawName);
  AppendInteger(header, CheckedLength(AExtension.size(), "An extension"));
  header.append(AExtension);
  AppendInteger(header, static_cast<int32_t>(ASize));
  Write(header.data(), header.size());
  ++FCount;
}

void TResourcePackageWriter::AddEntry(std::string_view ARawName, std::string_view AExtension, std::string_view AData) {
  WriteHeader(ARawName, AExtension, static_cast<int64_t>(AData.size()));
  Write(AData.data(), AData.size());
}

// The marker byte in front of the name sets a section apart from a resource of the same name.
// Sections have no extension.
void TResourcePackageWriter::AddSection(std::string_view ASectionName, std::string_view AData) {
  AddEntry(std::string(1, cPackageSectionMarker) + std::string(ASectionName), {}, AData);
}

// A resource is stored without a marker, so a name that begins with one would be taken for a
// section or a debug module when read back.
void TResourcePackageWriter::AddResource(std::string_view AName, std::string_view AExtension, std::string_view AData) {
  if (!AName.empty() && (AName.front() == cPackageSectionMarker || AName.front() == cPackageDebugModuleMarker))
    RaiseError(Format("The resource name \"%s\" begins with a marker byte", Printable(AName)));
  AddEntry(AName, AExtension, AData);
}

void TResourcePackageWriter::AddDebugModule(std::string_view AName, std::string_view AExtension,
                                            std::string_view AData) {
  AddEntry(std::string(1, cPackageDebugModuleMarker) + std::string(AName), AExtension, AData);
}

// Copies the file in pieces of up to 1 MiB instead of loading it whole. The header with the size
// is written before the data, so the copy has to come to exactly that size.
void TResourcePackageWriter::AddResourceFromFile(std::string_view AName, std::string_view AExtension,
                                                 const std::string& AFileName) {
  std::FILE* in = std::fopen(AFileName.c_str(), "rb");
  if (!in) RaiseError(Format("Cannot open \"%s\": %s", AFileName, std::strerror(errno)));
  struct stat st;
  // Asked of the open handle and not of the path, so the size belongs to the very file that is
  // read below, even if the path is replaced meanwhile.
  if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(in);
    RaiseError(Format("\"%s\" is not a regular file", AFileName));
  }
  // The C file handle does not close itself, so everything that may raise while it is open stays
  // inside this try, the name check included.
  try {
    // Repeated from AddResource, because this method goes straight to WriteHeader to stream the
    // data.
    if (!AName.empty() && (AName.front() == cPackageSectionMarker || AName.front() == cPackageDebugModuleMarker))
      RaiseError(Format("The resource name \"%s\" begins with a marker byte", Printable(AName)));
    WriteHeader(AName, AExtension, st.st_size);
    std::vector<char> buffer(1 << 20);
    int64_t copied = 0;
    size_t n;
    while (copied < st.st_size && (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      // A file that grew since its size was taken may deliver more than the header announced; the
      // surplus is cut, as it would be read as the start of the next entry.
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), st.st_size - copied));
      Write(buffer.data(), n);
      copied += static_cast<int64_t>(n);
    }
    // Fewer bytes than announced would shift every entry after this one, so the packing stops
    // here.
    if (copied != st.st_size) RaiseError(Format("\"%s\" changed while it was packed", AFileName));
  } catch (...) {
    std::fclose(in);
    throw;
  }
  std::fclose(in);
}

void TResourcePackageWriter::Finish() {
  if (!FFile) RaiseError(Format("The resource package \"%s\" is already finished", FFileName));
  std::string count;
  AppendInteger(count, FCount);
  // Taking the file out of FFile ends the writer whether or not the rest succeeds: a later Finish
  // or added entry raises "already finished". The local pointer also lets the stream go when this
  // method returns or raises.
  std::unique_ptr<TReplacedFileStream> file = std::move(FFile);
  try {
    const int64_t size = file->GetSize();
    // Thrown as EInOutError so that the handler below words it like any other write failure.
    if (file->Seek(0, TSeekOrigin::soBeginning) != 0) throw EInOutError("", errno);
    WriteAllOrRaise(file->Handle(), count.data(), 4, file->FileName());
    // The count overwrote the placeholder: the file is as long as it was.
    file->Seek(size, TSeekOrigin::soBeginning);
    file->Replace(size);
  } catch (const EInOutError& E) {
    RaiseError(Format("Cannot write the resource package \"%s\": %s", FFileName, std::strerror(E.ErrorCode)));
  }
}

// ---------------------------------------------------------------------------------------
// Global data.

namespace {

// Nothing in the data tells whether the transparency follows; a reader has to know it from which
// image it is reading. A change of the flag for one image therefore shifts all that comes after
// it.
void WriteImage(TPackageSectionWriter& w, const TPackageBackgroundImage& image, bool withTransparency) {
  w.WriteString(image.FileName);
  w.WriteString(image.RepeatStyle);
  w.WriteString(image.XPos);
  w.WriteString(image.YPos);
  if (withTransparency) w.WriteInteger(image.Transparency);
}

}  // namespace

// The fields carry no names or tags, so their order and types are the format: a field added,
// dropped or moved here needs the same change in whatever decodes the section. Optional groups
// have a flag in front, and the MIME table has a count.
std::string EncodeGlobalCatalog(const TGlobalCatalogSource& S) {
  TPackageSectionWriter w;
  w.WriteString(S.XAppTitle);
  w.WriteString(S.XAppBrowserCharSet);
  w.WriteInteger(S.XAppType);
  w.WriteString(S.DBName);
  w.WriteBoolean(S.DBSettings);
  // The flag just written says whether the ten database fields follow. Without it they are left
  // out altogether, not written empty.
  if (S.DBSettings) {
    w.WriteString(S.DBDriverID);
    w.WriteString(S.DBUserID);
    // ParseGlobalCatalog refuses a password setting, so a package made from a manifest has this
    // field as the source starts out with it. It is still written, to keep the fields after it in
    // place.
    w.WriteString(S.DBPassword);
    w.WriteString(S.DBConnectionString);
    w.WriteBoolean(S.DBNeedToSetDir);
    w.WriteString(S.DBIdentifierLeftQuote);
    w.WriteString(S.DBIdentifierRightQuote);
    w.WriteString(S.DBParameterLeftQuote);
    w.WriteString(S.DBParameterRightQuote);
    w.WriteString(S.DBCharSet);
  }
  w.WriteString(S.DefaultPageName);
  w.WriteString(S.DefaultiPhonePage);
  w.WriteString(S.DefaultiPadPage);
  w.WriteString(S.DefaultMobilePage);
  w.WriteBoolean(S.UseFormAsDefaultPage);
  w.WriteBoolean(S.UseIPhonePage);
  w.WriteBoolean(S.UseIPadPage);
  w.WriteBoolean(S.UseMobilePage);
  w.WriteBoolean(S.EncryptDataInTransit);
  w.WriteBoolean(S.LogoutIfIdle);
  w.WriteBoolean(S.UseCompression);
  w.WriteBoolean(S.ResourcesPackaged);
  w.WriteString(S.CertificateFile);
  w.WriteString(S.CertificateKeyFile);
  w.WriteInteger(S.IdleTimeBeforeLogout);
  w.WriteInteger(S.HttpPort);
  w.WriteInteger(S.HttpsPort);
  w.WriteString(S.BackgroundColor);
  w.WriteInteger(S.ImageEffectHeight);
  WriteImage(w, S.CustomImage, false);
  WriteImage(w, S.TextureImage, true);
  WriteImage(w, S.GlareImage, true);
  w.WriteInteger(S.WebPageAlignment);
  w.WriteBoolean(S.LogStartupSteps);
  for (int32_t margin : S.PageMargins) w.WriteInteger(margin);
  w.WriteBoolean(S.IE6Support);
  w.WriteInteger(CheckedLength(S.MIMETypes.size(), "The MIME table"));
  for (const auto& [extension, mimeType] : S.MIMETypes) {
    // The type goes before the extension, the reverse of the order in the pair.
    w.WriteString(mimeType);
    w.WriteString(extension);
  }
  w.WriteString(S.PublishedBaseURL);
  w.WriteString(S.DefaultTheme);
  w.WriteStringList(S.HTMLHeaders);
  w.WriteString(S.CompilerVersion);
  w.WriteBoolean(S.RequiresPXD);
  w.WriteBoolean(S.XAppVersionAvailable);
  if (S.XAppVersionAvailable)
    for (int32_t part : S.XAppVersion) w.WriteInteger(part);
  w.WriteBoolean(S.EnableAnimations);
  w.WriteBoolean(S.EnableScreenDimming);
  w.WriteString(S.SharedFrameworkURL);
  return std::move(w.Data());
}

std::string EncodeXAppGUID(std::string_view AGUID) {
  TPackageSectionWriter w;
  w.WriteString(AGUID);
  return std::move(w.Data());
}

// ---------------------------------------------------------------------------------------
// Packing our sources.

namespace {

// Turns the manifest's texts into values and paths, and raises any complaint with the manifest's
// name in front. Its conversions have no defaults: a value that cannot be read stops the packing.
class TManifest {
 public:
  explicit TManifest(std::string fileName) : FFileName(std::move(fileName)) {}

  [[noreturn]] void Fail(std::string_view detail) const {
    RaiseError(Format("Resource manifest \"%s\": %s", FFileName, detail));
  }

  int32_t Integer(std::string_view section, const std::string& key, const std::string& value) const {
    int32_t v;
    if (!TryStrToInt(value, v)) Fail(Format("[%s] %s: \"%s\" is not an integer", section, key, value));
    return v;
  }

  // An empty value is neither true nor false and fails like any other unknown word.
  bool Boolean(std::string_view section, const std::string& key, const std::string& value) const {
    if (value == "1" || SameText(value, "true") || SameText(value, "yes")) return true;
    if (value == "0" || SameText(value, "false") || SameText(value, "no")) return false;
    Fail(Format("[%s] %s: \"%s\" is not 0 or 1", section, key, value));
  }

  // "a,b,c" split at commas, each part trimmed.
  static std::vector<std::string> Split(std::string_view value, char sep = ',') {
    std::vector<std::string> parts;
    size_t start = 0;
    // The comparison includes the end, so that text after the last separator counts even when
    // empty: "a," gives "a" and "", and an empty value gives one empty part. Callers that check
    // the number of parts thus notice a stray comma.
    while (start <= value.size()) {
      size_t end = value.find(sep, start);
      if (end == std::string_view::npos) end = value.size();
      parts.push_back(Trim(value.substr(start, end - start)));
      start = end + 1;
    }
    return parts;
  }

  // A folder or file named by the manifest, relative to the manifest's folder.
  std::string Path(std::string_view relative) const {
    if (!relative.empty() && relative.front() == '/') return std::string(relative);
    // With the manifest at /srv/app/res.ini, "images" becomes /srv/app/images, whatever the
    // process's current folder is.
    return ExtractFilePath(FFileName) + std::string(relative);
  }

  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
};

TPackageBackgroundImage ParseImage(const TManifest& m, const std::string& key, const std::string& value,
                                   bool withTransparency) {
  auto parts = TManifest::Split(value);
  // The number of parts must match exactly, so a file name with a comma in it cannot be given.
  // "bg.png,repeat,0,0" suits an image without transparency; with it a fifth part is required.
  if (parts.size() != (withTransparency ? 5u : 4u))
    m.Fail(Format("[GlobalCatalog] %s: expected file,repeat,x,y%s", key, withTransparency ? ",transparency" : ""));
  TPackageBackgroundImage image;
  image.FileName = parts[0];
  image.RepeatStyle = parts[1];
  image.XPos = parts[2];
  image.YPos = parts[3];
  if (withTransparency) image.Transparency = m.Integer("GlobalCatalog", key, parts[4]);
  return image;
}

int32_t ParseXAppType(const TManifest& m, const std::string& value) {
  // The position in this list is the number stored in the package, so the order must not change:
  // "xtIISPlugin" gives 2. The number itself, 0 to 3, is accepted too.
  static const char* const names[] = {"xtStandAlone", "xtPolvexPlugin", "xtIISPlugin", "xtApachePlugin"};
  for (int32_t i = 0; i < 4; ++i)
    if (SameText(value, names[i])) return i;
  int32_t v = m.Integer("GlobalCatalog", "XAppType", value);
  if (v < 0 || v > 3) m.Fail(Format("[GlobalCatalog] XAppType: %d is not an application type", v));
  return v;
}

// Goes by the keys the manifest has and looks each one up in a table of setters, so a setting that
// is not given keeps the value S came with.
void ParseGlobalCatalog(const TManifest& m, const TIniFileReader& ini, TGlobalCatalogSource& S) {
  using TSetter = std::function<void(const std::string& key, const std::string& value)>;
  // The setter binds to the member of S itself and not to the parameter, so it stays valid after
  // this helper returns. S and m have to outlive the table, which they do as it is local.
  auto text = [](std::string& field) -> TSetter { return [&field](const auto&, const auto& v) { field = v; }; };
  auto integer = [&m](int32_t& field) -> TSetter {
    return [&m, &field](const auto& k, const auto& v) { field = m.Integer("GlobalCatalog", k, v); };
  };
  auto boolean = [&m](bool& field) -> TSetter {
    return [&m, &field](const auto& k, const auto& v) { field = m.Boolean("GlobalCatalog", k, v); };
  };
  // The keys here must be in lower case: the lookup lowers the manifest's key first, so an entry
  // with a capital would never be found.
  std::map<std::string, TSetter, std::less<>> setters = {
      {"xapptitle", text(S.XAppTitle)},
      {"xappbrowsercharset", text(S.XAppBrowserCharSet)},
      {"xapptype", [&](const auto&, const auto& v) { S.XAppType = ParseXAppType(m, v); }},
      {"dbname", text(S.DBName)},
      {"dbsettings", boolean(S.DBSettings)},
      {"dbdriverid", text(S.DBDriverID)},
      {"dbuserid", text(S.DBUserID)},
      {"dbpassword",
       [&](const auto&, const auto&) {
         m.Fail("[GlobalCatalog] DBPassword: a password does not belong in the package; give it in \"system.node\" "
                "(mode 0600)");
       }},
      {"dbconnectionstring", text(S.DBConnectionString)},
      {"dbneedtosetdir", boolean(S.DBNeedToSetDir)},
      {"dbidentifierleftquote", text(S.DBIdentifierLeftQuote)},
      {"dbidentifierrightquote", text(S.DBIdentifierRightQuote)},
      {"dbparameterleftquote", text(S.DBParameterLeftQuote)},
      {"dbparameterrightquote", text(S.DBParameterRightQuote)},
      {"dbcharset", text(S.DBCharSet)},
      {"defaultpagename", text(S.DefaultPageName)},
      {"defaultiphonepage", text(S.DefaultiPhonePage)},
      {"defaultipadpage", text(S.DefaultiPadPage)},
      {"defaultmobilepage", text(S.DefaultMobilePage)},
      {"useformasdefaultpage", boolean(S.UseFormAsDefaultPage)},
      {"useiphonepage", boolean(S.UseIPhonePage)},
      {"useipadpage", boolean(S.UseIPadPage)},
      {"usemobilepage", boolean(S.UseMobilePage)},
      {"encryptdataintransit", boolean(S.EncryptDataInTransit)},
      {"logoutifidle", boolean(S.LogoutIfIdle)},
      {"usecompression", boolean(S.UseCompression)},
      {"resourcespackaged", boolean(S.ResourcesPackaged)},
      {"certificatefile", text(S.CertificateFile)},
      {"certificatekeyfile", text(S.CertificateKeyFile)},
      {"idletimebeforelogout", integer(S.IdleTimeBeforeLogout)},
      {"httpport", integer(S.HttpPort)},
      {"httpsport", integer(S.HttpsPort)},
      {"backgroundcolor", text(S.BackgroundColor)},
      {"imageeffectheight", integer(S.ImageEffectHeight)},
      {"customimage", [&](const auto& k, const auto& v) { S.CustomImage = ParseImage(m, k, v, false); }},
      {"textureimage", [&](const auto& k, const auto& v) { S.TextureImage = ParseImage(m, k, v, true); }},
      {"glareimage", [&](const auto& k, const auto& v) { S.GlareImage = ParseImage(m, k, v, true); }},
      {"webpagealignment", integer(S.WebPageAlignment)},
      {"logstartupsteps", boolean(S.LogStartupSteps)},
      {"pagemargins",
       [&](const auto& k, const auto& v) {
         auto parts = TManifest::Split(v);
         if (parts.size() != 4) m.Fail("[GlobalCatalog] PageMargins: expected left,top,right,bottom");
         // Each number is checked as it is stored, in the order left, top, right, bottom, which is
         // also the order they are encoded in.
         for (size_t i = 0; i < 4; ++i) S.PageMargins[i] = m.Integer("GlobalCatalog", k, parts[i]);
       }},
      {"ie6support", boolean(S.IE6Support)},
      {"publishedbaseurl", text(S.PublishedBaseURL)},
      {"defaulttheme", text(S.DefaultTheme)},
      {"compilerversion", text(S.CompilerVersion)},
      {"requirespxd", boolean(S.RequiresPXD)},
      {"xappversion",
       [&](const auto& k, const auto& v) {
         auto parts = TManifest::Split(v, '.');
         if (parts.size() != 4) m.Fail("[GlobalCatalog] XAppVersion: expected major.minor.release.build");
         for (size_t i = 0; i < 4; ++i) S.XAppVersion[i] = m.Integer("GlobalCatalog", k, parts[i]);
         // Set only here, so EncodeGlobalCatalog writes the four parts only when the manifest
         // gives a version.
         S.XAppVersionAvailable = true;
       }},
      {"enableanimations", boolean(S.EnableAnimations)},
      {"enablescreendimming", boolean(S.EnableScreenDimming)},
      {"sharedframeworkurl", text(S.SharedFrameworkURL)},
  };
  TStringList keys;
  ini.ReadSection("GlobalCatalog", keys);
  for (const auto& key : keys) {
    auto it = setters.find(LowerCase(key.Text));
    // An unknown key stops the packing, so that a misspelt setting is not silently left out.
    if (it == setters.end()) m.Fail(Format("[GlobalCatalog] %s: unknown setting", key.Text));
    // The key is passed on as the manifest spells it, so that messages show it that way.
    it->second(key.Text, ini.ReadString("GlobalCatalog", key.Text));
  }
  TStringList lines;
  ini.ReadSectionValues("MIMETypes", lines);
  for (int i = 0; i < lines.Count(); ++i) {
    std::string extension = lines.Names(i);
    if (extension.empty()) m.Fail(Format("[MIMETypes] \"%s\": expected extension=MIME type", lines[i]));
    // The package holds extensions without the dot, so ".css" and "css" in the manifest come to
    // the same.
    if (extension.front() == '.') extension.erase(0, 1);
    S.MIMETypes.emplace_back(extension, lines.ValueFromIndex(i));
  }
  ini.ReadSectionValues("HTMLHeaders", lines);
  // Only the text after the "=" is kept; the names serve to tell the lines apart in the manifest.
  for (int i = 0; i < lines.Count(); ++i) S.HTMLHeaders.push_back(lines.ValueFromIndex(i));
}

// Every regular file under `folder`, by relative path, in name order.
std::vector<std::pair<std::string, std::string>> CollectFiles(const TManifest& m, const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) m.Fail(Format("\"%s\" is not a folder", folder));
  // An error while walking ends the loop through ec and is reported after it, so a partly read
  // folder never passes for a complete one.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string relative = it->path().lexically_relative(folder).generic_string();
    files.emplace_back(relative, it->path().string());
  }
  if (ec) m.Fail(Format("cannot read the folder \"%s\": %s", folder, ec.message()));
  // The file system lists entries in no fixed order; sorting by relative path makes the same tree
  // give the same order of entries each time.
  std::sort(files.begin(), files.end());
  return files;
}

// The package name of a file: its relative path with "\" between folders.
std::string PackageName(std::string relative) {
  // "css/main.css" becomes "css\main.css".
  std::replace(relative.begin(), relative.end(), '/', '\\');
  return relative;
}

}  // namespace

// Settings are parsed before the writer exists, so a mistake in them is found before any output is
// begun. A failure after that leaves without Finish, and the unfinished file does not take the
// package's place.
void PackResources(const std::string& AManifestFile, const std::string& APackageFile) {
  TManifest m(AManifestFile);
  TIniFileReader ini(AManifestFile);
  if (!ini.Exists()) m.Fail("the file cannot be read");

  TGlobalCatalogSource global;
  ParseGlobalCatalog(m, ini, global);

  TResourcePackageWriter writer(APackageFile);
  writer.AddSection(cSectionGlobalCatalog, EncodeGlobalCatalog(global));

  std::string guid = ini.ReadString("XAPPGUID", "GUID");
  if (!guid.empty()) {
    // 36 characters is a GUID with its hyphens and without braces (8-4-4-4-12). Only the length is
    // checked.
    if (guid.size() != 36) m.Fail(Format("[XAPPGUID] GUID: \"%s\" is not a 36-character identifier", guid));
    writer.AddSection(cSectionXAppGUID, EncodeXAppGUID(guid));
  }

  // Themes: one section "Theme <name>" each, holding the theme's name=value lines.
  TStringList sections;
  ini.ReadSections(sections);
  std::vector<std::pair<std::string, std::string>> themes;
  std::vector<std::pair<std::string, std::string>> packages;
  for (const auto& section : sections) {
    // Each pair keeps the name, for the package, and the full section title, for reading the
    // section: "Theme Blue" gives "Blue", the 6 being the length of "Theme ". They are gathered
    // first because the number of themes is written ahead of them.
    if (StartsText(section.Text, "Theme ")) themes.emplace_back(Trim(section.Text.substr(6)), section.Text);
    if (StartsText(section.Text, "Package "))
      packages.emplace_back(Trim(section.Text.substr(8)), section.Text);
  }
  if (!themes.empty()) {
    TPackageSectionWriter w;
    w.WriteInteger(static_cast<int32_t>(themes.size()));
    TStringList data;
    for (const auto& [name, section] : themes) {
      w.WriteString(name);
      ini.ReadSectionValues(section, data);
      w.WriteStringList(data);
    }
    writer.AddSection(cSectionThemeData, w.Data());
  }
  if (!packages.empty()) {
    TPackageSectionWriter w;
    w.WriteInteger(static_cast<int32_t>(packages.size()));
    TStringList data;
    for (const auto& [id, section] : packages) {
      w.WriteString(id);
      ini.ReadSectionValues(section, data);
      // Here names and values are written as separate strings, so the count is one of pairs; a
      // theme's lines above are written whole.
      w.WriteInteger(data.Count());
      for (int i = 0; i < data.Count(); ++i) {
        w.WriteString(data.Names(i));
        w.WriteString(data.ValueFromIndex(i));
      }
    }
    writer.AddSection(cSectionPackagesConfig, w.Data());
  }
  std::string locales = ini.ReadString("Locales", "Names");
  if (!locales.empty()) {
    std::vector<std::string> names;
    // Split keeps empty parts, so they are dropped here: "en,,de" gives two names.
    for (auto& name : TManifest::Split(locales))
      if (!name.empty()) names.push_back(name);
    TPackageSectionWriter w;
    w.WriteStringList(names);
    writer.AddSection(cSectionLocales, w.Data());
  }

  std::string folder = ini.ReadString("Resources", "Folder");
  if (!folder.empty())
    for (const auto& [relative, path] : CollectFiles(m, m.Path(folder)))
      writer.AddResourceFromFile(PackageName(relative), ExtractFileExt(relative), path);
  folder = ini.ReadString("DebugModules", "Folder");
  if (!folder.empty()) {
    for (const auto& [relative, path] : CollectFiles(m, m.Path(folder))) {
      // A debug module is loaded whole, unlike a resource; as the stream is made anew in each
      // round, only one module is in memory at a time.
      TMemoryStream data;
      data.LoadFromFile(path);
      writer.AddDebugModule(PackageName(relative), ExtractFileExt(relative), data.View());
    }
  }
  // Must stay the last step: until it runs the package has no valid count and is not in place, and
  // no entry can be added after it.
  writer.Finish();
}

}  // namespace quarn
