/*
 * Checks the operations on certificate stacks: sharing by reference, adding and merging, lookup,
 * and reading and writing in PEM and DER. Three certificates are loaded anew for each test and
 * marked in the library's extra data, so that a counter can tell when one of them is really freed.
 * Most checks compare addresses, because a stack has to hold the very same objects; where
 * certificates were written and read back, their encodings are compared instead. The files and the
 * extra-data index are set up once for the suite, before any certificate is marked.
 */
#include "crypto/X509Stack.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/X509Certificate.h"
#include "crypto/X509TestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Bytes;
using TestSupport::DER;
using TestSupport::OpenSSL;

// Counts certificates actually freed (their last reference dropped), through the library's extra-data free
// callback: the only view of a reference count that the library gives.
int freedCount = 0;
// Not a valid index until the suite set-up registers one; marking a certificate needs that value.
int exIndex = -1;
void CountFree(void*, void* marked, CRYPTO_EX_DATA*, int, long, void*) {
  // Called for every certificate freed; only the marked ones count.
  if (marked != nullptr)
    ++freedCount;
}

class X509StackTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    exIndex = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr, &CountFree);
    TestSupport::MakeECKey(*dir / "ca.pem");
    TestSupport::MakeECKey(*dir / "leaf.pem");
    // These differ in name but share one key, so the key does not tell them apart.
    for (int i = 1; i <= 3; ++i)
      TestSupport::MakeCertificate(*dir / "leaf.pem", "/CN=c" + std::to_string(i),
                                   *dir / ("c" + std::to_string(i) + ".pem"));
    // Two issuers of the same name and key, and a leaf they both pass as issuer of.
    TestSupport::MakeCertificate(*dir / "ca.pem", "/CN=issuer", *dir / "issuer1.pem", "-set_serial 1");
    // The serial is what sets this certificate apart from issuer1, and lookups by issuer and
    // serial depend on it.
    TestSupport::MakeCertificate(*dir / "ca.pem", "/CN=issuer", *dir / "issuer2.pem", "-set_serial 2");
    OpenSSL("req -new -key " + (*dir / "leaf.pem") + " -subj /CN=leaf -out " + (*dir / "leaf.csr"));
    OpenSSL("x509 -req -in " + (*dir / "leaf.csr") + " -CA " + (*dir / "issuer1.pem") + " -CAkey " +
            (*dir / "ca.pem") + " -set_serial 77 -days 2 -out " + (*dir / "issued.pem"));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      c[i] = TestSupport::LoadCertificate(*dir / ("c" + std::to_string(i + 1) + ".pem"));
      // Any non-null mark would do; the certificate's own address is at hand. Certificates loaded
      // elsewhere stay unmarked, so their release does not disturb the count.
      X509_set_ex_data(c[i], exIndex, c[i].Get());
    }
    // The three certificates of the previous test were freed when its fixture went away and raised
    // the counter, so each test starts again from zero.
    freedCount = 0;
  }

  static AutoX509Stack StackOf(std::initializer_list<X509*> certificates) {
    AutoX509Stack stack = CreateX509Stack();
    for (X509* certificate : certificates)
      PushX509(stack, certificate);
    return stack;
  }
  // The pointers are borrowed and no references are taken, so they can be used only while
  // something else holds the certificates.
  static std::vector<X509*> Entries(STACK_OF(X509) * stack) {
    std::vector<X509*> entries;
    for (int i = 0; i < X509StackCount(stack); ++i)
      entries.push_back(X509StackAt(stack, i));
    return entries;
  }

  static TestSupport::TempDir* dir;
  AutoX509 c[3];
};
TestSupport::TempDir* X509StackTest::dir = nullptr;

TEST_F(X509StackTest, StacksShareTheirCertificatesByReference) {
  {
    AutoX509Stack stack = StackOf({c[0], c[1]});
    AutoX509Stack copy = DuplicateX509Stack(stack);
    EXPECT_EQ(Entries(copy), (std::vector<X509*>{c[0], c[1]}));
    // At this point c[1] has four references: the fixture's holder, the two stacks and this one.
    // The end of the block drops three of them, so nothing may be freed yet.
    AutoX509 strong = GetCertAsStrongRefAt(stack, 1);
    EXPECT_EQ(strong.Get(), c[1].Get());
  }
  EXPECT_EQ(freedCount, 0);
  // The holders keep the last references.
  c[0].Reset();
  c[1].Reset();
  // Two and not three: c[2] is still held. A lower count would mean that a stack or the strong
  // reference had not given back its share.
  EXPECT_EQ(freedCount, 2);
}

TEST_F(X509StackTest, AddOrReplaceLeavesAPresentCertificateAndItsCountAlone) {
  AutoX509Stack stack = StackOf({c[0], c[1]});
  AutoX509 same = DuplicateX509(c[1]);
  // The duplicate is another object with equal content, so presence is judged by content. The
  // result is false, and the entry already there is not exchanged for the duplicate.
  EXPECT_FALSE(AddOrReplaceCertificate(stack, same));
  EXPECT_FALSE(AddOrReplaceCertificate(stack, c[1]));
  EXPECT_EQ(Entries(stack), (std::vector<X509*>{c[0], c[1]}));
  EXPECT_TRUE(AddOrReplaceCertificate(stack, c[2]));
  EXPECT_EQ(Entries(stack), (std::vector<X509*>{c[0], c[1], c[2]}));
  // One reference of the stack and one of the holder each: the stack's goes first, then the holder's frees.
  stack.Reset();
  EXPECT_EQ(freedCount, 0);
  // If one of the refused additions had taken a reference to c[1] and kept it, this release would
  // not be the last one and the count would stay at 0.
  c[1].Reset();
  EXPECT_EQ(freedCount, 1);
}

TEST_F(X509StackTest, MergeKeepsDuplicatesAndMergeDistinctOrdersByFingerprint) {
  AutoX509Stack a = StackOf({c[0], c[1]});
  AutoX509Stack b = StackOf({c[1], c[2]});
  AutoX509Stack merged = Merge(a, b);
  // Plain merging puts the second stack behind the first, so the certificate they share appears
  // twice.
  EXPECT_EQ(Entries(merged), (std::vector<X509*>{c[0], c[1], c[1], c[2]}));

  AutoX509Stack distinct = MergeDistinct(a, b);
  ASSERT_EQ(X509StackCount(distinct), 3);
  std::vector<std::string> fingerprints;
  for (X509* certificate : Entries(distinct))
    fingerprints.push_back(SHA1Hash(certificate).AsHexString());
  // The strings have equal length, so comparing them as text orders them like the hash bytes.
  // Strictly rising values also rule out duplicates.
  EXPECT_LT(fingerprints[0], fingerprints[1]);
  EXPECT_LT(fingerprints[1], fingerprints[2]);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(std::find(Entries(distinct).begin(), Entries(distinct).end(), c[i].Get()),
              Entries(distinct).end());

  // A copy equal to a's certificate does not displace it; null stacks are empty.
  AutoX509 copy = DuplicateX509(c[0]);
  AutoX509Stack withCopy = StackOf({copy});
  AutoX509Stack firstWins = MergeDistinct(a, withCopy);
  // The copy has the same fingerprint as c[0], so the result still has two entries, and the object
  // from the first stack is the one that stays.
  EXPECT_EQ(X509StackCount(firstWins), 2);
  for (X509* certificate : Entries(firstWins))
    EXPECT_NE(certificate, copy.Get());
  EXPECT_EQ(X509StackCount(MergeDistinct(nullptr, nullptr)), 0);
  EXPECT_EQ(X509StackCount(Merge(nullptr, b)), 2);
}

TEST_F(X509StackTest, IndexesOutsideTheStackAreRefused) {
  AutoX509Stack stack = StackOf({c[0], c[1]});
  // Valid indexes run from 0 to 1 here, so -1 and 2 lie just outside either end. A null stack has
  // no valid index at all.
  EXPECT_THROW(GetCertAsStrongRefAt(stack, -1), InvalidIndexForX509Stack);
  EXPECT_THROW(GetCertAsStrongRefAt(stack, 2), InvalidIndexForX509Stack);
  EXPECT_THROW(GetCertAsStrongRefAt(nullptr, 0), InvalidIndexForX509Stack);
  EXPECT_THROW(ReplaceX509(stack, 2, c[2]), ReplaceX509Failed);

  ReplaceX509(stack, 0, c[2]);
  EXPECT_EQ(Entries(stack), (std::vector<X509*>{c[2], c[1]}));
  UnshiftX509(stack, c[0]);
  EXPECT_EQ(Entries(stack), (std::vector<X509*>{c[0], c[2], c[1]}));
  // Taking an entry off hands it to the caller. From c[0], c[2], c[1] this removes the last and
  // the next line the first; the third removal empties the stack, so the two calls after it must
  // fail.
  AutoX509 last = PopX509(stack);
  AutoX509 first = ShiftX509(stack);
  EXPECT_EQ(last.Get(), c[1].Get());
  EXPECT_EQ(first.Get(), c[0].Get());
  AutoX509 middle = PopX509(stack);
  EXPECT_THROW(PopX509(stack), PopX509Failed);
  EXPECT_THROW(ShiftX509(stack), ShiftX509Failed);
  EXPECT_THROW(PushX509(stack, static_cast<X509*>(nullptr)), PushX509Failed);
  // A holder without any stack, unlike the empty stack that CreateX509Stack makes; pushing does
  // not create one on demand.
  AutoX509Stack none;
  EXPECT_THROW(PushX509(none, c[0]), PushX509Failed);
  ERR_clear_error();
}

TEST_F(X509StackTest, FindingByIssuerAndSerialAndFindingTheIssuer) {
  AutoX509 issuer1 = TestSupport::LoadCertificate(*dir / "issuer1.pem");
  AutoX509 issuer2 = TestSupport::LoadCertificate(*dir / "issuer2.pem");
  AutoX509 issued = TestSupport::LoadCertificate(*dir / "issued.pem");
  AutoX509Stack stack = StackOf({c[0], issuer2, issuer1, issued});
  // The leaf was signed with issuer1's file, yet issuer2 is returned: both have the right name and
  // key, and the earlier entry wins. The reversed stack below gives issuer1 for the same reason.
  EXPECT_EQ(FindIssuerCertificate(stack, issued), issuer2.Get());
  AutoX509Stack reversed = StackOf({issuer1, issuer2});
  EXPECT_EQ(FindIssuerCertificate(reversed, issued), issuer1.Get());
  AutoX509Stack unrelated = StackOf({c[0], c[1]});
  EXPECT_THROW(FindIssuerCertificate(unrelated, issued), FindIssuerCertificateFailed);
  EXPECT_THROW(FindIssuerCertificate(nullptr, issued), FindIssuerCertificateFailed);

  EXPECT_EQ(FindCertificate(stack, X509_get_issuer_name(issued), X509_get_serialNumber(issued)),
            issued.Get());
  // An issuer certificate is self-signed, so its subject is also its issuer name. Name and key are
  // the same for both issuers, and serial 1 picks the second of them.
  EXPECT_EQ(FindCertificate(stack, X509_get_subject_name(issuer1), X509_get_serialNumber(issuer1)),
            issuer1.Get());
  // The name does occur in the stack, so it is the serial alone that makes the search fail.
  AutoASN1Integer missing = NewASN1Integer(12345L);
  EXPECT_THROW(FindCertificate(stack, X509_get_issuer_name(issued), missing), FindCertificateFailed);
  EXPECT_THROW(FindCertificate(stack, nullptr, missing), FindCertificateFailed);
  ERR_clear_error();
}

TEST_F(X509StackTest, PEMTextGivesEveryCertificateInOrder) {
  const std::string text = TestSupport::PEM(c[2]) + TestSupport::PEM(c[0]) + "between\n" +
                           TestSupport::PEM(c[1]) + "trailing text\n-----BEGIN CERTIFICATE-----\nbroken\n";
  AutoBIO bio = NewBIO(Bytes(text));
  AutoX509Stack stack = PEMReadOneOrMoreX509(bio);
  ASSERT_EQ(X509StackCount(stack), 3);
  EXPECT_EQ(DER(X509StackAt(stack, 0)), DER(c[2]));
  EXPECT_EQ(DER(X509StackAt(stack, 1)), DER(c[0]));
  EXPECT_EQ(DER(X509StackAt(stack, 2)), DER(c[1]));
  // Reading goes on until no further certificate can be read, and the broken last block ends it
  // that way. The library errors this causes must be cleared, or a later check of the queue would
  // take them for its own.
  EXPECT_EQ(ERR_peek_error(), 0u);
  // Ending without a single certificate is a failure, unlike ending after at least one.
  AutoBIO none = NewBIO(ConstData("no certificate\n"));
  EXPECT_THROW(PEMReadOneOrMoreX509(none), PEMReadX509Failed);
  ERR_clear_error();
}

// The buffer gets exactly as many bytes as the bound says. The length check then shows that the
// bound is the exact size for these stacks, not merely enough.
std::vector<unsigned char> Written(STACK_OF(X509) * stack) {
  std::vector<unsigned char> bytes(X509StackWrittenSizeBound(stack));
  Buffer buffer(Data(bytes.data(), static_cast<uint32_t>(bytes.size())));
  WriteX509Stack(buffer, stack);
  EXPECT_EQ(buffer.WrittenLength(), bytes.size());
  return bytes;
}

TEST_F(X509StackTest, TheDERFormIsASetInDEROrder) {
  AutoX509Stack empty = CreateX509Stack();
  EXPECT_EQ(X509StackWrittenSizeBound(empty), 2u);
  EXPECT_EQ(Written(empty), (std::vector<unsigned char>{0xA1, 0x00}));
  EXPECT_EQ(X509StackWrittenSizeBound(nullptr), 0u);
  unsigned char room[4] = {0x55, 0x55, 0x55, 0x55};
  Buffer untouched(Data(room, 4u));
  WriteX509Stack(untouched, nullptr);
  EXPECT_EQ(untouched.WrittenLength(), 0u);

  // Ordered by their encodings, whatever the stack order.
  const std::string d0 = DER(c[0]);
  const std::string d1 = DER(c[1]);
  X509* low = d0 < d1 ? c[0].Get() : c[1].Get();
  X509* high = d0 < d1 ? c[1].Get() : c[0].Get();
  // Put in against the DER order on purpose, so a writer that just followed the stack would fail
  // the content check.
  AutoX509Stack stack = StackOf({high, low});
  const std::vector<unsigned char> bytes = Written(stack);
  const std::string expectedContent = DER(low) + DER(high);
  // Above 255 bytes the length needs two bytes, which is what the fixed positions below expect:
  // 0x82 and then the high and low byte. A content of 600 bytes would read 0x02, 0x58.
  ASSERT_GT(expectedContent.size(), 255u);
  EXPECT_EQ(bytes[0], 0xA1);
  EXPECT_EQ(bytes[1], 0x82);
  EXPECT_EQ((bytes[2] << 8) | bytes[3], static_cast<int>(expectedContent.size()));
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.end()), expectedContent);
  // Sorting for the output must not rearrange the caller's stack.
  EXPECT_EQ(Entries(stack), (std::vector<X509*>{high, low}));

  TestSupport::WriteWholeFile(*dir / "stack.der", std::string(bytes.begin(), bytes.end()));
  const std::string parsed = OpenSSL("asn1parse -inform DER -in " + (*dir / "stack.der"));
  const std::string firstLine = parsed.substr(0, parsed.find('\n'));
  EXPECT_NE(firstLine.find("d=0"), std::string::npos) << parsed;
  EXPECT_NE(firstLine.find("cons: cont [ 1 ]"), std::string::npos) << parsed;
  int certificates = 0;
  // In the tool's output d= gives the nesting depth. The set is at depth 0, so each line at depth
  // 1 starts one certificate.
  for (std::size_t at = parsed.find(":d=1 "); at != std::string::npos; at = parsed.find(":d=1 ", at + 1))
    ++certificates;
  EXPECT_EQ(certificates, 2) << parsed;

  // Read back in DER order, the buffer moved past the set only.
  std::vector<unsigned char> padded = bytes;
  // One byte that does not belong to the set. It has to remain in the buffer after reading, which
  // is why the remaining length is 1 below.
  padded.push_back(0x99);
  ConstBuffer in(ConstData(padded.data(), static_cast<uint32_t>(padded.size())));
  AutoX509Stack back = CreateX509Stack();
  // An entry from before the read shows that reading adds behind what the stack holds and does not
  // replace it.
  PushX509(back, c[2]);
  ReadX509Stack(in, back);
  ASSERT_EQ(X509StackCount(back), 3);
  EXPECT_EQ(X509StackAt(back, 0), c[2].Get());
  EXPECT_EQ(DER(X509StackAt(back, 1)), DER(low));
  EXPECT_EQ(DER(X509StackAt(back, 2)), DER(high));
  EXPECT_EQ(in.RemainingLength(), 1u);

  // Too little room: nothing written.
  Buffer small(Data(room, 4u));
  // The size is checked before the first byte goes out, so a caller can try again with a larger
  // buffer.
  EXPECT_THROW(WriteX509Stack(small, stack), DataOverflow);
  EXPECT_EQ(small.WrittenLength(), 0u);
}

TEST_F(X509StackTest, UnreadableFormsAreRefusedWithTheBufferUnmoved) {
  AutoX509Stack one = StackOf({c[0]});
  const std::vector<unsigned char> good = Written(one);
  // Works on a fresh copy each time, so every case differs from the good form in a single byte.
  auto changed = [&](std::size_t at, unsigned char value) {
    std::vector<unsigned char> bytes = good;
    bytes[at] = value;
    return bytes;
  };
  std::vector<unsigned char> truncated(good.begin(), good.end() - 1);
  std::vector<unsigned char> badCertificate = good;
  badCertificate[good.size() - 3] ^= 0xFF;
  // The five length bytes do add up to a plain 1, so their number alone is refused. In the
  // overlong case the set has 3 bytes: the element's header takes 2 and claims 5 more where 1 is
  // left.
  const std::vector<std::vector<unsigned char>> cases = {
      changed(0, 0x31),               // a universal SET
      changed(0, 0xA0),               // another tag
      truncated,                      // the length runs past the end
      {0xA1, 0x80, 0x00, 0x00},       // indefinite length
      {0xA1, 0x85, 0, 0, 0, 0, 1},    // five length bytes
      {0xA1, 0x03, 0x30, 0x05, 0x00}, // an element longer than the set
      {0xA1, 0x02, 0x30, 0x00},       // an empty sequence is no certificate
      {},                             // nothing
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ConstBuffer in(ConstData(cases[i].data(), static_cast<uint32_t>(cases[i].size())));
    AutoX509Stack stack = CreateX509Stack();
    EXPECT_THROW(ReadX509Stack(in, stack), ReadX509StackFailed) << i;
    // The position is still the start of the input, so a failed read consumes nothing and the
    // caller can inspect or report the same bytes.
    EXPECT_EQ(in.Next(), cases[i].data()) << i;
  }
  ConstBuffer in(ConstData(good.data(), static_cast<uint32_t>(good.size())));
  // The form is valid here; what is missing is a stack to read into, and the reader does not
  // create one.
  AutoX509Stack none;
  EXPECT_THROW(ReadX509Stack(in, none), ReadX509StackFailed);
  ERR_clear_error();
}

} // namespace
