#pragma once

// Certificates made by the command-line tool for the certificate tests, and their bytes read back.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "core/Bytes.h"
#include "crypto/BIO.h"
#include "crypto/CryptoToolSupport.h"
#include "crypto/EncryptionCredentials.h"
#include "crypto/X509Certificate.h"
#include "support/KeyPool.h"
#include "support/TestSupport.h"

namespace TestSupport {

// Runs "openssl <arguments>" and expects success; its standard output and errors.
inline std::string OpenSSL(const std::string& arguments) {
  const ToolResult result = RunTool("openssl " + arguments + " 2>&1");
  EXPECT_EQ(result.status, 0) << arguments << "\n" << result.output;
  return result.output;
}

// A P-256 key file (quick to make).
inline void MakeECKey(const std::string& path) {
  OpenSSL("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path);
}

// A 2048-bit RSA key file, from the build tree's pool (support/KeyPool.h): making one takes long.
inline void MakeRSAKey(const std::string& path) {
  const std::string pooled = PooledRSAKey(NextPoolName("rsa"));
  if (pooled.empty())
    OpenSSL("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path);
  else
    OpenSSL("pkey -in " + pooled + " -out " + path);
}

// A self-signed version-3 certificate of the key; extra goes to "openssl req" as it is (-addext,
// -set_serial).
inline void MakeCertificate(const std::string& key, const std::string& subject, const std::string& path,
                            const std::string& extra = "") {
  OpenSSL("req -x509 -new -key " + key + " -subj '" + subject + "' -days 2 -out " + path + " " + extra);
}

// A view of the string's bytes: not of a temporary, which would be gone before the view is used.
ConstData Bytes(std::string&&) = delete;
inline ConstData Bytes(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

inline AutoX509 LoadCertificate(const std::string& path) {
  const std::string pem = ReadWholeFile(path);
  AutoBIO bio = NewBIO(Bytes(pem));
  return PEMReadX509(bio);
}

inline AutoEVP_PKEY LoadKey(const std::string& path) {
  const std::string pem = ReadWholeFile(path);
  AutoBIO bio = NewBIO(Bytes(pem));
  return AutoEVP_PKEY(PEM_read_bio_PrivateKey(bio.Get(), nullptr, nullptr, nullptr));
}

// A suite sharing one P-256 key, "key.pem", and three self-signed certificates of it, "a.pem", "b.pem" and
// "c.pem" (subjects /CN=a, /CN=b, /CN=c), made once for the suite; each test has a fresh directory of its
// own.
class ThreeCertificatesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fixtures = new TempDir;
    MakeECKey(*fixtures / "key.pem");
    for (const char* name : {"a", "b", "c"})
      MakeCertificate(*fixtures / "key.pem", std::string("/CN=") + name,
                      *fixtures / (std::string(name) + ".pem"));
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fixtures = nullptr;
  }
  static std::string Fixture(const std::string& name) { return ReadWholeFile(*fixtures / name); }
  static AutoX509 Certificate(const std::string& name) { return LoadCertificate(*fixtures / name); }
  static AutoEVP_PKEY Key() { return LoadKey(*fixtures / "key.pem"); }

  static inline TempDir* fixtures = nullptr;
  TempDir dir;
};

inline std::string DER(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::string out(reinterpret_cast<const char*>(der), length > 0 ? static_cast<std::size_t>(length) : 0);
  OPENSSL_free(der);
  return out;
}

inline std::string PEM(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

inline std::string Text(ConstData d) {
  return std::string(reinterpret_cast<const char*>(d.Start()), d.Length());
}

} // namespace TestSupport
