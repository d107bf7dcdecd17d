/*
 * Speaks the S3 REST interface: each request is signed with an HMAC-SHA1 over its parts, sent, and
 * its HTTP status turned into a TS3CallResult. An operation first gathers its extra headers as one
 * text with a header per line; SetupHTTPRequest then adds date and signature to the THTTPSend and
 * returns the URL, a THTTPSEnd_ call sends it, and SetResult judges the answer. The signature
 * covers those headers, so they must be complete before SetupHTTPRequest runs. Listings go page by
 * page through ListPage and FollowPages, and moves are built from copy and delete.
 */
#include "services/S3.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>

#include "base/StoredFile.h"
#include "base/SystemDigest.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemSerialiser.h"
#include "base/SystemUtilities.h"
#include "base/SystemXML.h"
#include "base/TextForms.h"

namespace quarn {

namespace {

std::unique_ptr<TS3ManagerAbstract> NewS3Manager(const std::string& AccessKey, const std::string& SecretKey) {
  return std::make_unique<TS3Manager>(AccessKey, SecretKey);
}

}  // namespace

// A variable, so that another function with this signature can be put in its place; code that
// creates its manager through it then gets the other kind.
TS3ManagerClass S3ManagerClass = &NewS3Manager;

// Tells whether an ETag has the form of an MD5 digest and can be compared with one. The ETag of a
// multipart upload has a dash and the number of parts after its digits, so it is longer than 32
// and fails here. Surrounding quotes must already be removed.
bool IsPlainMD5ETag(std::string_view AETag) {
  return AETag.size() == 32 &&
         std::all_of(AETag.begin(), AETag.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

TS3ManagerAbstract::TS3ManagerAbstract(std::string AccessKey, std::string SecretKey)
    : FAccessKey(std::move(AccessKey)), FSecretKey(std::move(SecretKey)) {}

// The form for managers without paging of their own: the complete listing is collected and handed
// over as a single page, also when it is empty. The callback's answer is ignored because no page
// follows, and after a failed listing the callback is not called.
TS3CallResult TS3ManagerAbstract::ListBucketPages(const std::string& BucketName, const std::string& PrefixName,
                                                  const std::function<bool(TS3ObjectList& APage)>& APage) {
  TS3ObjectList objects;
  TS3CallResult r = ListBucket(BucketName, objects, nullptr, PrefixName, "", 0);
  if (r.Success) APage(objects);
  return r;
}

namespace {

// The lines of a header text, without their line ends; empty lines dropped.
std::vector<std::string_view> HeaderLines(std::string_view AText) {
  // The views point into AText, so that text must outlive them. "A:1\r\n\nB:2" gives "A:1" and
  // "B:2".
  std::vector<std::string_view> lines;
  while (!AText.empty()) {
    const size_t lf = AText.find('\n');
    std::string_view line = AText.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    // The last line has no line feed. Without this exit, npos + 1 would wrap to 0, nothing would
    // be removed and the loop would not end.
    if (lf == std::string_view::npos) break;
    AText.remove_prefix(lf + 1);
  }
  return lines;
}

// AFirst, then (after a line feed) ARest when it is not empty.
std::string JoinHeaders(std::string AFirst, std::string_view ARest) {
  if (!ARest.empty()) {
    AFirst += '\n';
    AFirst += ARest;
  }
  return AFirst;
}

// The digest of 32 hexadecimal digits (IsPlainMD5ETag) as bytes.
bool HexToDigest(std::string_view AHex, TMD5Digest& ADigest) {
  // Wrong length or a character that is no hexadecimal digit gives false. ADigest may then hold
  // the bytes decoded so far, so it counts only after true. The digits "1f" become 1 * 16 + 15 =
  // 31.
  if (AHex.size() != ADigest.size() * 2) return false;
  for (size_t i = 0; i < ADigest.size(); ++i) {
    const int high = HexDigitValue(AHex[2 * i]);
    const int low = HexDigitValue(AHex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    ADigest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// The value of the answer's "ETag" header line, without blanks and quotes; empty without one.
std::string AnswerETag(const TStringList& AHeaders) {
  // The first matching line decides, and 5 is the length of "ETag:". The size check keeps a single
  // quote from being taken for both the opening and the closing one. A weak tag such as W/"abc"
  // does not begin with a quote, so it stays as it is and is no plain MD5 digest.
  for (int i = 0; i < AHeaders.Count(); ++i) {
    const std::string& line = AHeaders[i];
    if (!StartsText(line, "ETag:")) continue;
    std::string value = Trim(std::string_view(line).substr(5));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// Runs one operation under its context line "_S3.TS3Manager.<name>(args)".
template <class Fn>
TS3CallResult Tracked(std::string_view AName, std::initializer_list<TContextArg> Args, Fn&& AFn) {
  // AFn has run by the time this returns, which is why the operations' lambdas may capture their
  // arguments by reference.
  return WithContext(std::string("_S3.TS3Manager.").append(AName), Args, std::forward<Fn>(AFn));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Signing.

std::string TS3Manager::StringToSign(std::string_view Verb, std::string_view ContentType, std::string_view DateString,
                                     std::string_view Resource, std::string_view CustomHTTPHeaders) {
  // The store builds the same text from the request it receives, so order and line feeds are
  // fixed: verb, Content-MD5, content type, date, the x-amz- lines, the resource. A missing value
  // still takes its empty line: a GET of /b/k without extra headers gives "GET\n\n\n<date>\n/b/k".
  std::string contentMD5;
  // 12 is the length of "Content-MD5:". The value is signed without its name; with several such
  // lines the last one counts.
  for (std::string_view line : HeaderLines(CustomHTTPHeaders))
    if (StartsText(line, "Content-MD5:")) contentMD5 = Trim(line.substr(12));
  std::string s;
  s.append(Verb).append("\n").append(contentMD5).append("\n").append(ContentType).append("\n").append(DateString);
  // These lines go in exactly as given, in the order given. A caller passing several must
  // therefore write them the way the signature scheme expects: lower-case names, no blank after
  // the colon, sorted by name.
  for (std::string_view line : HeaderLines(CustomHTTPHeaders))
    if (StartsText(line, "x-amz-")) s.append("\n").append(line);
  s.append("\n").append(Resource);
  return s;
}

std::string TS3Manager::GetRESTAuthenticationHeader(std::string_view Verb, std::string_view ContentType,
                                                    std::string_view DateString, std::string_view Resource,
                                                    std::string_view CustomHTTPHeaders) const {
  // The arguments must be the very values that are sent, since the store computes the code again
  // and refuses the request when the two differ. The secret key serves only as the HMAC key; the
  // header carries the access key and the 20 bytes of the code as 28 Base64 characters.
  const TSHA1Digest mac =
      HMACSHA1(FSecretKey, StringToSign(Verb, ContentType, DateString, Resource, CustomHTTPHeaders));
  return "Authorization: AWS " + FAccessKey + ":" + Base64Encode(std::span<const uint8_t>(mac.data(), mac.size()));
}

std::string TS3Manager::ResourceOf(std::string_view BucketName, std::string_view KeyName) {
  // One text serves both the signature and the URL, so their encoding cannot differ. An empty key
  // leaves "/bucket/", the address of the bucket itself, on which creating, deleting and listing a
  // bucket rely.
  return "/" + EncodeURL(BucketName) + "/" + EncodeURL(KeyName);
}

// Day and month names come from the tables, so the locale does not change them. Time 0 gives "Thu,
// 1 Jan 1970 00:00:00 +0000".
std::string TS3Manager::RFC822Time(std::time_t AUTC) {
  static constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&AUTC, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string TS3Manager::NowRFC822Time() {
  return RFC822Time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

// ---------------------------------------------------------------------------------------
// Requests.

std::string TS3Manager::SetupHTTPRequest(const std::string& BucketName, const std::string& KeyName, THTTPSend& Http,
                                         std::string_view Verb, std::string_view CustomHTTPHeaders, bool HasBody,
                                         std::string_view AQuery, std::string_view ASubResource) const {
  // Adds to Http.Headers, so each request needs a THTTPSend of its own. The content type has to be
  // settled before the signature is made, because it is signed too.
  Http.Timeout = Timeout;
  // Drops this type so that a request without a body is signed with an empty content type.
  if (SameText(Http.MimeType, "text/html")) Http.MimeType.clear();
  // A sub-resource such as "?acl" is part of what is signed. Listing parameters such as prefix or
  // marker are not, so AQuery is appended to the URL only, at the end.
  const std::string resource = ResourceOf(BucketName, KeyName) + std::string(ASubResource);
  if (HasBody && SameText(Verb, "PUT")) Http.MimeType = "binary/octet-stream";
  // Taken once for both the Date header and the signature; two readings of the clock could fall
  // into different seconds and the signature would not match.
  const std::string date = NowRFC822Time();
  Http.Headers.Add("Date: " + date);
  for (std::string_view line : HeaderLines(CustomHTTPHeaders)) Http.Headers.Add(std::string(line));
  Http.Headers.Add(GetRESTAuthenticationHeader(Verb, Http.MimeType, date, resource, CustomHTTPHeaders));
  // The resource begins with a slash, so ServiceURL has to end without one.
  return ServiceURL + resource + std::string(AQuery);
}

TS3CallResult TS3Manager::SetResult(THTTPSend& Http) {
  // Only 200 to 299 is a success, so a redirect status left in ResultCode counts as a failure. The
  // answer's body is added to the message because the store explains its refusals there.
  TS3CallResult r;
  if (Http.ResultCode >= 200 && Http.ResultCode < 300) {
    r.Success = true;
    return r;
  }
  r.ErrorCode = Http.ResultCode;
  r.ErrorMessage = Http.ResultString + "\r\n" + THTTPSEnd_DocumentAsString(Http);
  return r;
}

void TS3Manager::ListAllBuckets(std::vector<std::string>& /*Buckets*/) {}

TS3CallResult TS3Manager::CreateBucket(const std::string& BucketName) {
  return Tracked("CreateBucket", {{"BucketName", BucketName}}, [&] {
    THTTPSend http;
    // The empty key addresses the bucket. Without a body no content type is set, so the signed one
    // stays empty.
    const std::string url = SetupHTTPRequest(BucketName, "", http, "PUT", "", false);
    TMemoryStream reply;
    THTTPSEnd_Put(http, url, reply);
    return SetResult(http);
  });
}

// With an empty key the request path is "/bucket/", and a DELETE on it removes the bucket. S3
// refuses that while the bucket still holds objects.
TS3CallResult TS3Manager::DeleteBucket(const std::string& BucketName) { return DeleteObject(BucketName, ""); }

// Requests one page and appends what it holds to Objects and, when given, Folders. The delimiter
// is sent only when folders are wanted: the store then groups keys that have a further slash after
// the prefix into CommonPrefixes instead of listing them one by one.
TS3CallResult TS3Manager::ListPage(const std::string& BucketName, TS3ObjectList& Objects, TS3FolderList* Folders,
                                   const std::string& PrefixName, const std::string& Marker, int32_t MaxKeys,
                                   bool& ATruncated, std::string& ANextMarker) {
  ATruncated = false;
  ANextMarker.clear();
  // Values are encoded strictly, so that no "&", "=" or "+" of a key changes the query.
  std::string query;
  if (!PrefixName.empty()) query += "&prefix=" + EncodeURLStrict(PrefixName);
  if (Folders) query += "&delimiter=/";
  if (MaxKeys != 0) query += "&max-keys=" + std::to_string(MaxKeys);
  if (!Marker.empty()) query += "&marker=" + EncodeURLStrict(Marker);
  // Each part above begins with "&"; the first of them becomes the "?". So "&prefix=a&max-keys=10"
  // turns into "?prefix=a&max-keys=10", and with no part at all the query stays empty.
  if (!query.empty()) query[0] = '?';
  THTTPSend http;
  const std::string url = SetupHTTPRequest(BucketName, "", http, "GET", "", false, query);
  TMemoryStream reply;
  THTTPSEnd_Get(http, url, reply);
  TS3CallResult r = SetResult(http);
  if (!r.Success) return r;
  TXMLDocument doc;
  doc.SetValue(reply.View());
  // A success status with some other document must not pass for an empty listing, so it is turned
  // into a failure.
  if (doc.ShortName() != "ListBucketResult") {
    r.Success = false;
    r.ErrorMessage = "Unexpected listing answer <" + doc.ShortName() + ">";
    return r;
  }
  std::string lastKey;
  for (int i = 0; i < doc.ChildCount(); ++i) {
    const TXMLElement* e = doc.ChildByIndex(i);
    const std::string name = e->ShortName();
    if (name == "Contents") {
      TS3ObjectInfo info;
      info.Key = e->ChildData("Key");
      long long size = 0;
      // A size that cannot be read leaves the field at its default and does not fail the listing.
      if (TryStrToInt64(e->ChildData("Size"), size)) info.Size = size;
      TryXMLToDateTime(e->ChildData("LastModified"), info.Date);
      info.ETag = e->ChildData("ETag");
      if (info.ETag.size() >= 2 && info.ETag.front() == '"' && info.ETag.back() == '"')
        info.ETag = info.ETag.substr(1, info.ETag.size() - 2);
      // Copied before info is moved into the list, after which its key could no longer be relied
      // on.
      lastKey = info.Key;
      Objects.push_back(std::move(info));
    } else if (name == "CommonPrefixes") {
      const std::string prefix = e->ChildData("Prefix");
      if (Folders) Folders->push_back({prefix});
      // A prefix counts for the next marker only when it sorts after what was seen so far. After
      // the last key "m.txt", the prefix "b/" changes nothing and "z/" becomes the marker; going
      // on from a smaller one would list entries again.
      if (prefix > lastKey) lastKey = prefix;
    } else if (name == "IsTruncated") {
      ATruncated = SameText(e->ElementData, "true");
    } else if (name == "NextMarker") {
      ANextMarker = e->ElementData;
    }
  }
  // S3 sends NextMarker only for requests with a delimiter, so otherwise the last entry seen
  // serves as the marker. It is filled on the final page too; whether to go on is told by
  // ATruncated.
  if (ANextMarker.empty()) ANextMarker = lastKey;
  return r;
}

// The loop behind both listings. MaxKeys 0 means no limit. When APage returns false the listing
// ends early, and the result is still the success of the page just read.
TS3CallResult TS3Manager::FollowPages(const std::string& BucketName, TS3FolderList* Folders,
                                      const std::string& PrefixName, int32_t MaxKeys,
                                      const std::function<bool(TS3ObjectList& APage)>& APage) {
  // Truncated answers are followed from the last key of each page, as long as the marker
  // moves on (so a faulty peer cannot keep the loop going).
  std::string marker;
  size_t listed = 0;
  for (;;) {
    bool truncated = false;
    std::string next;
    TS3ObjectList page;
    TS3CallResult r = ListPage(BucketName, page, Folders, PrefixName, marker, MaxKeys, truncated, next);
    if (!r.Success) return r;
    // MaxKeys limits the whole listing, while a store may answer with smaller pages. With 1500
    // wanted and pages of 1000, the first gives 1000 and goes on; the second reaches 2000, is
    // full, and is cut to 1500 - 1000 = 500.
    const bool full = MaxKeys > 0 && listed + page.size() >= static_cast<size_t>(MaxKeys);
    // Decided before the page is handed over, as is the count below, because the callback may
    // change or empty the page.
    const bool more = truncated && !full && !next.empty() && next > marker && !page.empty();
    if (full) page.resize(static_cast<size_t>(MaxKeys) - listed);
    listed += page.size();
    // The callback comes first in the condition, so the last page reaches it as well, and an empty
    // bucket gives one call with an empty page. Pages already handed over are not taken back when
    // a later request fails.
    if (!APage(page) || !more) return r;
    marker = std::move(next);
  }
}

TS3CallResult TS3Manager::ListBucket(const std::string& BucketName, TS3ObjectList& Objects, TS3FolderList* Folders,
                                     const std::string& PrefixName, const std::string& StartingFrom, int32_t MaxKeys) {
  return Tracked("ListBucket",
                 {{"BucketName", BucketName}, {"PrefixName", PrefixName}, {"StartingFrom", StartingFrom},
                  {"MaxKeys", MaxKeys}},
                 [&] {
                   // Objects is appended to, not cleared. After a failure it may hold the objects
                   // of the pages that came before.
                   return FollowPages(BucketName, Folders, PrefixName, MaxKeys, [&](TS3ObjectList& APage) {
                     Objects.insert(Objects.end(), std::make_move_iterator(APage.begin()),
                                    std::make_move_iterator(APage.end()));
                     return true;
                   });
                 });
}

// Keeps one page in memory at a time, which suits large buckets. Without folders no delimiter is
// sent, so keys below further slashes are listed too.
TS3CallResult TS3Manager::ListBucketPages(const std::string& BucketName, const std::string& PrefixName,
                                          const std::function<bool(TS3ObjectList& APage)>& APage) {
  return Tracked("ListBucketPages", {{"BucketName", BucketName}, {"PrefixName", PrefixName}},
                 [&] { return FollowPages(BucketName, nullptr, PrefixName, 0, APage); });
}

TS3CallResult TS3Manager::PutObject(const std::string& BucketName, const std::string& KeyName, TStream& AStream,
                                    const std::string& ACLOption, const std::string& CustomHTTPHeaders,
                                    const std::string& Checksum) {
  return Tracked("PutObject",
                 {{"BucketName", BucketName}, {"KeyName", KeyName}, {"ACLOption", ACLOption}, {"Checksum", Checksum}},
                 [&] {
                   std::string headers = CustomHTTPHeaders;
                   if (!ACLOption.empty()) headers = JoinHeaders("x-amz-acl:" + ACLOption, headers);
                   // The caller gives the checksum in hexadecimal, while Content-MD5 carries the
                   // 16 bytes in Base64. A text that is not 32 hexadecimal digits ends the call
                   // here, before anything is sent.
                   if (!Checksum.empty()) {
                     TMD5Digest digest{};
                     if (!HexToDigest(Checksum, digest)) {
                       TS3CallResult refused;
                       refused.ErrorMessage = "Checksum check error: the checksum is no MD5 digest";
                       return refused;
                     }
                     headers = JoinHeaders(
                         "Content-MD5: " + Base64Encode(std::span<const uint8_t>(digest.data(), digest.size())), headers);
                   }
                   THTTPSend http;
                   const std::string url = SetupHTTPRequest(BucketName, KeyName, http, "PUT", headers, true);
                   TMemoryStream reply;
                   // Sending starts at the beginning wherever the caller left the stream, so a
                   // part of a stream cannot be sent by positioning it first.
                   AStream.SetPosition(0);
                   THTTPSEnd_Put(http, url, AStream, reply);
                   TS3CallResult r = SetResult(http);
                   if (!r.Success) {
                     Logger().Warn(LogSafeText(r.ErrorMessage, 1024), "TS3Manager.PutObject");
                     return r;
                   }
                   r.ETag = AnswerETag(http.Headers);
                   // A store that checked the Content-MD5 answers the digest; one whose ETag is
                   // another digest kept other bytes than were sent.
                   if (!Checksum.empty() && IsPlainMD5ETag(r.ETag) && !SameText(r.ETag, Checksum)) {
                     // The store has already accepted the object when this is found, and nothing
                     // is deleted here: the call reports a failure although an object now lies
                     // under the key. An ETag of another form cannot be compared and leaves the
                     // success as it is.
                     r.Success = false;
                     r.ErrorMessage = "Checksum check error: the answer's ETag " + r.ETag + " is not the MD5 digest " +
                                      LowerCase(Checksum) + " of the body sent";
                   }
                   return r;
                 });
}

TS3CallResult TS3Manager::PutObject(const std::string& BucketName, const std::string& KeyName,
                                    const std::string& FileName, const std::string& ACLOption,
                                    const std::string& Checksum) {
  TFileStream file(FileName, fmOpenRead);
  return PutObject(BucketName, KeyName, file, ACLOption, "", Checksum);
}

TS3CallResult TS3Manager::GetObject(const std::string& BucketName, const std::string& KeyName, TStream& AStream,
                                    const std::string& CustomHTTPHeaders, TStringList* MetaData) {
  return Tracked("GetObject", {{"BucketName", BucketName}, {"KeyName", KeyName}}, [&] {
    THTTPSend http;
    const std::string url = SetupHTTPRequest(BucketName, KeyName, http, "GET", CustomHTTPHeaders, false);
    Logger().Debug("Resource : " + LogSafeText(url, 1024), "TS3Manager.GetObject");
    THTTPSEnd_Get(http, url, AStream);
    // Appended before the status is judged, so the headers of an error answer arrive here too.
    // What AStream holds counts only when the result is a success.
    if (MetaData) MetaData->AddStrings(http.Headers);
    return SetResult(http);
  });
}

TS3CallResult TS3Manager::GetObject(const std::string& BucketName, const std::string& KeyName,
                                    const std::string& FileName, const std::string& CustomHTTPHeaders,
                                    TStringList* MetaData) {
  // Received beside the file, which it replaces whole only once the object came entire and
  // flushed: a broken transfer or an error answer leaves the file as it was.
  TReplacedFileStream file(FileName, 0644);
  const TS3CallResult r = GetObject(BucketName, KeyName, file, CustomHTTPHeaders, MetaData);
  if (r.Success) file.Replace();
  return r;
}

TS3CallResult TS3Manager::CopyObject(const std::string& SourceBucket, const std::string& SourceKey,
                                     const std::string& DestBucket, const std::string& DestKey,
                                     const std::string& CustomHTTPHeaders) {
  return Tracked("CopyObject",
                 {{"SourceBucket", SourceBucket}, {"SourceKey", SourceKey}, {"DestBucket", DestBucket},
                  {"DestKey", DestKey}},
                 [&] {
                   // The store copies on its own side, so the object's bytes do not pass through
                   // here; the request has no body and names its source in this header. As an
                   // x-amz- line it is signed, so it has to be in the text before
                   // SetupHTTPRequest.
                   const std::string headers = JoinHeaders(
                       "x-amz-copy-source:/" + SourceBucket + "/" + EncodeURL(SourceKey), CustomHTTPHeaders);
                   THTTPSend http;
                   const std::string url = SetupHTTPRequest(DestBucket, DestKey, http, "PUT", headers, false);
                   TMemoryStream reply;
                   THTTPSEnd_Put(http, url, reply);
                   return SetResult(http);
                 });
}

TS3CallResult TS3Manager::MoveObject(const std::string& SourceBucket, const std::string& SourceKey,
                                     const std::string& DestBucket, const std::string& DestKey,
                                     const std::string& CustomHTTPHeaders) {
  // Without this exit an object moved onto itself would be copied in place and then deleted. No
  // request is sent, and the result is a default TS3CallResult.
  if (SourceBucket + SourceKey == DestBucket + DestKey) return {};
  TS3CallResult r = CopyObject(SourceBucket, SourceKey, DestBucket, DestKey, CustomHTTPHeaders);
  if (!r.Success) return r;
  // The source is deleted only after the copy succeeded. If the delete fails, the object exists in
  // both places and the caller gets the delete's error.
  return DeleteObject(SourceBucket, SourceKey);
}

TS3CallResult TS3Manager::MoveFolder(const std::string& SourceBucket, const std::string& SourceKeyPrefix,
                                     const std::string& DestBucket, const std::string& DestKeyPrefix,
                                     const std::string& /*CustomHTTPHeaders*/) {
  return Tracked("MoveFolder",
                 {{"SourceBucket", SourceBucket}, {"SourceKeyPrefix", SourceKeyPrefix}, {"DestBucket", DestBucket},
                  {"DestKeyPrefix", DestKeyPrefix}},
                 [&] {
                   if (SourceBucket + SourceKeyPrefix == DestBucket + DestKeyPrefix) return TS3CallResult{};
                   TS3ObjectList objects;
                   // The whole listing is taken before the first move, so objects that land under
                   // the source prefix again are not met twice. Moving "a/" to "a/b/" turns "a/x"
                   // into "a/b/x", which also begins with "a/".
                   TS3CallResult r = ListBucket(SourceBucket, objects, nullptr, SourceKeyPrefix, "", 0);
                   if (!r.Success) return r;
                   for (const TS3ObjectInfo& o : objects) {
                     std::string dest = o.Key;
                     // Listed keys begin with the prefix, so it is found at 0 and only that
                     // occurrence is replaced: from "old/" to "new/", the key "old/x/old/y"
                     // becomes "new/x/old/y". An empty source prefix is also found at 0, which
                     // puts the destination prefix in front.
                     const size_t at = dest.find(SourceKeyPrefix);
                     if (at != std::string::npos) dest.replace(at, SourceKeyPrefix.size(), DestKeyPrefix);
                     // The folder does not move as one: the first failure ends the loop, with the
                     // earlier objects already at the destination and the rest still at the
                     // source.
                     r = MoveObject(SourceBucket, o.Key, DestBucket, dest, "");
                     if (!r.Success) return r;
                   }
                   return r;
                 });
}

// S3 also answers with success when the key did not exist, so a success does not prove that there
// was an object. An empty key addresses the bucket itself, as DeleteBucket uses it.
TS3CallResult TS3Manager::DeleteObject(const std::string& BucketName, const std::string& KeyName) {
  return Tracked("DeleteObject", {{"BucketName", BucketName}, {"KeyName", KeyName}}, [&] {
    THTTPSend http;
    const std::string url = SetupHTTPRequest(BucketName, KeyName, http, "DELETE", "", false);
    THTTPSEnd_Delete(http, url);
    return SetResult(http);
  });
}

TS3CallResult TS3Manager::PutObjectACL(const std::string& BucketName, const std::string& KeyName,
                                       const std::string& ACLOption, const std::string& CustomHTTPHeaders) {
  return Tracked("PutObjectACL",
                 {{"BucketName", BucketName}, {"KeyName", KeyName}, {"ACLOption", ACLOption}}, [&] {
                   // The request has no body, which the zero length states. Without an ACLOption
                   // the custom headers go out alone, so they have to carry the access settings.
                   const std::string headers =
                       ACLOption.empty() ? CustomHTTPHeaders
                                         : JoinHeaders("Content-Length: 0\nx-amz-acl:" + ACLOption, CustomHTTPHeaders);
                   THTTPSend http;
                   // "?acl" is passed as the sub-resource so that it is signed. Passed as the
                   // query it would reach the URL but not the signature, and the store would
                   // refuse the request.
                   const std::string url =
                       SetupHTTPRequest(BucketName, KeyName, http, "PUT", headers, false, "", "?acl");
                   TMemoryStream reply;
                   THTTPSEnd_Put(http, url, reply);
                   TS3CallResult r = SetResult(http);
                   if (!r.Success) Logger().Warn(LogSafeText(r.ErrorMessage, 1024), "TS3Manager.PutObjectACL");
                   return r;
                 });
}

}  // namespace quarn
