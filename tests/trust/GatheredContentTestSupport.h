#pragma once

// A copy of the build's test deployment (roots, registrars and their keys) in a temporary directory, in which
// the maker script issues owners, operators and signers, "openssl x509 -req" issues grant certificates with
// role extensions, and "openssl ca -gencrl" makes lists; messages signed there are verified into signature
// sets the way a masthead's or a file list's are.

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/CRLTestSupport.h"
#include "crypto/CertificateStore.h"
#include "crypto/X509Stack.h"
#include "crypto/X509TestSupport.h"
#include "formats/SignatureErrors.h"
#include "support/TestSupport.h"
#include "trust/PKCS7SignaturePolicy.h"
#include "trust/PKCS7SignatureSet.h"
#include "trust/SignatureTestSupport.h"

namespace TestSupport {

inline UStringRef<UTF8> TextRef(const char* text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  return UStringRef<UTF8>(bytes, bytes + std::strlen(text));
}

// Trusts both built-in test roots and accepts every chain to them.
class AcceptingPolicy : public PKCS7SignaturePolicy {
public:
  AcceptingPolicy(X509* root, X509* root4096) {
    AddTrustedCertificate(root);
    AddTrustedCertificate(root4096);
  }

protected:
  void CheckAuthorization(const PKCS7SignaturePolicyParameter&) const override {}
};

class Deployment {
public:
  Deployment() {
    std::vector<std::string> files;
    std::stringstream list(QRN_TEST_MASTHEAD_CERTIFICATES);
    for (std::string file; std::getline(list, file, ':');)
      files.push_back(file);
    EXPECT_EQ(files.size(), 5u);
    const std::string deployment = files.at(0).substr(0, files[0].rfind('/'));
    for (const char* base : {"root", "root4096", "registrar", "registrar4096"})
      Run(std::string("cp ") + deployment + "/" + base + ".pem " + deployment + "/" + base + ".key " +
          dir.Path());
    WriteWholeFile(dir / "content", "signed content\n");
  }

  std::string operator/(const std::string& name) const { return dir / name; }
  std::string Dir() const { return dir.Path(); }

  static void Run(const std::string& command) {
    const ToolResult result = RunTool(command + " 2>&1");
    ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
  }
  // "issue ISSUER BASE SUBJECT ...", "leaf ISSUER BASE SUBJECT" of the maker script, in this directory.
  void Make(const std::string& arguments) const {
    const std::size_t space = arguments.find(' ');
    Run(std::string("sh ") + QRN_TEST_MASTHEAD_SCRIPT + " " + arguments.substr(0, space) + " " + dir.Path() +
        arguments.substr(space));
  }

  AutoX509 Load(const std::string& base) const { return LoadCertificate(dir / (base + ".pem")); }
  AutoEVP_PKEY Key(const std::string& base) const { return LoadKey(dir / (base + ".key")); }

  AutoX509Stack Chain(const std::vector<std::string>& bases) const {
    AutoX509Stack chain = CreateX509Stack();
    for (const std::string& base : bases)
      PushX509(chain, Load(base).Get());
    return chain;
  }

  // A certificate of the subject with a new key, issued by the grantor's key, with these extension lines.
  void Grant(const std::string& base, const std::string& subject, const std::string& grantor, long serial,
             const std::vector<std::string>& extensions) const {
    MakeECKey(dir / (base + ".key"));
    OpenSSL("req -new -key " + dir / (base + ".key") + " -subj '" + subject + "' -out " +
            dir / (base + ".csr"));
    {
      std::ofstream ext(dir / (base + ".ext"));
      ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectKeyIdentifier=hash\n"
          << "authorityKeyIdentifier=keyid\n";
      for (const std::string& line : extensions)
        ext << line << "\n";
    }
    OpenSSL("x509 -req -in " + dir / (base + ".csr") + " -CA " + dir / (grantor + ".pem") + " -CAkey " +
            dir / (grantor + ".key") + " -set_serial " + std::to_string(serial) +
            " -days 30 -sha256 -extfile " + dir / (base + ".ext") + " -out " + dir / (base + ".pem"));
  }

  // The extension line of a role: its object and an OCTET STRING of the context.
  static std::string RoleLine(int nid, const std::string& context, bool critical = false) {
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(nid), 1);
    char length[8];
    std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(context.size()));
    std::string line = std::string(oid) + "=" + (critical ? "critical," : "") + "DER:04:" + length;
    for (unsigned char c : context) {
      char hex[4];
      std::snprintf(hex, sizeof hex, ":%02X", c);
      line += hex;
    }
    return line;
  }

  // The DER file of a list the authority's certificate and key make, revoking the serials (hex).
  std::string GenCRL(const std::string& authority, const std::vector<std::string>& serials,
                     const std::string& lastUpdate) const {
    const std::string work = dir / (authority + ".ca");
    Run("mkdir -p " + work);
    {
      std::ofstream index(work + "/index.txt");
      for (const std::string& serial : serials)
        index << "R\t301231235959Z\t230101000000Z\t" << serial << "\tunknown\t/CN=revoked" << serial << "\n";
    }
    std::ofstream(work + "/crlnumber") << "01\n";
    {
      std::ofstream cnf(work + "/ca.cnf");
      cnf << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << work << "/index.txt\ncrlnumber=" << work
          << "/crlnumber\ncertificate=" << dir / (authority + ".pem")
          << "\nprivate_key=" << dir / (authority + ".key")
          << "\ndefault_md=sha256\ndefault_crl_days=30\ncrl_extensions=e\n[e]\n"
          << "authorityKeyIdentifier=keyid:always\n";
    }
    const std::string pem = work + "/crl-" + lastUpdate + ".pem", der = work + "/crl-" + lastUpdate + ".der";
    OpenSSL("ca -gencrl -config " + work + "/ca.cnf -crl_lastupdate " + lastUpdate + " -out " + pem);
    OpenSSL("crl -in " + pem + " -outform DER -out " + der);
    return der;
  }

  // "openssl smime -sign" of the content file by the signer, with the extra certificates in the message.
  AutoPKCS7 Sign(const std::string& signer, const std::vector<std::string>& extras) const {
    std::string arguments = "sign " + signer + " " + dir / "content" + " " + dir / "signed.der";
    for (const std::string& extra : extras)
      arguments += " " + extra;
    Make(arguments);
    return ParsePKCS7(ReadWholeFile(dir / "signed.der"));
  }

  void Verify(PKCS7SignatureSet& set, const std::string& content) const {
    HashSet hashes;
    Digest(hashes, HashAlgorithmSet(HashAlgorithmNID::kSHA256), content);
    set.VerifySigners(hashes);
  }

  // A masthead's set: one signature per signer, each authorised under the roots.
  void Masthead(PKCS7SignatureSet& set,
                const std::vector<std::pair<std::string, std::vector<std::string>>>& signers) const {
    for (const auto& [signer, extras] : signers)
      set.Add(Sign(signer, extras));
    Verify(set, ReadWholeFile(dir / "content"));
    AutoX509 root = Load("root");
    AutoX509 root4096 = Load("root4096");
    set.AuthorizeSigners(AcceptingPolicy(root.Get(), root4096.Get()));
    EXPECT_EQ(set.AuthorizedSignerCount(), signers.size());
  }

  // "" when the policy authorises the signer of the content, else the refusal's text.
  std::string Outcome(const PKCS7SignaturePolicy& policy, const std::string& signer,
                      const std::vector<std::string>& extras) const {
    SignatureSet set;
    set.Add(Sign(signer, extras));
    Verify(set, ReadWholeFile(dir / "content"));
    set.AuthorizeSigners(policy);
    try {
      set.ThrowAuthorizationError();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  TempDir dir;
};

} // namespace TestSupport
