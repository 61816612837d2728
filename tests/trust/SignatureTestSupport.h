#pragma once

// A small certificate hierarchy made by the command-line tool (root, intermediate, leaves, lists), messages
// signed by "openssl cms -sign", and the digests of their content, for the signature set and policy tests.

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/BIO.h"
#include "crypto/Digest.h"
#include "crypto/PKCS7.h"
#include "crypto/X509TestSupport.h"
#include "formats/SignatureErrors.h"
#include "support/TestSupport.h"

namespace TestSupport {

// An authority issuing with "openssl ca" from its own directory.
class ToolCA {
public:
  ToolCA(std::string dir, std::string certificate, std::string key)
      : dir_(std::move(dir)), certificate_(std::move(certificate)), key_(std::move(key)) {
    RunTool("mkdir -p " + dir_ + "/new");
    std::ofstream(dir_ + "/index.txt").close();
    std::ofstream(dir_ + "/serial") << "1000\n";
    std::ofstream(dir_ + "/crlnumber") << "01\n";
    std::ofstream cnf(dir_ + "/ca.cnf");
    cnf << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << dir_ << "/index.txt\nserial=" << dir_
        << "/serial\ncrlnumber=" << dir_ << "/crlnumber\nnew_certs_dir=" << dir_
        << "/new\ncertificate=" << certificate_ << "\nprivate_key=" << key_
        << "\ndefault_md=sha256\ndefault_days=30\ndefault_crl_days=30\npolicy=p\nunique_subject=no\n"
        << "[p]\ncommonName=supplied\n"
        << "[leaf]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectKeyIdentifier=hash\n"
        << "authorityKeyIdentifier=keyid\n"
        << "[inter]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,"
           "digitalSignature\n"
        << "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
  }

  // base.pem and base.key in the CA's directory; dates "YYYYMMDDHHMMSSZ" or empty for now and 30 days.
  std::string Issue(const std::string& base, const std::string& commonName, const std::string& extensions,
                    const std::string& start = "", const std::string& end = "", bool rsa = false) {
    const std::string path = dir_ + "/" + base;
    if (rsa)
      MakeRSAKey(path + ".key");
    else
      MakeECKey(path + ".key");
    return Certify(path, commonName, extensions, start, end);
  }

  // The same for a new key made by "openssl genpkey" with the options ("-algorithm RSA -pkeyopt ...").
  std::string IssueWithKey(const std::string& base, const std::string& commonName,
                           const std::string& extensions, const std::string& genpkeyOptions) {
    const std::string path = dir_ + "/" + base;
    OpenSSL("genpkey " + genpkeyOptions + " -out " + path + ".key");
    return Certify(path, commonName, extensions, "", "");
  }

  void Revoke(const std::string& certificatePem) {
    OpenSSL("ca -config " + dir_ + "/ca.cnf -revoke " + certificatePem);
  }

  // The DER file of the current list.
  std::string GenCRL() {
    const std::string pem = dir_ + "/crl.pem", der = dir_ + "/crl.der";
    OpenSSL("ca -gencrl -config " + dir_ + "/ca.cnf -out " + pem);
    OpenSSL("crl -in " + pem + " -outform DER -out " + der);
    return der;
  }

private:
  std::string Certify(const std::string& path, const std::string& commonName, const std::string& extensions,
                      const std::string& start, const std::string& end) {
    OpenSSL("req -new -key " + path + ".key -subj '/CN=" + commonName + "' -out " + path + ".csr");
    std::string dates;
    if (!start.empty())
      dates += " -startdate " + start;
    if (!end.empty())
      dates += " -enddate " + end;
    OpenSSL("ca -batch -notext -config " + dir_ + "/ca.cnf -extensions " + extensions + dates + " -in " +
            path + ".csr -out " + path + ".pem");
    return path;
  }

  std::string dir_, certificate_, key_;
};

// Root, intermediate and a leaf under it; other leaves on request.
struct TestHierarchy {
  explicit TestHierarchy(const std::string& dir) : dir(dir) {
    MakeECKey(dir + "/root.key");
    MakeCertificate(dir + "/root.key", "/CN=Test Root", dir + "/root.pem", "-days 30");
    rootCA = std::make_unique<ToolCA>(dir + "/rootca", dir + "/root.pem", dir + "/root.key");
    inter = rootCA->Issue("inter", "Test Intermediate", "inter");
    interCA = std::make_unique<ToolCA>(dir + "/interca", inter + ".pem", inter + ".key");
    leaf = interCA->Issue("leaf", "Test Signer", "leaf");
    // MD5 signatures and enveloping need an RSA key.
    rsaLeaf = interCA->Issue("rsaleaf", "RSA Signer", "leaf", "", "", true);
    std::string content(4096, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 31 + 7);
    WriteWholeFile(dir + "/content", content);
    WriteWholeFile(dir + "/other", content + "x");
  }

  std::string Root() const { return dir + "/root.pem"; }

  // "openssl cms -sign" of the file by the key pair at base, with the extra options, as DER bytes.
  std::string Sign(const std::string& base, const std::string& options = "-md sha256",
                   const std::string& file = "content") const {
    const std::string out = dir + "/signed.der";
    OpenSSL("cms -sign -binary -outform DER -in " + dir + "/" + file + " -signer " + base + ".pem -inkey " +
            base + ".key " + options + " -out " + out);
    return ReadWholeFile(out);
  }

  std::string Content() const { return ReadWholeFile(dir + "/content"); }

  std::string dir;
  std::unique_ptr<ToolCA> rootCA, interCA;
  std::string inter, leaf, rsaLeaf;
};

inline AutoPKCS7 ParsePKCS7(const std::string& der) {
  AutoBIO bio = NewBIO(Bytes(der));
  return ReadPKCS7(bio);
}

// A HashSet of the bytes under the algorithms.
inline void Digest(HashSet& hashes, const HashAlgorithmSet& algorithms, const std::string& bytes) {
  hashes(algorithms);
  hashes.Start();
  hashes.Receive(Bytes(bytes));
  hashes.ReceiveEnd();
}

// The type of the cause a signature set's exception carries: thrown again and caught as T.
template <class T>
bool CauseIs(const NoAuthorizedSignature& e) {
  if (e.Cause() == nullptr)
    return false;
  try {
    e.Cause()->ThrowACopy();
  } catch (const T&) {
    return true;
  } catch (...) {
  }
  return false;
}

} // namespace TestSupport
