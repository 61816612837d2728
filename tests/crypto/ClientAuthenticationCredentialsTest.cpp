/*
 * Checks that credentials holding a key, two certificates, a store and flag bytes can be copied
 * deeply, and that a store recognises a certificate by its content. Certificates are generated as
 * files by the test support and parsed here from PEM, while keys and stores are reduced to DER
 * bytes and object counts so that they can be compared. The main copying test lets the source go
 * out of scope before it uses the copy, so shared ownership by mistake would show up there.
 */
#include "crypto/ClientAuthenticationCredentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/CertificateStore.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/Keys.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"

namespace {

// BIO_new_mem_buf reads the caller's buffer without copying it, so pem has to stay alive until the
// BIO is freed. A file that does not parse gives an empty holder, which a caller can test for
// null.
AutoX509 ReadCertificate(const std::string& path) {
  const std::string pem = TestSupport::ReadFileBytes(path);
  BIO* bio = CryptoLib::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = CryptoLib::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  CryptoLib::BIO_free(bio);
  return AutoX509(certificate);
}

std::vector<unsigned char> KeyDER(EVP_PKEY* key) {
  const int n = CryptoLib::i2d_PrivateKey(key, nullptr);
  // The first i2d call only measures. The second writes and moves its pointer past the end, which
  // is why it gets the separate variable out.
  std::vector<unsigned char> der(n > 0 ? n : 0);
  unsigned char* out = der.data();
  CryptoLib::i2d_PrivateKey(key, &out);
  return der;
}

// Counts everything in the store's object stack, through the untyped stack function.
int StoreSize(X509_STORE* store) {
  return CryptoLib::OPENSSL_sk_num(
      reinterpret_cast<OPENSSL_STACK*>(CryptoLib::X509_STORE_get0_objects(store)));
}

int AcceptAll(int, X509_STORE_CTX*) {
  return 1;
}

TEST(ClientAuthenticationCredentials, DefaultIsEmptyAndCopiesEmpty) {
  ClientAuthenticationCredentials empty;
  EXPECT_EQ(empty.privateKey.Get(), nullptr);
  EXPECT_EQ(empty.certificate.Get(), nullptr);
  EXPECT_EQ(empty.secondCertificate.Get(), nullptr);
  EXPECT_EQ(empty.store.Get(), nullptr);
  for (uint8_t f : empty.flags)
    EXPECT_EQ(f, 0);
  ClientAuthenticationCredentials copy(empty);
  EXPECT_EQ(copy.privateKey.Get(), nullptr);
  EXPECT_EQ(copy.store.Get(), nullptr);
}

TEST(ClientAuthenticationCredentials, CopiesAreIndependent) {
  TestSupport::TestCertificates files;
  ASSERT_TRUE(files.made);
  std::vector<unsigned char> keyDer;
  ClientAuthenticationCredentials copy;
  copy.store = NewX509_STORE(); // replaced by the source's store below
  {
    ClientAuthenticationCredentials source;
    source.privateKey = CreatePrivateKey(2048);
    source.certificate = ReadCertificate(files.certificate);
    source.secondCertificate = ReadCertificate(files.certificate);
    ASSERT_NE(source.certificate.Get(), nullptr);
    source.store = NewX509_STORE();
    AddToX509_STORE(source.store, source.certificate.Get());
    CryptoLib::X509_STORE_set_verify_cb(source.store, AcceptAll);
    source.flags[0] = 1;
    source.flags[3] = 7;
    // Taken while the source is alive, to compare with the copy's key after the source is
    // destroyed.
    keyDer = KeyDER(source.privateKey);

    copy = source;
    // Different addresses show duplicated objects; a copy that merely raised reference counts
    // would give equal ones.
    EXPECT_NE(copy.privateKey.Get(), source.privateKey.Get());
    EXPECT_NE(copy.certificate.Get(), source.certificate.Get());
    EXPECT_NE(copy.secondCertificate.Get(), source.secondCertificate.Get());
    EXPECT_NE(copy.store.Get(), source.store.Get());
    EXPECT_EQ(copy.flags[0], 1);
    EXPECT_EQ(copy.flags[3], 7);
    EXPECT_EQ(StoreSize(copy.store), 1);
    // The callback is a setting of the store rather than one of its objects, so the count above
    // would not notice its loss.
    EXPECT_EQ(CryptoLib::X509_STORE_get_verify_cb(copy.store), &AcceptAll);
  }
  // The source is gone: the copy still owns working objects (ASan would report a use after free).
  EXPECT_EQ(KeyDER(copy.privateKey), keyDer);
  // X509_get_pubkey hands out a reference that the caller must release, hence the owning holder.
  AutoEVP_PKEY certificateKey(CryptoLib::X509_get_pubkey(copy.certificate));
  EXPECT_NE(certificateKey.Get(), nullptr);
  AutoEVP_PKEY secondKey(CryptoLib::X509_get_pubkey(copy.secondCertificate));
  EXPECT_NE(secondKey.Get(), nullptr);
  EXPECT_EQ(StoreSize(copy.store), 1);

  // Assigning from credentials without a store drops this one's store.
  ClientAuthenticationCredentials storeless;
  // The copy is full at this point, so the assignment must clear old parts as well as set new
  // ones.
  copy = storeless;
  EXPECT_EQ(copy.store.Get(), nullptr);
  EXPECT_EQ(copy.privateKey.Get(), nullptr);
  EXPECT_EQ(copy.flags[3], 0);
}

TEST(ClientAuthenticationCredentials, AddingOnlyWhenAbsent) {
  TestSupport::TestCertificates files;
  ASSERT_TRUE(files.made);
  AutoX509 first = ReadCertificate(files.certificate);
  AutoX509 again = ReadCertificate(files.certificate);
  AutoX509_STORE store = NewX509_STORE();
  EXPECT_FALSE(X509_STOREContains(store, first.Get()));
  AddToX509_STOREIfNecessary(store, first.Get());
  // An equal certificate read a second time is found by content, not by address.
  EXPECT_TRUE(X509_STOREContains(store, again.Get()));
  AddToX509_STOREIfNecessary(store, again.Get());
  EXPECT_EQ(StoreSize(store), 1);

  // A separately generated certificate has to raise the count from 1 to 2, which shows that the
  // check does not simply refuse a store that already has an entry.
  TestSupport::TestCertificates others;
  ASSERT_TRUE(others.made);
  AutoX509 other = ReadCertificate(others.certificate);
  EXPECT_FALSE(X509_STOREContains(store, other.Get()));
  AddToX509_STOREIfNecessary(store, other.Get());
  EXPECT_EQ(StoreSize(store), 2);
  EXPECT_TRUE(X509_STOREContains(store, other.Get()));
}

TEST(ClientAuthenticationCredentials, DuplicateOfNullIsEmpty) {
  EXPECT_EQ(DuplicateX509(nullptr).Get(), nullptr);
  // A null certificate duplicates to null, but a store without objects duplicates to a real store
  // with a count of 0.
  AutoX509_STORE empty = NewX509_STORE();
  AutoX509_STORE copy = DuplicateX509_STORE(empty);
  EXPECT_NE(copy.Get(), nullptr);
  EXPECT_EQ(StoreSize(copy), 0);
}

} // namespace
