/*
 * Writes file list documents to a temporary directory, reads them back through ReadFileList or
 * ReadSTDFileList, and checks the entries, the header fields or the exact exception type. Entry,
 * List, Mixed and Sign build the text from the inside out: fields, then a directory message, then
 * an optional signature or container. The fixture creates keys and certificates once with the
 * openssl tool, and the tests share them along with one policy that trusts a single authority.
 * Reading with the policy demands a valid signature, while reading without it skips that check.
 * Many failure cases also require that the receiver was never called, so delivery may begin only
 * after the whole document has been accepted.
 */
#include "sitefiles/FileListReading.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/Hex.h"
#include "core/TextView.h"
#include "crypto/Digest.h"
#include "crypto/X509TestSupport.h"
#include "net/URL.h"
#include "support/TestSupport.h"
#include "text/ICUResult.h"
#include "text/ProcessEncodings.h"

namespace {

using TestSupport::OpenSSL;
using TextView::Ref;

std::string Str(const UStringRef<UTF8>& s) {
  return EncodingCast<std::string>(s);
}

constexpr const char* kModified = "Tue, 01 Dec 2026 10:00:00 +0000";

// One entry part: an empty part header, then the fields.
std::string Entry(const std::string& name, const std::string& extra = "") {
  // The leading newline is the empty part header, and one test strips it on purpose. Text passed
  // as extra must end its own lines, because the next boundary follows directly.
  return "\nname: " + name + "\nurl: http://host/" + name + "\ntype: FILE\nmodified: " + kModified + "\n" +
         extra;
}

// A "multipart/x-directory2" message of the header lines and the parts.
std::string List(const std::string& headers, const std::vector<std::string>& parts,
                 const std::string& b = "EB") {
  // Each line in headers must bring its own newline. The newline added after them is the empty
  // line that ends the message header, so fields placed later would no longer belong to it.
  std::string m = "Content-Type: multipart/x-directory2; boundary=\"" + b + "\"\n" + headers + "\n";
  for (const std::string& p : parts)
    m += "--" + b + "\n" + p;
  return m + "--" + b + "--\n";
}

std::string Mixed(const std::vector<std::string>& parts, const std::string& b = "MB") {
  // The preamble stands before the first boundary and must be ignored by the reader. The newline
  // added after each part belongs to the following delimiter under MIME rules, so a signed part
  // keeps its exact bytes. Nested containers need a different boundary at each level, which is why
  // it is a parameter.
  std::string m = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\npreamble\n";
  for (const std::string& p : parts)
    m += "--" + b + "\n" + p + "\n";
  return m + "--" + b + "--\n";
}

// Trusts one certificate; every signer it can chain is authorised.
class TrustingPolicy : public PKCS7SignaturePolicy {
public:
  explicit TrustingPolicy(const std::string& certificate) {
    AutoX509 ca = TestSupport::LoadCertificate(certificate);
    AddTrustedCertificate(ca.Get());
  }

protected:
  // Returning normally accepts the signer, so the outcome depends on whether the signer's
  // certificate chains to the one added in the constructor.
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

struct Collected : FileListReceiver {
  FileListHeaderSet headers;
  std::vector<STDFileItem> entries;
  int starts = 0;
  int ends = 0;
  void Start(const FileListHeaderSet& h) override {
    headers = h;
    ++starts;
  }
  void ReceiveFileListEntry(const STDFileItem& e) override { entries.push_back(e); }
  void ReceiveEnd() override { ++ends; }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const STDFileItem& e : entries)
      out.push_back(Str(e.name.NameText().Ref()));
    return out;
  }
  // True only if no receiver method was called at all. A Start without entries already makes it
  // false, which is how the failure tests notice delivery that began too early.
  bool Untouched() const { return starts == 0 && ends == 0 && entries.empty(); }
};

// The type of what the call threw, or "" when it returned.
std::string Thrown(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    // Applied to a reference to a polymorphic object, typeid yields the dynamic type. Comparing
    // with Name<E>() therefore needs exactly E; a class derived from E does not match. Exceptions
    // that do not derive from std::exception pass through.
    return typeid(e).name();
  }
  return "";
}

template <class E>
std::string Name() {
  return typeid(E).name();
}

class FileListReadingTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The content-file encoding decides how escapes in "name" and "url" are decoded. With
    // ISO-8859-1, %E9 is the letter U+00E9, which the field tests expect back as the UTF-8 bytes
    // C3 A9.
    InitializeEncoding("ISO-8859-1", false);
    dir = new TestSupport::TempDir;
    const std::string d = dir->Path();
    TestSupport::WriteFileBytes(d + "/leaf.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n");
    // Makes two separate authorities, each with a self-signed certificate and a signer certificate
    // issued by it. The policy trusts only "ca", so a document signed by "other-signer" has a
    // correct signature from a signer that does not chain to a trusted certificate.
    for (const char* ca : {"ca", "other"}) {
      const std::string c(ca);
      OpenSSL("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + c +
              " -days 2 -keyout " + d + "/" + c + ".key -out " + d + "/" + c + ".pem");
      OpenSSL("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + c +
              "-signer -keyout " + d + "/" + c + "-signer.key -out " + d + "/" + c + "-signer.csr");
      OpenSSL("x509 -req -in " + d + "/" + c + "-signer.csr -CA " + d + "/" + c + ".pem -CAkey " + d + "/" +
              c + ".key -CAcreateserial -days 2 -extfile " + d + "/leaf.ext -out " + d + "/" + c +
              "-signer.pem");
    }
    policy = new TrustingPolicy(d + "/ca.pem");
  }
  static void TearDownTestSuite() {
    delete policy;
    delete dir;
  }

  // "openssl smime -sign" of the entity: detached, micalg from the digest.
  static std::string Sign(const std::string& entity, const std::string& signer = "ca",
                          const std::string& md = "sha256") {
    // The files "entity" and "signed" are reused by each call, so calls must not overlap. The
    // threaded test finishes its signing before it starts a thread.
    const std::string d = dir->Path();
    TestSupport::WriteFileBytes(d + "/entity", entity);
    OpenSSL("smime -sign -md " + md + " -in " + d + "/entity -signer " + d + "/" + signer +
            "-signer.pem -inkey " + d + "/" + signer + "-signer.key -out " + d + "/signed");
    return TestSupport::ReadFileBytes(d + "/signed");
  }

  static std::string Write(const std::string& bytes, const std::string& name = "doc") {
    // The same name overwrites the earlier document. A test that needs two documents at once has
    // to pass different names, as the wrapped and plain comparison does.
    const std::string path = *dir / name;
    TestSupport::WriteFileBytes(path, bytes);
    return path;
  }

  // The wrapper around the document, by python3's zlib.
  static std::string Wrap(const std::string& path) {
    // The wrapper is the eight bytes "##SC001" plus NUL, then four zero bytes, then a zlib stream,
    // which makes a header of 12 bytes. The path goes into the shell command unquoted, so it must
    // not contain spaces.
    const std::string out = path + ".sc";
    TestSupport::CommandOutput("python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
                               "open(sys.argv[2],\"wb\").write(b\"##SC001\\0\"+bytes(4)+zlib.compress(d))' " +
                               path + " " + out);
    return out;
  }

  // Exceptions leave this method and fail the calling test. Tests that expect an error use
  // ThrownReading, where the caller owns the receiver and can still inspect it after the throw.
  static Collected Read(const std::string& document, bool verify) {
    Collected out;
    const std::string path = Write(document);
    if (verify)
      ReadFileList(FileLocation(Ref(path.c_str())), out, *policy, nullptr, nullptr);
    else
      ReadFileList(FileLocation(Ref(path.c_str())), out, nullptr);
    return out;
  }

  static std::string ThrownReading(const std::string& document, bool verify, Collected& out) {
    const std::string path = Write(document);
    return Thrown([&] {
      if (verify)
        ReadFileList(FileLocation(Ref(path.c_str())), out, *policy, nullptr, nullptr);
      else
        ReadFileList(FileLocation(Ref(path.c_str())), out, nullptr);
    });
  }

  // Shared by the tests of this suite: set in SetUpTestSuite and deleted in TearDownTestSuite.
  // Static helpers such as Write and Sign dereference dir, so they work only between those two
  // calls.
  static TestSupport::TempDir* dir;
  static TrustingPolicy* policy;
};

TestSupport::TempDir* FileListReadingTest::dir = nullptr;
TrustingPolicy* FileListReadingTest::policy = nullptr;

TEST_F(FileListReadingTest, ASignedListUnderThePolicyYieldsItsEntries) {
  // The entries go in as "b.txt", "a.txt" and are expected in name order, because even a single
  // leaf passes through the merge.
  const std::string signedList =
      Sign(List("version: 7\nsource-versions: 1\n", {Entry("b.txt"), Entry("a.txt")}));
  ASSERT_NE(signedList.find("micalg=\"sha-256\""), std::string::npos);
  for (bool verify : {true, false}) {
    const Collected out = Read(signedList, verify);
    EXPECT_EQ(out.starts, 1);
    EXPECT_EQ(out.ends, 1);
    EXPECT_EQ(out.headers.version, 7u);
    EXPECT_EQ(out.Names(), std::vector<std::string>({"a.txt", "b.txt"})) << verify;
  }
}

TEST_F(FileListReadingTest, WithoutAPolicyADamagedSignatureIsNotLookedAt) {
  std::string signedList = Sign(List("", {Entry("a.txt")}));
  const size_t at = signedList.find("application/x-pkcs7-signature");
  ASSERT_NE(at, std::string::npos);
  // A base64 signature block of this size starts with "MII", the encoded opening of a DER sequence
  // with a two-byte length. Searching from the media type onwards keeps the match out of the
  // signed entity.
  const size_t body = signedList.find("MII", at);
  ASSERT_NE(body, std::string::npos);
  // Each of the 40 characters is replaced by a different one that is still valid base64, so the
  // damage lies in the decoded signature and not in the text form.
  for (size_t i = body; i < body + 40; ++i)
    signedList[i] = signedList[i] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Read(signedList, false).Names(), std::vector<std::string>({"a.txt"}));
  Collected out;
  EXPECT_NE(ThrownReading(signedList, true, out), "");
  EXPECT_TRUE(out.Untouched());
}

TEST_F(FileListReadingTest, RefusalsUnderThePolicyDeliverNothing) {
  const std::string list = List("version: 3\n", {Entry("a.txt")});
  std::string changed = Sign(list);
  const size_t at = changed.find("a.txt");
  ASSERT_NE(at, std::string::npos);
  // The first "a.txt" is the value of the "name" field, inside the signed bytes. The list still
  // parses after the change, so only the digest comparison can reject it.
  changed[at] = 'b';
  struct Case {
    const char* what;
    std::string document;
    std::string error;
  };
  // The error type tells the stages apart. A document that is neither signed nor a container is
  // NotASignedMessage. A failed or disallowed digest, or a container holding no signature, is
  // NoVerifiedSignature. A signature that verifies but comes from an untrusted signer is
  // NoAuthorizedSignature.
  const Case cases[] = {
      {"unsigned", list, Name<NotASignedMessage>()},
      {"one byte changed", changed, Name<NoVerifiedSignature>()},
      {"signer of another authority", Sign(list, "other"), Name<NoAuthorizedSignature>()},
      {"digest not allowed", Sign(list, "ca", "sha512"), Name<NoVerifiedSignature>()},
      {"empty container", Mixed({}), Name<NoVerifiedSignature>()},
      {"plain text", "just text\n", Name<NotASignedMessage>()},
  };
  for (const Case& c : cases) {
    Collected out;
    EXPECT_EQ(ThrownReading(c.document, true, out), c.error) << c.what;
    EXPECT_TRUE(out.Untouched()) << c.what;
  }
}

// The receiver still gets one Start and one ReceiveEnd, with default headers. Under the policy the
// same document is refused, since nothing in it is signed.
TEST_F(FileListReadingTest, AnEmptyContainerWithoutAPolicyIsAnEmptyList) {
  const Collected out = Read(Mixed({}), false);
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
  EXPECT_TRUE(out.entries.empty());
  EXPECT_EQ(out.headers.version, 0u);
  EXPECT_TRUE(out.headers.FullSiteURLText().IsEmpty());
}

TEST_F(FileListReadingTest, TwoSignedLeavesMergeAndAFailingSecondLeafDeliversNothing) {
  const std::string first =
      Sign(List("version: 1\nsource-versions: 1\n", {Entry("a.txt", "modification-versions: 1\n")}));
  const std::string second =
      Sign(List("version: 2\nsource-versions: 2\n", {Entry("b.txt", "modification-versions: 2\n"),
                                                     Entry("a.txt", "modification-versions: 1\n")}));
  // Source version 2 is newer than 1, so the result takes version 2. "a.txt" is in both leaves and
  // appears once.
  const Collected out = Read(Mixed({first, second}), true);
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.headers.version, 2u);
  EXPECT_EQ(out.Names(), std::vector<std::string>({"a.txt", "b.txt"}));

  std::string broken = second;
  broken[broken.find("b.txt")] = 'c';
  Collected none;
  // The first leaf is intact and is read before the broken one. Passing its entries on as they are
  // parsed would leave the receiver touched here.
  EXPECT_EQ(ThrownReading(Mixed({first, broken}), true, none), Name<NoVerifiedSignature>());
  EXPECT_TRUE(none.Untouched());
}

// The limit counts containers only: a signed leaf under ten of them is still read with the policy,
// although its signature adds a multipart level of its own. The eleventh container raises
// StackFull in both modes.
TEST_F(FileListReadingTest, TenNestedContainersAreReadElevenAreTooDeep) {
  const auto nested = [](int levels, const std::string& leaf) {
    std::string doc = leaf;
    for (int i = 0; i < levels; ++i)
      doc = Mixed({doc}, "B" + std::to_string(i));
    return doc;
  };
  const std::string plain = List("", {Entry("deep.txt")});
  const std::string signedList = Sign(plain);
  EXPECT_EQ(Read(nested(10, plain), false).Names(), std::vector<std::string>({"deep.txt"}));
  EXPECT_EQ(Read(nested(10, signedList), true).Names(), std::vector<std::string>({"deep.txt"}));
  Collected out;
  EXPECT_EQ(ThrownReading(nested(11, plain), false, out), Name<StackFull>());
  EXPECT_EQ(ThrownReading(nested(11, signedList), true, out), Name<StackFull>());
  EXPECT_TRUE(out.Untouched());
}

// Without a policy each signed level inside a leaf is one more parser on every line's way: bounded as the
// containers are.
TEST_F(FileListReadingTest, TenSignedLevelsInsideALeafAreReadElevenAreTooDeep) {
  const auto nested = [](int levels) {
    std::string doc = List("", {Entry("inner.txt")});
    for (int i = 0; i < levels; ++i) {
      const std::string b = "S" + std::to_string(i);
      // "AAAA" merely fills the place of a signature, which works because these documents are read
      // without a policy. The loop wraps outwards, so S0 is the innermost boundary.
      doc = "Content-Type: multipart/signed; micalg=sha-256; boundary=\"" + b + "\"\n\n--" + b + "\n" + doc +
            "\n--" + b + "\nContent-Type: application/x-pkcs7-signature\n\nAAAA\n--" + b + "--\n";
    }
    return doc;
  };
  EXPECT_EQ(Read(nested(10), false).Names(), std::vector<std::string>({"inner.txt"}));
  Collected out;
  EXPECT_EQ(ThrownReading(nested(11), false, out), Name<StackFull>());
  EXPECT_TRUE(out.Untouched());
}

// Covers a foreign content type, text without any header, and an empty document. Under the policy,
// plain text gives NotASignedMessage instead.
TEST_F(FileListReadingTest, PlainTextIsNotAFileList) {
  Collected out;
  EXPECT_EQ(ThrownReading("Content-Type: text/html\n\n<p>\n", false, out), Name<NotAFileList>());
  EXPECT_EQ(ThrownReading("no header at all\n", false, out), Name<NotAFileList>());
  EXPECT_EQ(ThrownReading("", false, out), Name<NotAFileList>());
  EXPECT_TRUE(out.Untouched());
}

TEST_F(FileListReadingTest, TheWrappedDocumentGivesTheSameListAsThePlainOne) {
  const std::string signedList = Sign(List("version: 4\n", {Entry("a.txt"), Entry("b.txt", "size: 9\n")}));
  const std::string plain = Write(signedList, "plain");
  const std::string wrapped = Wrap(plain);
  ASSERT_EQ(TestSupport::ReadFileBytes(wrapped).substr(0, 7), "##SC001");
  Collected fromPlain, fromWrapped;
  ReadFileList(FileLocation(Ref(plain.c_str())), fromPlain, *policy, nullptr, nullptr);
  ReadFileList(FileLocation(Ref(wrapped.c_str())), fromWrapped, *policy, nullptr, nullptr);
  EXPECT_EQ(fromWrapped.Names(), fromPlain.Names());
  EXPECT_EQ(fromWrapped.Names().size(), 2u);
  EXPECT_EQ(fromWrapped.entries[1].size, 9u);
  EXPECT_EQ(fromWrapped.headers.version, 4u);
  // Under 12 bytes the signature bytes are plain text.
  Collected out;
  // The length is passed explicitly because the literal contains a NUL that would otherwise end
  // the string. Eight signature bytes and "abc" make 11, one short of the full wrapper header.
  EXPECT_EQ(ThrownReading(std::string("##SC001\0abc", 11), false, out), Name<NotAFileList>());
}

TEST_F(FileListReadingTest, OnlyTheSignedContentsOwnHeaderFieldsCount) {
  const std::string signedList = Sign(List("version: 3\n", {Entry("a.txt")}));
  // The two added lines join the header of the multipart/signed message and so lie outside the
  // signed bytes. They are ignored without a policy too, so both modes report version 3 and an
  // empty display name.
  const std::string withOuter = "version: 99\nsitedisplayname: outer\n" + signedList;
  for (bool verify : {true, false}) {
    const Collected out = Read(withOuter, verify);
    EXPECT_EQ(out.headers.version, 3u) << verify;
    EXPECT_EQ(Str(out.headers.siteDisplayName.Ref()), "") << verify;
  }
  // An unsigned leaf's own fields are its list's fields.
  const Collected plain = Read("version: 5\n" + List("sitedisplayname: inner\n", {Entry("a.txt")}), false);
  EXPECT_EQ(plain.headers.version, 5u);
  EXPECT_EQ(Str(plain.headers.siteDisplayName.Ref()), "inner");
}

TEST_F(FileListReadingTest, LongValuesAreCutAsTheyStream) {
  const std::string big(1 << 20, 'n');
  // Each value is one megabyte and must come back as its first 256 bytes. "version" follows the
  // long values to show that the reader finds the next line again after discarding the rest.
  const std::string doc = List("sitedisplayname: " + big + "\nx-relevant-when: " + big + "\nversion: 6\n",
                               {Entry("a.txt", "haurlname: " + big + "\nunknown: " + big + "\n")});
  // The second form puts a long field ahead of Content-Type, so it arrives before the kind of
  // document is known.
  for (const std::string& form : {doc, "sitedisplayname: " + big + "\n" + doc}) {
    const Collected out = Read(form, false);
    EXPECT_EQ(Str(out.headers.siteDisplayName.Ref()), std::string(256, 'n'));
    EXPECT_EQ(Str(out.headers.relevance.Ref()), std::string(256, 'n'));
    EXPECT_EQ(out.headers.version, 6u);
    ASSERT_EQ(out.entries.size(), 1u);
    EXPECT_EQ(Str(out.entries[0].haURLName.Ref()), std::string(256, 'n'));
  }
}

TEST_F(FileListReadingTest, PartsOfAnotherTypeAndPartsWithoutTheirEmptyLineYieldNoEntry) {
  const std::string octet = "Content-Type: application/octet-stream\n" + Entry("skipped.bin");
  // Without the leading newline, the fields are taken as the part's own header and its body is
  // empty, so no entry results. "typed.txt" shows that an explicit text/plain part is accepted
  // like one without a type.
  const std::string noEmptyLine = Entry("fields-as-part-header").substr(1);
  const std::string typed = "Content-Type: text/plain; charset=us-ascii\n" + Entry("typed.txt");
  const Collected out = Read(List("", {octet, Entry("kept.txt"), noEmptyLine, typed}), false);
  EXPECT_EQ(out.Names(), std::vector<std::string>({"kept.txt", "typed.txt"}));
}

TEST_F(FileListReadingTest, EntryFields) {
  struct Case {
    const char* what;
    std::string fields; // after the part's empty line
    std::function<void(const Collected&)> check;
  };
  const std::string base = "type: FILE\nmodified: " + std::string(kModified) + "\n";
  const std::string hex1(40, 'a'), hex2(40, 'b');
  const std::string sha256a(64, '1'), sha256b(64, '2');
  const Case cases[] = {
      {"utf8url wins", base + "name: a\nurl: http://h/x\nutf8url: http://h/y\n",
       [](const Collected& c) { EXPECT_EQ(Str(c.entries.at(0).url.UTextWithFragment()), "http://h/y"); }},
      {"url in the content-file encoding", base + "name: a\nurl: http://h/caf%E9\n",
       [](const Collected& c) {
         // Escapes compare without regard to case; the landed encoder writes small letters.
         EXPECT_TRUE(c.entries.at(0).url == URL(Ref("http://h/caf%C3%A9")));
         EXPECT_EQ(Str(c.entries.at(0).url.UTextWithFragment()), "http://h/caf%c3%a9");
       }},
      {"name in the content-file encoding", base + "name: caf%E9\nurl: http://h/x\n",
       [](const Collected& c) { EXPECT_EQ(Str(c.entries.at(0).name.NameText().Ref()), "caf\xC3\xA9"); }},
      {"utf8name replaces name", base + "name: a\nutf8name: caf%C3%A9\nurl: http://h/x\n",
       [](const Collected& c) { EXPECT_EQ(Str(c.entries.at(0).name.NameText().Ref()), "caf\xC3\xA9"); }},
      {"only utf8name", base + "utf8name: a\nurl: http://h/x\n",
       [](const Collected& c) { EXPECT_TRUE(c.entries.empty()); }},
      {"no url", base + "name: a\n", [](const Collected& c) { EXPECT_TRUE(c.entries.empty()); }},
      {"first hashinfo per algorithm",
       base + "name: a\nurl: u\nhashinfo: sha256, " + sha256a + "\nhashinfo: sha256," + sha256b +
           "\nsha1: " + hex1 + "\nhashinfo:  sha1 , " + hex2 + " \n",
       [&](const Collected& c) {
         const std::vector<OpenSSLHashValue>& h = c.entries.at(0).hashes;
         ASSERT_EQ(h.size(), 2u);
         EXPECT_EQ(h[0].GetAlgorithm(), NID_sha256);
         EXPECT_EQ(h[0].AsHexString(), sha256a);
         EXPECT_EQ(h[1].GetAlgorithm(), NID_sha1);
         EXPECT_EQ(h[1].AsHexString(), hex2); // "sha1" adds nothing beside a hashinfo for sha1
       }},
      {"sha1 alone", base + "name: a\nurl: u\nhash: " + hex1 + "\n",
       [&](const Collected& c) {
         ASSERT_EQ(c.entries.at(0).hashes.size(), 1u);
         EXPECT_EQ(c.entries.at(0).hashes[0].AsHexString(), hex1);
       }},
      {"type cut to 32 bytes",
       "modified: " + std::string(kModified) + "\nname: a\nurl: u\ntype: " + std::string(40, 'T') + "\n",
       [](const Collected& c) { EXPECT_EQ(Str(c.entries.at(0).type.Ref()), std::string(32, 'T')); }},
      {"modification versions 0",
       base + "name: a\nurl: u\ncreation-versions: 4,5\nmodification-versions: 0\n",
       [](const Collected& c) {
         EXPECT_EQ(c.entries.at(0).modificationVersions[0], 4u);
         EXPECT_EQ(c.entries.at(0).modificationVersions[1], 5u);
       }},
      {"size given twice, the second bad", base + "name: a\nurl: u\nsize: 12\nsize: 1x3\n",
       [](const Collected& c) { EXPECT_EQ(c.entries.at(0).size, 12u); }},
      {"agent fields without a transform",
       base + "name: a\nurl: u\nagent-size: 5\nagent-sha1: " + hex1 + "\nencrypted-data: AAEC\n",
       [](const Collected& c) {
         EXPECT_EQ(c.entries.at(0).agentSize, 0u);
         EXPECT_TRUE(c.entries.at(0).agentHashes.empty());
         EXPECT_EQ(c.entries.at(0).encryptedData, std::vector<unsigned char>({0, 1, 2}));
       }},
      {"whatever follows an empty line", base + "name: a\nurl: u\n\nsize: 8\n",
       [](const Collected& c) { EXPECT_EQ(c.entries.at(0).size, 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Source versions 9,9 cover the 4,5 used in one case. Without them the merge would drop that
    // entry for being newer than its leaf.
    const Collected out = Read(List("source-versions: 9,9\n", {"\n" + c.fields}), false);
    // at(0) throws when a case yields no entry. Catching it here reports the failure under that
    // case's name and lets the remaining cases run.
    try {
      c.check(out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_F(FileListReadingTest, EntryErrorsEndTheReading) {
  const std::string base = "type: FILE\nmodified: " + std::string(kModified) + "\nname: a\nurl: u\n";
  struct Case {
    std::string fields;
    std::string error;
  };
  // A "hashinfo" value needs exactly one comma. With an empty algorithm the form is accepted and
  // the algorithm lookup fails instead. Blanks around a "hashinfo" digest are trimmed, but the
  // trailing blank in the "sha1" field is not, so it counts as a bad hex digit.
  const Case cases[] = {
      {base + "hashinfo: sha256 " + std::string(64, '1') + "\n", Name<BadHashInfo>()},
      {base + "hashinfo: sha256,1,2\n", Name<BadHashInfo>()},
      {base + "hashinfo: , " + std::string(64, '1') + "\n", Name<OpenSSLBadHashValueAlgorithm>()},
      {base + "sha1: " + std::string(40, 'a') + " \n", Name<InvalidHexDigit>()},
      {base + "hashinfo: sha1, zz\n", Name<InvalidHexDigit>()},
  };
  for (const Case& c : cases) {
    Collected out;
    EXPECT_EQ(ThrownReading(List("", {"\n" + c.fields}), false, out), c.error) << c.fields;
    EXPECT_TRUE(out.Untouched()) << c.fields;
  }
}

TEST_F(FileListReadingTest, AModificationTimeThatDoesNotParseEndsTheReading) {
  Collected out;
  EXPECT_NE(ThrownReading(List("", {"\ntype: FILE\nmodified: not a time\nname: a\nurl: u\n"}), false, out),
            "");
  EXPECT_TRUE(out.Untouched());
}

TEST_F(FileListReadingTest, ReadSTDFileListPicksTheDifferenceURLAndChangesNothingOnFailure) {
  const std::string doc = Sign(List("version: 10\nsitedifflist: 1011\nsitediffbaseurl: http://d/B\n"
                                    "fullsiteurl: http://d/full\n",
                                    {Entry("a.txt")}));
  const std::string path = Write(doc, "std");
  const FileLocation file(Ref(path.c_str()));
  struct Case {
    unsigned long from;
    const char* url;
  };
  for (const Case& c :
       {Case{0, ""}, Case{9, "http://d/B9"}, Case{8, ""}, Case{6, "http://d/B6"}, Case{10, ""}}) {
    STDFileList list(0);
    FileListHeaderSet headers;
    ReadSTDFileList(file, c.from, list, *policy, headers, nullptr);
    EXPECT_EQ(Str(list.diffURL.UTextWithFragment()), c.url) << c.from;
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_EQ(headers.version, 10u);
    EXPECT_EQ(Str(list.fullSiteURL.UTextWithFragment()), "http://d/full");
  }

  // Errors met while the merged list is delivered leave the caller's list and header copy as they were.
  for (const std::string& bad :
       {std::string("actionsiteepoch: not a date\n"), std::string("fullsiteurl: http://d/\xe9\n")}) {
    const std::string badPath = Write(List("version: 2\n" + bad, {Entry("new.txt")}), "bad");
    STDFileList list(0);
    // The old entry and the version numbers of 1 are markers. Filling the caller's list in place
    // would show "new.txt" or version 2 after the throw.
    list.AddItem(STDFileItem(Ref("FILE"), URL(Ref("http://h/old")), Ref("old.txt"), Instant::FromSeconds(1),
                             1, {}, {}, {}, Ref("")));
    list.version = 1;
    FileListHeaderSet headers;
    headers.version = 1;
    EXPECT_ANY_THROW(ReadSTDFileList(FileLocation(Ref(badPath.c_str())), 0, list, headers, nullptr)) << bad;
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(Str(list[0].name.NameText().Ref()), "old.txt");
    EXPECT_EQ(list.version, 1u);
    EXPECT_EQ(headers.version, 1u);
  }
}

TEST_F(FileListReadingTest, EightThreadsReadEightListsUnderOnePolicy) {
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> parts;
    // List i has i + 1 entries that carry i in their names, so results mixed between threads would
    // show up in the version, the count or a name.
    for (int k = 0; k <= i; ++k)
      parts.push_back(Entry("t" + std::to_string(i) + "-" + std::to_string(k)));
    paths.push_back(
        Write(Sign(List("version: " + std::to_string(i + 1) + "\n", parts)), "t" + std::to_string(i)));
  }
  // Both vectors get their full size before a thread starts. Each thread writes only to its own
  // index, so no lock is needed, and the results are read after the joins.
  std::vector<STDFileList> lists(8, STDFileList(0));
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // An exception that escapes a thread's function ends the process, so it is turned into a
      // string here and compared on the main thread.
      errors[i] = Thrown([&] {
        ReadSTDFileList(FileLocation(Ref(paths[i].c_str())), 0, lists[i], *policy, nullptr, nullptr);
      });
    });
  for (std::thread& t : threads)
    t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(lists[i].version, static_cast<uint32_t>(i + 1));
    ASSERT_EQ(lists[i].Count(), static_cast<uint32_t>(i + 1));
    for (uint32_t k = 0; k < lists[i].Count(); ++k)
      EXPECT_EQ(Str(lists[i][k].name.NameText().Ref()), "t" + std::to_string(i) + "-" + std::to_string(k));
  }
}

} // namespace
