#pragma once

// Certificate authorities in temporary directories whose lists are made by "openssl ca -gencrl" over an
// index written directly.

#include <fstream>
#include <string>
#include <vector>

#include "crypto/X509CRL.h"
#include "crypto/X509TestSupport.h"

namespace TestSupport {

class TestCA {
public:
  // A self-signed authority of that subject (with a subject key identifier).
  TestCA(const std::string& dir, const std::string& subject, const std::string& keyFile = "")
      : dir_(dir), subject_(subject) {
    OpenSSL("version"); // fail early when the tool is missing
    RunTool("mkdir -p " + dir_);
    if (keyFile.empty())
      MakeECKey(dir_ + "/key.pem");
    else
      RunTool("cp " + keyFile + " " + dir_ + "/key.pem");
    MakeCertificate(dir_ + "/key.pem", subject, dir_ + "/cert.pem", "-set_serial 1");
  }

  std::string KeyFile() const { return dir_ + "/key.pem"; }
  std::string CertFile() const { return dir_ + "/cert.pem"; }

  // A certificate it issued with that serial (decimal).
  std::string Issue(const std::string& subject, long serial) {
    const std::string base = dir_ + "/leaf" + std::to_string(serial);
    MakeECKey(base + ".key");
    OpenSSL("req -new -key " + base + ".key -subj '" + subject + "' -out " + base + ".csr");
    OpenSSL("x509 -req -in " + base + ".csr -CA " + CertFile() + " -CAkey " + KeyFile() + " -set_serial " +
            std::to_string(serial) + " -days 2 -out " + base + ".pem");
    return base + ".pem";
  }

  // The DER file of a list revoking the serials (hex), last updated then ("YYYYMMDDHHMMSSZ"), with those
  // extension lines (the authority key identifier unless withKeyID is false).
  std::string GenCRL(const std::vector<std::string>& serials, const std::string& lastUpdate,
                     bool withKeyID = true, const std::vector<std::string>& extensions = {}) {
    const std::string n = std::to_string(count_++);
    {
      std::ofstream index(dir_ + "/index.txt");
      for (const std::string& serial : serials)
        index << "R\t301231235959Z\t230101000000Z\t" << serial << "\tunknown\t/CN=revoked" << serial << "\n";
    }
    std::ofstream(dir_ + "/crlnumber") << "01\n";
    {
      std::ofstream cnf(dir_ + "/ca.cnf");
      cnf << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << dir_ << "/index.txt\ncrlnumber=" << dir_
          << "/crlnumber\ncertificate=" << CertFile() << "\nprivate_key=" << KeyFile()
          << "\ndefault_md=sha256\ndefault_crl_days=30\ncrl_extensions=e\n[e]\n";
      if (withKeyID)
        cnf << "authorityKeyIdentifier=keyid:always\n";
      for (const std::string& line : extensions)
        cnf << line << "\n";
    }
    const std::string pem = dir_ + "/crl" + n + ".pem", der = dir_ + "/crl" + n + ".der";
    OpenSSL("ca -gencrl -config " + dir_ + "/ca.cnf -crl_lastupdate " + lastUpdate + " -out " + pem);
    OpenSSL("crl -in " + pem + " -outform DER -out " + der);
    return der;
  }

private:
  std::string dir_, subject_;
  int count_ = 0;
};

inline AutoX509_CRL LoadCRL(const std::string& derFile) {
  const std::string der = ReadWholeFile(derFile);
  AutoX509_CRL crl = CreateX509_CRL();
  ConstBuffer in(Bytes(der));
  ReadX509_CRL(in, crl.Get());
  return crl;
}

inline std::string DER(X509_CRL* crl) {
  std::string out(X509_CRLWrittenSizeBound(crl), '\0');
  Buffer buffer(Data(out.data(), static_cast<uint32_t>(out.size())));
  WriteX509_CRL(buffer, crl);
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

} // namespace TestSupport
