/*
 * Checks the revocation store and the list helpers beneath it against lists signed by freshly made
 * test authorities. Two of the three authorities share a name but not a key, so the tests can tell
 * a match by name from a match by signature. Lists typically enter through Add together with
 * candidate signer certificates; the tests then ask about a leaf certificate, or write the store
 * out and read it into another one. The library's list copy is replaced by a wrapper as its symbol
 * is resolved, which lets a test make copying fail in the middle of Add. That switch is shared by
 * the whole process and has to be turned off again after use.
 */
#include "crypto/X509RevocationStore.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/CRLTestSupport.h"
#include "crypto/CryptoLibraryLoader.h"
#include "crypto/IndirectRevocation.h"
#include "crypto/PKCS7.h"
#include "crypto/PrivateObjects.h"
#include "crypto/RevocationFile.h"
#include "crypto/X509CRL.h"
#include "crypto/X509Stack.h"
#include "support/TestSupport.h"

namespace {

// While set, the library's list copy fails as it would when out of memory.
std::atomic<bool> failListCopies{false};
// Null until the resolver below has been asked for X509_CRL_dup; the wrapper must not be called
// with the switch off before that.
X509_CRL* (*realListCopy)(const X509_CRL*) = nullptr;

X509_CRL* ListCopyThatCanFail(const X509_CRL* crl) {
  return failListCopies ? nullptr : realListCopy(crl);
}

// Passes each lookup through to dlsym, and a symbol that is not found stays null. For X509_CRL_dup
// alone it keeps the real address and hands out the wrapper, so callers that use the resolved
// pointer go through the switch.
void* ResolverWithFailingListCopy(void* handle, const char* name) {
  void* entry = dlsym(handle, name);
  if (entry == nullptr || std::strcmp(name, "X509_CRL_dup") != 0)
    return entry;
  realListCopy = reinterpret_cast<X509_CRL* (*)(const X509_CRL*)>(entry);
  return reinterpret_cast<void*>(&ListCopyThatCanFail);
}

// In place before the crypto set-up (the test main) loads the library.
[[maybe_unused]] const bool resolverSet =
    (CryptoLoaderTesting::SetSymbolResolver(&ResolverWithFailingListCopy), true);

using TestSupport::Bytes;
using TestSupport::LoadCertificate;
using TestSupport::LoadCRL;
using TestSupport::TestCA;

class RevocationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TestSupport::TempDir;
    caX = new TestCA(*dir / "x", "/CN=CA-X");
    caY = new TestCA(*dir / "y", "/CN=CA-Y");
    // Another key under CA-X's name.
    caX2 = new TestCA(*dir / "x2", "/CN=CA-X");
    // The serials match the hexadecimal strings the tests put into their lists: 0x1234 is revoked
    // by a CA-X list with "1234", 0x99 by a CA-Y body with "99".
    leafFile = caX->Issue("/CN=leaf", 0x1234);
    leafYFile = caY->Issue("/CN=leafY", 0x99);
  }
  // The authorities were given paths inside the temporary directory, so they are deleted before
  // it.
  static void TearDownTestSuite() {
    delete caX;
    delete caY;
    delete caX2;
    delete dir;
  }
  // The stack takes its own reference to each certificate, so the caller's holders stay valid and
  // still have to release theirs.
  static AutoX509Stack Stack(std::initializer_list<X509*> certificates) {
    AutoX509Stack stack = CreateX509Stack();
    for (X509* c : certificates)
      PushX509(stack, c);
    return stack;
  }
  // A count above one after several lists of the same signer would mean that a superseded list was
  // kept.
  static int Count(const X509RevocationStore& store) {
    AutoX509_CRLStack all = store.GetRevocationStack();
    return X509_CRLStackCount(all.Get());
  }

  static TestSupport::TempDir* dir;
  static TestCA* caX;
  static TestCA* caY;
  static TestCA* caX2;
  // These hold file paths, not certificates; each test loads its own objects from them.
  static std::string leafFile, leafYFile;
};

TestSupport::TempDir* RevocationTest::dir = nullptr;
TestCA* RevocationTest::caX = nullptr;
TestCA* RevocationTest::caY = nullptr;
TestCA* RevocationTest::caX2 = nullptr;
std::string RevocationTest::leafFile, RevocationTest::leafYFile;

// The first argument is the candidate and the second the list already held. Equal times do not
// replace, even though one of the two lists revokes a serial and the other none, so the date
// decides and not the content.
TEST_F(RevocationTest, ShouldReplaceComparesLastUpdateStrictly) {
  AutoX509_CRL older = LoadCRL(caX->GenCRL({"1234"}, "20240101000000Z"));
  AutoX509_CRL same = LoadCRL(caX->GenCRL({}, "20240101000000Z"));
  AutoX509_CRL newer = LoadCRL(caX->GenCRL({}, "20240201000000Z"));
  // A newly created list has no usable last-update time. As a candidate it loses against a dated
  // list, and as the held list it gives way to one.
  AutoX509_CRL unreadable = CreateX509_CRL();
  EXPECT_FALSE(ShouldReplace(older.Get(), same.Get()));
  EXPECT_FALSE(ShouldReplace(same.Get(), older.Get()));
  EXPECT_TRUE(ShouldReplace(newer.Get(), older.Get()));
  EXPECT_FALSE(ShouldReplace(older.Get(), newer.Get()));
  EXPECT_FALSE(ShouldReplace(unreadable.Get(), older.Get()));
  EXPECT_TRUE(ShouldReplace(older.Get(), unreadable.Get()));
}

TEST_F(RevocationTest, FindIssuingCertificateNeedsTheVerifyingKey) {
  // The last argument leaves out the key identifier, so the list names its issuer just by "CA-X",
  // which fits both certificates below.
  AutoX509_CRL crl = LoadCRL(caX->GenCRL({"1234"}, "20240101000000Z", false));
  AutoX509 wrongKey = LoadCertificate(caX2->CertFile());
  AutoX509 right = LoadCertificate(caX->CertFile());
  // The wrong certificate goes first: a search that stopped at the first matching name would
  // return it instead of the one whose key verifies the signature.
  AutoX509Stack both = Stack({wrongKey.Get(), right.Get()});
  // The comparison is by address: the result is the entry of the stack itself, not a copy.
  EXPECT_EQ(FindIssuingCertificate(crl.Get(), both.Get()), right.Get());
  AutoX509Stack empty = CreateX509Stack();
  EXPECT_EQ(FindIssuingCertificate(crl.Get(), empty.Get()), nullptr);
  EXPECT_EQ(FindIssuingCertificate(crl.Get(), nullptr), nullptr);
  AutoX509Stack onlyWrong = Stack({wrongKey.Get()});
  EXPECT_EQ(FindIssuingCertificate(crl.Get(), onlyWrong.Get()), nullptr);
  EXPECT_EQ(KeyIDExtension(nullptr).Get(), nullptr);
}

TEST_F(RevocationTest, DeleteExtensionsByNIDDropsEveryCopyAndKeepsTheOrder) {
  AutoX509_CRL crl = LoadCRL(caX->GenCRL({}, "20240101000000Z", true, {"1.2.3.5=DER:0500"}));
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509Stack certs = Stack({ca.Get()});
  AddSupportingCertificatesExtension(crl.Get(), certs.Get());
  AddSupportingCertificatesExtension(crl.Get(), certs.Get());
  ASSERT_EQ(X509_CRL_get_ext_count(crl.Get()), 5); // key id, crl number, 1.2.3.5, two supporting
  // Two copies make the value ambiguous.
  EXPECT_EQ(GetSupportingCertificates(crl.Get()).Get(), nullptr);
  // Records the first three types in order. Both supporting extensions were appended after them,
  // so indexes 0 to 2 have to read the same once those are deleted.
  std::vector<int> before;
  for (int i = 0; i < 3; ++i)
    before.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_CRL_get_ext(crl.Get(), i))));
  DeleteSupportingCertificates(crl.Get());
  ASSERT_EQ(X509_CRL_get_ext_count(crl.Get()), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_CRL_get_ext(crl.Get(), i))), before[i]);
  // A number that stands for no known object is an error, not a request that happens to delete
  // nothing.
  EXPECT_THROW(DeleteExtensionsByNID(crl.Get(), 99999), DeleteCRLExtensionsByNID_Failed);
}

TEST_F(RevocationTest, SupportingCertificatesSurviveResigning) {
  AutoX509_CRL crl = LoadCRL(caX->GenCRL({}, "20240101000000Z"));
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509 other = LoadCertificate(caY->CertFile());
  AutoX509Stack certs = Stack({ca.Get(), other.Get()});
  AddSupportingCertificatesExtension(crl.Get(), certs.Get());
  AutoEVP_PKEY key = TestSupport::LoadKey(caX->KeyFile());
  // Adding the extension changed the signed part of the list, so the earlier signature no longer
  // fits. Without this step the IsSignedBy check below would fail.
  Sign(crl.Get(), key.Get(), EVP_sha256());
  const std::string der = TestSupport::DER(crl.Get());
  AutoX509_CRL parsed = CreateX509_CRL();
  ConstBuffer in(Bytes(der));
  ReadX509_CRL(in, parsed.Get());
  EXPECT_TRUE(IsSignedBy(parsed.Get(), X509_get0_pubkey(ca.Get())));
  AutoX509Stack carried = GetSupportingCertificates(parsed.Get());
  ASSERT_EQ(X509StackCount(carried.Get()), 2);
  // The certificate may come back at either index, so the test does not depend on the order within
  // the extension.
  EXPECT_EQ(X509_cmp(X509StackAt(carried.Get(), 0), ca.Get()) == 0 ||
                X509_cmp(X509StackAt(carried.Get(), 1), ca.Get()) == 0,
            true);
  // A null list is an error, while a list without the extension gives a null stack; callers have
  // to allow for both.
  EXPECT_THROW(GetSupportingCertificates(nullptr), GetCRLSupportingCertificatesFailed);
  AutoX509_CRL none = LoadCRL(caY->GenCRL({}, "20240101000000Z"));
  EXPECT_EQ(GetSupportingCertificates(none.Get()).Get(), nullptr);
}

TEST_F(RevocationTest, StackFormIsASetOf) {
  AutoX509_CRLStack empty = CreateX509_CRLStack();
  EXPECT_EQ(X509_CRLStackWrittenSizeBound(empty.Get()), 2u);
  // The length is passed explicitly because the second byte is zero and would end an ordinary C
  // string. An empty stack still writes its tag and a zero length, whereas a null stack writes
  // nothing at all.
  EXPECT_EQ(WriteX509_CRLStackString(empty.Get()), std::string("\xA1\x00", 2));
  EXPECT_EQ(X509_CRLStackWrittenSizeBound(nullptr), 0u);
  EXPECT_EQ(WriteX509_CRLStackString(nullptr), "");

  AutoX509_CRL a = LoadCRL(caX->GenCRL({"01"}, "20240101000000Z"));
  AutoX509_CRL b = LoadCRL(caY->GenCRL({"02"}, "20240101000000Z"));
  const std::string da = TestSupport::DER(a.Get()), db = TestSupport::DER(b.Get());
  // std::string compares its bytes as unsigned values, which is the order DER asks for among the
  // elements of a SET OF.
  const std::string first = std::min(da, db), second = std::max(da, db);
  // Both insertion orders have to give the same content, since the writer sorts by encoding and
  // not by position in the stack.
  for (bool swap : {false, true}) {
    AutoX509_CRLStack stack = CreateX509_CRLStack();
    AutoX509_CRL one = DuplicateX509_CRL(swap ? b.Get() : a.Get());
    AutoX509_CRL two = DuplicateX509_CRL(swap ? a.Get() : b.Get());
    AddX509_CRL(stack, one);
    AddX509_CRL(stack, two);
    const std::string form = WriteX509_CRLStackString(stack.Get());
    ASSERT_EQ(form.size(), X509_CRLStackWrittenSizeBound(stack.Get()));
    EXPECT_EQ((unsigned char)form[0], 0xA1);
    // Taken from the end, so the check need not know how many bytes the set's header has.
    EXPECT_EQ(form.substr(form.size() - da.size() - db.size()), first + second);
  }
  AutoX509_CRLStack stack = CreateX509_CRLStack();
  AutoX509_CRL one = DuplicateX509_CRL(a.Get());
  AddX509_CRL(stack, one);
  const std::string form = WriteX509_CRLStackString(stack.Get());
  AutoX509_CRLStack doubled = CreateX509_CRLStack();
  ConstBuffer in(Bytes(form));
  ReadX509_CRLStack(in, doubled.Get());
  // The second read starts from the same place, because reading leaves this buffer unmoved, and it
  // adds to the stack without looking for duplicates. One list read twice therefore counts as two.
  ReadX509_CRLStack(in, doubled.Get());
  EXPECT_EQ(X509_CRLStackCount(doubled.Get()), 2);
  EXPECT_EQ(in.Next(), in.Start());

  // An equal copy is not the held object.
  AutoX509_CRL copy = DuplicateX509_CRL(X509_CRLStackAt(doubled.Get(), 0));
  // Removal looks for the address of the held object. The copy has the same content but another
  // address, so it is refused and the stack keeps both entries.
  EXPECT_THROW(RemoveX509_CRL(doubled, copy.Get()), RemoveX509_CRLFailed);
  AutoX509_CRL removed = RemoveX509_CRL(doubled, X509_CRLStackAt(doubled.Get(), 1));
  EXPECT_NE(removed.Get(), nullptr);
  EXPECT_EQ(X509_CRLStackCount(doubled.Get()), 1);
}

TEST_F(RevocationTest, AddKeepsTheNewestOfEachSigner) {
  X509RevocationStore store;
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509 leaf = LoadCertificate(leafFile);
  AutoX509Stack signers = Stack({ca.Get()});
  AutoX509_CRL older = LoadCRL(caX->GenCRL({"1234"}, "20240101000000Z"));
  AutoX509_CRL newer = LoadCRL(caX->GenCRL({"5678"}, "20240201000000Z"));
  AutoX509_CRL sameTime = LoadCRL(caX->GenCRL({"1234"}, "20240201000000Z"));

  // With no candidate signers, and none carried in the list, nobody vouches for it. Add then drops
  // it without throwing.
  store.Add(older.Get(), nullptr); // no signer
  EXPECT_TRUE(store.IsEmpty());
  store.Add(older.Get(), signers.Get());
  // The same list again is not newer than itself, so the store still holds one.
  store.Add(older.Get(), signers.Get());
  EXPECT_EQ(Count(store), 1);
  EXPECT_TRUE(store.IsRevoked(leaf.Get(), ca.Get()));

  // The newer list revokes 5678 and not 1234, so the leaf stops being revoked: the signer's latest
  // list stands alone and earlier ones are not added to it.
  store.Add(newer.Get(), signers.Get());
  EXPECT_EQ(Count(store), 1);
  EXPECT_FALSE(store.IsRevoked(leaf.Get(), ca.Get()));
  store.Add(older.Get(), signers.Get());
  // Both lists offered here revoke 1234. If either the older one or the one of equal date had got
  // in, the leaf would count as revoked again.
  store.Add(sameTime.Get(), signers.Get());
  EXPECT_EQ(Count(store), 1);
  EXPECT_FALSE(store.IsRevoked(leaf.Get(), ca.Get()));
  AutoX509_CRL best = store.GetBestCRL(ca.Get());
  ASSERT_NE(best.Get(), nullptr);
  // Compared by encoding, which tells the newer list apart from the other one with the same date.
  EXPECT_EQ(TestSupport::DER(best.Get()), TestSupport::DER(newer.Get()));
}

// Add has to finish copying the new list before it lets go of the old one. In the other order, a
// failed copy would leave the signer without a list, and a revoked leaf would pass.
TEST_F(RevocationTest, AddThatCannotCopyTheNewerListKeepsTheOlder) {
  X509RevocationStore store;
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509 leaf = LoadCertificate(leafFile);
  AutoX509Stack signers = Stack({ca.Get()});
  AutoX509_CRL older = LoadCRL(caX->GenCRL({"1234"}, "20240101000000Z"));
  AutoX509_CRL newer = LoadCRL(caX->GenCRL({}, "20240201000000Z"));
  store.Add(older.Get(), signers.Get());
  ASSERT_TRUE(store.IsRevoked(leaf.Get(), ca.Get()));

  failListCopies = true;
  // EXPECT_THROW lets the test go on when it fails, so the next line runs and the switch does not
  // stay on for later tests.
  EXPECT_THROW(store.Add(newer.Get(), signers.Get()), DuplicateX509_CRL_Failed);
  failListCopies = false;
  EXPECT_EQ(Count(store), 1);
  EXPECT_TRUE(store.IsRevoked(leaf.Get(), ca.Get()));
  AutoX509_CRL best = store.GetBestCRL(ca.Get());
  ASSERT_NE(best.Get(), nullptr);
  EXPECT_EQ(TestSupport::DER(best.Get()), TestSupport::DER(older.Get()));

  // Once copies work again the newer list replaces it.
  store.Add(newer.Get(), signers.Get());
  EXPECT_EQ(Count(store), 1);
  EXPECT_FALSE(store.IsRevoked(leaf.Get(), ca.Get()));
}

TEST_F(RevocationTest, SignerCarriedInTheListIsFound) {
  X509RevocationStore store;
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509_CRL crl = LoadCRL(caX->GenCRL({"1234"}, "20240101000000Z"));
  AutoX509Stack certs = Stack({ca.Get()});
  // The list brings its own signer certificate, so Add can verify it although no candidates are
  // passed. It has to be signed again below, because the extension belongs to the signed part.
  AddSupportingCertificatesExtension(crl.Get(), certs.Get());
  AutoEVP_PKEY key = TestSupport::LoadKey(caX->KeyFile());
  Sign(crl.Get(), key.Get(), EVP_sha256());
  store.Add(crl.Get(), nullptr);
  EXPECT_FALSE(store.IsEmpty());
}

TEST_F(RevocationTest, IsRevokedNeedsTheIssuersKey) {
  X509RevocationStore store;
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509 ca2 = LoadCertificate(caX2->CertFile());
  AutoX509 leaf = LoadCertificate(leafFile);
  // Both keys are among the candidates, so each list added below has a certificate that verifies
  // it. The negative answers then do not come from a missing signer.
  AutoX509Stack signers = Stack({ca.Get(), ca2.Get()});
  EXPECT_FALSE(store.IsRevoked(leaf.Get(), ca.Get())); // no list at all

  // The other key's list names the serial too: it must not count for the real issuer.
  AutoX509_CRL otherKey = LoadCRL(caX2->GenCRL({"1234"}, "20240101000000Z"));
  store.Add(otherKey.Get(), signers.Get());
  EXPECT_FALSE(store.IsRevoked(leaf.Get(), ca.Get()));

  // The extension is marked critical and its type is unknown to the store, so the list must not be
  // used. The check looks at the answer alone, not at whether Add or the lookup turns the list
  // away.
  AutoX509_CRL critical =
      LoadCRL(caX->GenCRL({"1234"}, "20240101000000Z", true, {"1.2.3.4=critical,DER:0500"}));
  store.Add(critical.Get(), signers.Get());
  EXPECT_FALSE(store.IsRevoked(leaf.Get(), ca.Get()));

  // This list has neither the critical extension nor a key identifier. Its March date is later
  // than those of the lists before it, so an earlier one that was kept cannot hold it back, and
  // its issuer can still be told by the signature.
  AutoX509_CRL unkeyed = LoadCRL(caX->GenCRL({"1234"}, "20240301000000Z", false));
  store.Add(unkeyed.Get(), signers.Get());
  EXPECT_TRUE(store.IsRevoked(leaf.Get(), ca.Get()));
  EXPECT_THROW(store.CheckRevocation(leaf.Get(), ca.Get()), CertificateRevoked);

  // For a chain, the issuer of each certificate is sought in the chain itself. With the authority
  // present the leaf is found to be revoked; the leaf alone gives no issuer to check against, and
  // so counts as not revoked.
  AutoX509Stack chain = Stack({leaf.Get(), ca.Get()});
  EXPECT_TRUE(IsRevoked(chain.Get(), store));
  EXPECT_THROW(CheckRevocation(chain.Get(), store), CertificateRevoked);
  AutoX509Stack alone = Stack({leaf.Get()});
  EXPECT_FALSE(IsRevoked(alone.Get(), store));
  EXPECT_NO_THROW(CheckRevocation(alone.Get(), store));
}

// Gives one fixed answer whatever certificate and list it is asked about, so a test can vary the
// policy while the store stays the same.
class AcceptPolicy : public IndirectRevocationPolicy {
public:
  enum Mode { kAccept, kRefuse, kThrow };
  explicit AcceptPolicy(Mode mode) : mode_(mode) {}
  bool IndirectRevocationIsAuthorized(X509*, X509_CRL*) const override {
    if (mode_ == kThrow)
      throw std::runtime_error("policy");
    return mode_ == kAccept;
  }

private:
  Mode mode_;
};

TEST_F(RevocationTest, IndirectRevocationThroughAnEmbeddedBody) {
  // CA-Y's body listing the serial, carried in CA-X's list.
  const std::string yCRL = caY->GenCRL({"99"}, "20240101000000Z");
  // The body is the first element inside the list's outer SEQUENCE.
  const std::string der = TestSupport::ReadWholeFile(yCRL);
  // Size of tag and length bytes for the element at the given offset, with a one-byte tag. Below
  // 0x80 the length fits in its own byte, which makes 2; otherwise the low seven bits count the
  // length bytes that follow, so 0x82 makes 4.
  const auto headerLength = [&](std::size_t at) {
    const unsigned char l = static_cast<unsigned char>(der[at + 1]);
    return (l & 0x80) != 0 ? 2u + (l & 0x7Fu) : 2u;
  };
  // Size of the content after that header. The length bytes are read with the highest first: for
  // 30 82 01 F4 this gives 1 * 256 + 244 = 500.
  const auto contentLength = [&](std::size_t at) {
    const unsigned char l = static_cast<unsigned char>(der[at + 1]);
    if ((l & 0x80) == 0)
      return static_cast<std::size_t>(l);
    std::size_t n = 0;
    for (unsigned i = 0; i < (l & 0x7Fu); ++i)
      n = n * 256 + static_cast<unsigned char>(der[at + 2 + i]);
    return n;
  };
  const std::size_t tbsAt = headerLength(0);
  // Takes the element with its own header, as the extension holds a complete encoded body. With a
  // 4-byte header and 300 bytes of content, 304 bytes are cut out.
  const std::string body = der.substr(tbsAt, headerLength(tbsAt) + contentLength(tbsAt));
  char oid[128];
  // The final 1 asks for the dotted number even if the type has a name, since the number serves as
  // the key of the extension setting below.
  OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(QRNIndirectRevocationNID()), 1);
  AutoX509_CRL carrier = LoadCRL(
      caX->GenCRL({}, "20240101000000Z", true, {std::string(oid) + "=DER:" + TestSupport::Hex(body)}));
  AutoX509_CRL newerCarrier = LoadCRL(caX->GenCRL({}, "20240201000000Z"));

  int position = 0;
  AutoX509_CRL_INFO decoded = GetFirstQRNIndirectRevocation(carrier.Get(), position);
  ASSERT_NE(decoded.Get(), nullptr);
  // Decoding and encoding again has to give the very same bytes, with nothing normalised on the
  // way.
  EXPECT_EQ(EncodeCRLBody(decoded.Get()), std::vector<unsigned char>(body.begin(), body.end()));

  X509RevocationStore store;
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509 leafY = LoadCertificate(leafYFile);
  AutoX509 leafX = LoadCertificate(leafFile);
  AutoX509Stack signers = Stack({ca.Get()});
  // CA-X alone is a candidate signer. The embedded body of CA-Y has no signature of its own; the
  // signature on the carrier covers it, and the policy decides whether CA-X may speak for CA-Y's
  // certificates.
  store.Add(carrier.Get(), signers.Get());
  EXPECT_TRUE(store.IsIndirectlyRevoked(leafY.Get(), AcceptPolicy(AcceptPolicy::kAccept)));
  EXPECT_THROW(store.CheckIndirectRevocation(leafY.Get(), AcceptPolicy(AcceptPolicy::kAccept)),
               CertificateIndirectlyRevoked);
  EXPECT_FALSE(store.IsIndirectlyRevoked(leafY.Get(), AcceptPolicy(AcceptPolicy::kRefuse)));
  // A policy that throws counts as one that refuses, and the exception does not reach the caller.
  EXPECT_FALSE(store.IsIndirectlyRevoked(leafY.Get(), AcceptPolicy(AcceptPolicy::kThrow)));
  // This leaf was issued by CA-X under serial 1234, and the embedded body lists just 99 of CA-Y.
  EXPECT_FALSE(store.IsIndirectlyRevoked(leafX.Get(), AcceptPolicy(AcceptPolicy::kAccept)));
  AutoX509Stack chain = Stack({leafY.Get()});
  EXPECT_TRUE(IsIndirectlyRevoked(chain.Get(), AcceptPolicy(AcceptPolicy::kAccept), store));

  // Survives the serialised form.
  const std::string form = store.Write();
  X509RevocationStore reread;
  ConstBuffer in(Bytes(form));
  reread.Read(in);
  EXPECT_TRUE(reread.IsIndirectlyRevoked(leafY.Get(), AcceptPolicy(AcceptPolicy::kAccept)));

  // The newer CA-X list takes the carrier's place as with any list of the same signer. The
  // embedded body goes with it, and so does the indirect revocation.
  store.Add(newerCarrier.Get(), signers.Get());
  EXPECT_FALSE(store.IsIndirectlyRevoked(leafY.Get(), AcceptPolicy(AcceptPolicy::kAccept)));
}

TEST_F(RevocationTest, ReadRestoresWhatWriteWrote) {
  X509RevocationStore store;
  EXPECT_EQ(store.Write(), std::string("\xA1\x00", 2));
  EXPECT_EQ(store.WrittenSizeBound(), 2u);
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509 caYCert = LoadCertificate(caY->CertFile());
  AutoX509 leaf = LoadCertificate(leafFile);
  AutoX509Stack signers = Stack({ca.Get(), caYCert.Get()});
  AutoX509_CRL x = LoadCRL(caX->GenCRL({"1234"}, "20240101000000Z"));
  // CA-Y's list has no key identifier, so the stored form covers a list of that kind as well.
  AutoX509_CRL y = LoadCRL(caY->GenCRL({"01"}, "20240101000000Z", false));
  store.Add(x.Get(), signers.Get());
  store.Add(y.Get(), signers.Get());
  const std::string form = store.Write();
  EXPECT_EQ(form.size(), store.WrittenSizeBound());

  X509RevocationStore reread;
  ConstBuffer in(Bytes(form));
  reread.Read(in);
  // Equal bytes show that both lists came back and that their order in the written form does not
  // depend on how they entered the store.
  EXPECT_EQ(reread.Write(), form);
  EXPECT_TRUE(reread.IsRevoked(leaf.Get(), ca.Get()));
  // A buffer without any bytes is not an error here: it empties the store, even one that held
  // lists before.
  ConstBuffer none;
  reread.Read(none);
  EXPECT_TRUE(reread.IsEmpty());

  std::string universal = form;
  // Turns the context tag 0xA1 into that of a universal SET; length and content stay correct, so
  // the tag alone is what gets refused.
  universal[0] = '\x31';
  std::string truncated = form.substr(0, form.size() - 1);
  std::string certificate = TestSupport::DER(ca.Get());
  // Wraps a well-formed certificate in a correct set header, so the failure comes from the element
  // not being a list. The two length bytes hold the high part first: 400 bytes would give 0x01 and
  // 0x90.
  std::string withCertificate = std::string("\xA1", 1);
  withCertificate += static_cast<char>(0x82);
  withCertificate += static_cast<char>(certificate.size() >> 8);
  withCertificate += static_cast<char>(certificate.size() & 0xFF);
  withCertificate += certificate;
  for (const std::string& damaged : {universal, truncated, withCertificate}) {
    // The good form is loaded again before each damaged one. Otherwise the store would already be
    // empty from the round before, and the check could not show that a failed read clears it.
    reread.Read(in = ConstBuffer(Bytes(form)));
    ConstBuffer bad(Bytes(damaged));
    EXPECT_THROW(reread.Read(bad), ReadX509_CRLStackFailed);
    EXPECT_TRUE(reread.IsEmpty());
    EXPECT_EQ(reread.Write(), std::string("\xA1\x00", 2));
  }
}

TEST_F(RevocationTest, RevocationFile) {
  const FileLocation file((*dir / "RevocationList.pem").c_str());
  X509RevocationStore store;
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509Stack signers = Stack({ca.Get()});
  AutoX509_CRL x = LoadCRL(caX->GenCRL({"1234"}, "20240101000000Z"));
  store.Add(x.Get(), signers.Get());

  X509RevocationStore loaded;
  // A file that does not exist is no error and leaves an empty store.
  LoadRevocations(file, loaded); // missing
  EXPECT_TRUE(loaded.IsEmpty());
  TestSupport::WriteWholeFile(*dir / "RevocationList.pem", "");
  // Puts a list in first, so that the check below shows loading an empty file replaces what the
  // store held and does not merely add nothing.
  loaded.Add(x.Get(), signers.Get());
  LoadRevocations(file, loaded);
  EXPECT_TRUE(loaded.IsEmpty());

  TestSupport::WriteWholeFile(*dir / "RevocationList.pem", "keep");
  X509RevocationStore empty;
  // Storing an empty store leaves an existing file alone, so the text written above must still be
  // there.
  StoreRevocations(file, empty);
  EXPECT_EQ(TestSupport::ReadWholeFile(*dir / "RevocationList.pem"), "keep");

  StoreRevocations(file, store);
  // The file holds the store's binary form byte for byte, in spite of the .pem in its name.
  EXPECT_EQ(TestSupport::ReadWholeFile(*dir / "RevocationList.pem"), store.Write());
  // The shell's test -e ends with status 1 when the path does not exist, so no temporary file with
  // this name is left next to the list.
  EXPECT_EQ(TestSupport::RunTool("test -e " + (*dir / "RevocationList.pem.tmp")).status, 1);
  TestSupport::OpenSSL("asn1parse -inform DER -in " + (*dir / "RevocationList.pem"));
  LoadRevocations(file, loaded);
  EXPECT_EQ(loaded.Write(), store.Write());

  // An empty set under the wrong tag. The load fails, and the lists loaded before are gone as
  // well, so after this exception a caller has an empty store and not the former one.
  TestSupport::WriteWholeFile(*dir / "RevocationList.pem", std::string("\x31\x00", 2));
  EXPECT_THROW(LoadRevocations(file, loaded), ReadX509_CRLStackFailed);
  EXPECT_TRUE(loaded.IsEmpty());

  // 4294967296 is 2^32, one more than a 32-bit length can express. The file is extended without
  // writing data, so it needs hardly any disk space.
  TestSupport::RunTool("truncate -s 4294967296 " + (*dir / "big.pem"));
  EXPECT_THROW(LoadRevocations(FileLocation((*dir / "big.pem").c_str()), loaded), RevocationStoreTooLarge);
}

// The lists of a signed message reach the store through its Add: kept only with a signer to vouch for them.
TEST_F(RevocationTest, SignedMessagesHandTheirListsToTheStore) {
  AutoX509 ca = LoadCertificate(caX->CertFile());
  AutoX509 leaf = LoadCertificate(leafFile);
  AutoX509Stack signers = Stack({ca.Get()});
  // GenCRL returns the path of a file, not its bytes. The tool is given the PEM file beside it,
  // whose name comes from replacing the last four characters.
  const std::string der = caX->GenCRL({"1234"}, "20240101000000Z");
  const std::string carrying = *dir / "carrying.p7", bare = *dir / "bare.p7";
  TestSupport::OpenSSL("crl2pkcs7 -in " + der.substr(0, der.size() - 4) + ".pem -outform DER -out " +
                       carrying);
  TestSupport::OpenSSL("crl2pkcs7 -nocrl -certfile " + caX->CertFile() + " -outform DER -out " + bare);
  auto read = [](const std::string& file) {
    const std::string bytes = TestSupport::ReadWholeFile(file);
    // The memory BIO reads straight from the string without copying it, so the string has to live
    // until parsing is done and the BIO is freed.
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    AutoPKCS7 p7 = ReadPKCS7(bio);
    BIO_free(bio);
    return p7;
  };

  X509RevocationStore store;
  // This message carries a certificate but no lists, so there is nothing to add even though a
  // signer is at hand.
  StoreRevocations(read(bare).Get(), signers.Get(), store);
  EXPECT_TRUE(store.IsEmpty());
  AutoPKCS7 p7 = read(carrying);
  // The message was made without certificates, so with no candidates passed its list cannot be
  // verified and is not kept.
  StoreRevocations(p7.Get(), nullptr, store);
  EXPECT_TRUE(store.IsEmpty());
  StoreRevocations(p7.Get(), signers.Get(), store);
  EXPECT_EQ(Count(store), 1);
  EXPECT_TRUE(store.IsRevoked(leaf.Get(), ca.Get()));

  // A plain data message has no place for lists. It is refused by its type, before the store
  // changes, and the raw pointer has to be freed by hand below.
  PKCS7* data = PKCS7_new();
  ASSERT_EQ(PKCS7_set_type(data, NID_pkcs7_data), 1);
  EXPECT_THROW(StoreRevocations(data, signers.Get(), store), WrongPKCS7Type);
  PKCS7_free(data);
  EXPECT_EQ(Count(store), 1);
}

} // namespace
