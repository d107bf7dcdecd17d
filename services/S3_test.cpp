/*
 * Checks the S3 client at two levels. The first tests need no store: they compare strings to sign,
 * the authorization header and dates with fixed text, and use a closed loopback port to see how a
 * call without an answer ends. The S3ManagerPeer tests then send real requests to a peer that
 * checks signatures, moving text through up.bin and down.bin and reading the outcome from each
 * call's TS3CallResult. They share that peer, so each test keeps its keys under a prefix made from
 * its own name.
 */
#include "services/S3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/SystemDigest.h"
#include "base/SystemExceptions.h"
#include "tests/support/RealPart.h"
#include "tests/support/S3Peer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

using test_support::cS3PeerAccessKey;
using test_support::cS3PeerBucket;
using test_support::cS3PeerSecretKey;

TEST(S3Signing, StringToSignTable) {
  // Headers holds extra header lines parted by LF or CR LF; the expected text has LF in both
  // cases. In the third row Content-Length is dropped and x-amz-acl kept, directly before the
  // resource.
  struct TCase {
    const char* Verb;
    const char* ContentType;
    const char* Key;
    const char* Headers;
    const char* Expected;
  } cases[] = {
      // a space in the key is percent-encoded in the resource; empty MD5 and type lines
      {"GET", "", "a b.zip", "", "GET\n\n\nDATE\n/bkt/a%20b.zip"},
      // "_" is sent and signed as %5F
      {"GET", "", "a_b", "", "GET\n\n\nDATE\n/bkt/a%5Fb"},
      // x-amz- lines are signed as written, in order; other lines are not
      {"PUT", "", "k", "Content-Length: 0\nx-amz-acl:public-read", "PUT\n\n\nDATE\nx-amz-acl:public-read\n/bkt/k"},
      {"PUT", "binary/octet-stream", "k", "X-Amz-Meta-A:1\r\nx-amz-acl:private",
       "PUT\n\nbinary/octet-stream\nDATE\nX-Amz-Meta-A:1\nx-amz-acl:private\n/bkt/k"},
      // the bucket resource ends with "/"
      {"GET", "", "", "", "GET\n\n\nDATE\n/bkt/"},
      // a Content-MD5 line is signed in its own place, any case, without its blanks
      {"PUT", "binary/octet-stream", "k", "content-md5:  kAFQmDzST7DWlj99KOF/cg== \nx-amz-acl:private",
       "PUT\nkAFQmDzST7DWlj99KOF/cg==\nbinary/octet-stream\nDATE\nx-amz-acl:private\n/bkt/k"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    // The key goes through ResourceOf first, so the signed resource is the encoded one: bucket bkt
    // and key "a b.zip" give /bkt/a%20b.zip. The date is signed as passed, which lets the word
    // DATE stand in the expected text.
    EXPECT_EQ(TS3Manager::StringToSign(c.Verb, c.ContentType, "DATE", TS3Manager::ResourceOf("bkt", c.Key), c.Headers),
              c.Expected);
  }
  TS3Manager m("AKID", "secret");
  // The secret is the HMAC key and the string to sign is its message. The header carries the
  // access key in clear and the 20 digest bytes as 28 Base64 characters.
  const TSHA1Digest mac = HMACSHA1("secret", "GET\n\n\nDATE\n/bkt/k");
  EXPECT_EQ(m.GetRESTAuthenticationHeader("GET", "", "DATE", "/bkt/k", ""),
            "Authorization: AWS AKID:" + Base64Encode(std::span<const uint8_t>(mac.data(), mac.size())));
}

TEST(S3Signing, DateHasEnglishNamesAndZeroOffset) {
  // The day of the month has no leading zero: second 0 gives "1 Jan", not "01 Jan".
  EXPECT_EQ(TS3Manager::RFC822Time(0), "Thu, 1 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(TS3Manager::RFC822Time(1796992496), "Fri, 11 Dec 2026 12:34:56 +0000");
  // Thirty days added to a December time must carry into the next year: the sum is 1799724465,
  // which is day 20830 after 1 January 1970 plus 12465 seconds, or 03:27:45.
  EXPECT_EQ(TS3Manager::RFC822Time(1797132465 + 86400 * 30), "Tue, 12 Jan 2027 03:27:45 +0000");
}

TEST(S3Manager, MoveOntoItselfFailsWithoutARequest) {
  TS3Manager m("a", "b");
  // Nothing listens on this port, and a call that gets no answer throws, as the next test shows. A
  // returned result with code 0 therefore means that the move was refused before sending.
  m.ServiceURL = "http://127.0.0.1:" + std::to_string(test_support::ClosedLoopbackPort());
  const TS3CallResult r = m.MoveObject("bkt", "k", "bkt", "k", "");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ErrorCode, 0);
}

TEST(S3Manager, NoAnswerRaisesErrorCalling) {
  TS3Manager m("a", "b");
  m.ServiceURL = "http://127.0.0.1:" + std::to_string(test_support::ClosedLoopbackPort());
  TS3ObjectList objects;
  // Without any HTTP answer there is no status to return, so the failure comes as an exception
  // rather than as a TS3CallResult. Its text starts with the full URL, including the bucket path.
  const std::string msg = test_support::ThrownMessage([&] { m.ListBucket("bkt", objects, nullptr, "", "", 0); });
  EXPECT_TRUE(msg.starts_with("Error calling " + m.ServiceURL + "/bkt/")) << msg;
}

class S3ManagerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    FPeer = test_support::SharedS3Peer(why);
    // This check must stay ahead of the Endpoint call below, which dereferences FPeer; the reason
    // for a missing peer goes into the message.
    QUARN_REQUIRE_REAL_PART(FPeer) << why;
    FClient = std::make_unique<TS3Manager>(cS3PeerAccessKey, cS3PeerSecretKey);
    FClient->ServiceURL = FPeer->Endpoint();
    // The test's name keeps its keys apart from those of other tests on the same peer. Tests that
    // list the whole prefix rely on this, such as the one that expects it to be empty.
    FPrefix = std::string("client-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }
  // Writes the text to up.bin and uploads that file. Each call overwrites the same file; its path
  // is returned so that a test can change the content and put it again. The check is an EXPECT
  // because the ASSERT macros work only in functions that return void.
  std::string PutText(const std::string& AKey, const std::string& AText) {
    const std::string file = FDir / "up.bin";
    test_support::WriteFile(file, AText);
    const TS3CallResult r = FClient->PutObject(cS3PeerBucket, AKey, file, "", "");
    EXPECT_TRUE(r.Success) << r.ErrorMessage;
    return file;
  }
  // Returns what down.bin holds after the call, whether or not the download succeeded. After a
  // failure that is the content of an earlier download, so callers must look at AResult as well.
  std::string GetText(const std::string& AKey, TS3CallResult& AResult) {
    const std::string file = FDir / "down.bin";
    AResult = FClient->GetObject(cS3PeerBucket, AKey, file, "", nullptr);
    return test_support::ReadFile(file);
  }
  // Returns the keys in the order the listing gives them, which the tests compare as it stands. A
  // maximum of 0 sets no limit of zero: lists of three keys come back whole.
  std::vector<std::string> Keys(const std::string& APrefix, TS3FolderList* AFolders = nullptr) {
    TS3ObjectList objects;
    const TS3CallResult r = FClient->ListBucket(cS3PeerBucket, objects, AFolders, APrefix, "", 0);
    EXPECT_TRUE(r.Success) << r.ErrorMessage;
    std::vector<std::string> keys;
    for (const auto& o : objects) keys.push_back(o.Key);
    return keys;
  }

  test_support::TS3Peer* FPeer = nullptr;
  std::unique_ptr<TS3Manager> FClient;
  std::string FPrefix;
  // GoogleTest builds a new fixture object for each test, so every test starts with a directory of
  // its own.
  test_support::TempDir FDir{"quarn-s3client-"};
};

TEST_F(S3ManagerPeer, PutGetCopyMoveDeleteRoundTrip) {
  // Keys with characters that the encoders treat differently.
  for (const std::string name : {"plain.txt", "with space_and_underscore.zip", "plus+amp&eq=.bin"}) {
    SCOPED_TRACE(name);
    const std::string key = FPrefix + name;
    PutText(key, "payload of " + name);
    TS3CallResult r;
    EXPECT_EQ(GetText(key, r), "payload of " + name);
    EXPECT_TRUE(r.Success) << r.ErrorMessage;
    // the prefix (with its "&", "+" and "=") selects exactly this key
    EXPECT_EQ(Keys(key), std::vector<std::string>{key});

    r = FClient->CopyObject(cS3PeerBucket, key, cS3PeerBucket, key + ".copy", "");
    EXPECT_TRUE(r.Success) << r.ErrorMessage;
    r = FClient->MoveObject(cS3PeerBucket, key + ".copy", cS3PeerBucket, key + ".moved", "");
    EXPECT_TRUE(r.Success) << r.ErrorMessage;
    // One listing proves both calls: the copy left its source in place, and the move took the
    // .copy key away and created .moved.
    EXPECT_EQ(Keys(key), (std::vector<std::string>{key, key + ".moved"}));
    EXPECT_EQ(GetText(key + ".moved", r), "payload of " + name);

    EXPECT_TRUE(FClient->DeleteObject(cS3PeerBucket, key + ".moved").Success);
    EXPECT_TRUE(FClient->DeleteObject(cS3PeerBucket, key).Success);
    EXPECT_TRUE(Keys(key).empty());
  }
}

// A put with the body's digest sends it as Content-MD5 (signed): the store keeps the body and
// answers the digest for its ETag, or refuses a body of another digest and keeps what it had.
// A checksum that is no digest is refused before anything is sent.
TEST_F(S3ManagerPeer, ChecksumIsSentAsContentMD5AndAnsweredAsTheETag) {
  const std::string key = FPrefix + "sum";
  const std::string file = PutText(key, "abc");
  // The digest is given in upper case here and in lower case further down; both are accepted,
  // while the ETag comes back in lower case.
  TS3CallResult r = FClient->PutObject(cS3PeerBucket, key, file, "", MD5HexUpper("abc"));
  EXPECT_TRUE(r.Success) << r.ErrorMessage;
  EXPECT_EQ(r.ETag, MD5HexLower("abc"));
  // Overwrites the file that PutText uploaded, so the next put sends "abd" with the digest of
  // "abc" and the store must refuse it.
  test_support::WriteFile(file, "abd");
  r = FClient->PutObject(cS3PeerBucket, key, file, "", MD5HexLower("abc"));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ErrorCode, 400);
  EXPECT_NE(r.ErrorMessage.find("BadDigest"), std::string::npos) << r.ErrorMessage;
  EXPECT_EQ(GetText(key, r), "abc");
  // The first value is too short; the second has the right 32 characters but ends in a "g", which
  // is no hex digit.
  for (const std::string& checksum : {std::string("abc"), std::string(31, '0') + "g"}) {
    r = FClient->PutObject(cS3PeerBucket, key, file, "", checksum);
    EXPECT_FALSE(r.Success);
    // Code 0 marks a refusal by the client itself, in contrast to the 400 that the store answered
    // above.
    EXPECT_EQ(r.ErrorCode, 0);
    EXPECT_EQ(r.ErrorMessage, "Checksum check error: the checksum is no MD5 digest");
  }
  EXPECT_EQ(GetText(key, r), "abc");
}

TEST_F(S3ManagerPeer, FailedAnswerGivesStatusAndBody) {
  TS3CallResult r;
  GetText(FPrefix + "missing", r);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ErrorCode, 404);
  EXPECT_NE(r.ErrorMessage.find("\r\n"), std::string::npos);
  EXPECT_NE(r.ErrorMessage.find("NoSuchKey"), std::string::npos) << r.ErrorMessage;

  // A wrong secret is refused by the signature check, and that call's own result says so
  // while the next call of the right client succeeds.
  TS3Manager wrong(cS3PeerAccessKey, "not-the-secret");
  wrong.ServiceURL = FPeer->Endpoint();
  TS3ObjectList objects;
  // The refusal is read from the result of this call, and the fixture's own client is used again
  // afterwards to show that it is unaffected.
  const TS3CallResult refused = wrong.ListBucket(cS3PeerBucket, objects, nullptr, FPrefix, "", 0);
  EXPECT_EQ(refused.ErrorCode, 403);
  EXPECT_NE(refused.ErrorMessage.find("SignatureDoesNotMatch"), std::string::npos) << refused.ErrorMessage;
  EXPECT_TRUE(Keys(FPrefix).empty());
}

// An object received into a file replaces it only when it came whole: an error answer
// leaves the file of the last download as it was, and nothing beside it.
TEST_F(S3ManagerPeer, AFailedDownloadLeavesTheFileAsItWas) {
  PutText(FPrefix + "there", "the first download");
  TS3CallResult r;
  // ASSERT is used because the rest means nothing unless down.bin already holds the first
  // download.
  ASSERT_EQ(GetText(FPrefix + "there", r), "the first download");
  ASSERT_TRUE(r.Success) << r.ErrorMessage;
  EXPECT_EQ(GetText(FPrefix + "missing", r), "the first download");
  EXPECT_EQ(r.ErrorCode, 404);
  std::vector<std::string> names;
  // A partial download left under another name would appear here as a third entry. The names are
  // sorted because directory iteration has no fixed order.
  for (const auto& e : std::filesystem::directory_iterator(FDir.Path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"down.bin", "up.bin"}));
}

TEST_F(S3ManagerPeer, FolderListAndMoveFolder) {
  for (const char* n : {"src/a", "src/sub/b", "srcX/c"}) PutText(FPrefix + n, n);
  TS3FolderList folders;
  // Passing a folder list groups deeper keys: src/a is listed as an object, src/sub/b only as the
  // folder src/sub/, and srcX/c not at all, because the prefix ends with a slash.
  EXPECT_EQ(Keys(FPrefix + "src/", &folders), std::vector<std::string>{FPrefix + "src/a"});
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].Key, FPrefix + "src/sub/");

  const TS3CallResult r = FClient->MoveFolder(cS3PeerBucket, FPrefix + "src/", cS3PeerBucket, FPrefix + "dst/", "");
  EXPECT_TRUE(r.Success) << r.ErrorMessage;
  // The move reaches nested keys too and leaves srcX/c alone, although its name also begins with
  // "src".
  EXPECT_EQ(Keys(FPrefix), (std::vector<std::string>{FPrefix + "dst/a", FPrefix + "dst/sub/b", FPrefix + "srcX/c"}));
  TS3CallResult g;
  // Each object was stored with its original name as its text, so the old path as content shows
  // that the body travelled with the key.
  EXPECT_EQ(GetText(FPrefix + "dst/sub/b", g), "src/sub/b");
}

TEST_F(S3ManagerPeer, MaxKeysLimitsTheListing) {
  for (const char* n : {"1", "2", "3"}) PutText(FPrefix + n, n);
  TS3ObjectList objects;
  // Three keys exist under the prefix and the limit is 2, so the first two in key order must come
  // back.
  const TS3CallResult r = FClient->ListBucket(cS3PeerBucket, objects, nullptr, FPrefix, "", 2);
  EXPECT_TRUE(r.Success) << r.ErrorMessage;
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].Key, FPrefix + "1");
  EXPECT_EQ(objects[0].Size, 1);
  // The date depends on when the test runs, so only a lower bound is checked.
  EXPECT_GT(objects[0].Date, 40000.0);
}

}  // namespace
}  // namespace quarn
