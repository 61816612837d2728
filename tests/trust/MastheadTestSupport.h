#pragma once

// Mastheads for the tests: a copy of the build's test deployment (the built-in roots and registrars with
// their keys), further registrars and owners made by the masthead maker script, and signed contents signed
// by "openssl smime -sign", which writes the outer multipart/signed layer.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "crypto/CryptoToolSupport.h"
#include "support/KeyPool.h"
#include "support/TestSupport.h"

namespace TestSupport {

struct MastheadPartText {
  std::string headers; // "Name: value" lines, each ending in CR LF
  std::string body;
};

class MastheadFixtures {
public:
  // The five configured certificate files' folder is copied; an enterprise and a consumer registrar are
  // issued under the older root.
  explicit MastheadFixtures(const std::string& dir)
      : dir_(dir), keys_(KeyPoolDirectory() + "/" + NextPoolName("masthead")) {
    std::stringstream list(QRN_TEST_MASTHEAD_CERTIFICATES);
    std::string first;
    std::getline(list, first, ':');
    const std::string deployment = first.substr(0, first.rfind('/'));
    for (const char* base : {"root", "root4096", "registrar", "registrarEval", "registrar4096"})
      Run("cp " + deployment + "/" + base + ".pem " + deployment + "/" + base + ".key " + dir_);
    Script("issue " + dir_ + " root enterprise '/O=QRN Test/CN=EnterpriseSite Registrar: Test'", keys_);
    Script("issue " + dir_ + " root consumer '/O=QRN Test/CN=Site Registration'", keys_);
  }

  static void Run(const std::string& command) {
    const ToolResult result = RunTool(command + " 2>&1");
    ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
  }
  // With a key pool (support/KeyPool.h) the new certificates' keys come from there.
  static void Script(const std::string& arguments, const std::string& keyPool = "") {
    Run((keyPool.empty() ? std::string() : "QRN_TEST_KEY_POOL=" + keyPool + " ") + "sh " +
        QRN_TEST_MASTHEAD_SCRIPT + " " + arguments);
  }

  // A CA certificate BASE under the issuer; serial empty for a random one; days may be negative (expired).
  void Issue(const std::string& issuer, const std::string& base, const std::string& subject,
             const std::string& serial = "", const std::string& days = "30") const {
    Script("issue " + dir_ + " " + issuer + " " + base + " '" + subject + "' 2048 '" + serial + "' '" + days +
               "'",
           keys_);
  }
  void Leaf(const std::string& issuer, const std::string& base, const std::string& subject) const {
    Script("leaf " + dir_ + " " + issuer + " " + base + " '" + subject + "'", keys_);
  }
  // The files of an agent and its parent that the end-to-end runner installs: clientca, computer, parent,
  // signing, foreignca, foreignparent and owner (the maker script says what each is).
  void Agent() const { Script("agent " + dir_, keys_); }

  // A signed content: the header lines, the masthead Content-Type, then the parts.
  static std::string
  Content(const std::string& headers, const std::vector<MastheadPartText>& parts,
          const std::string& contentType = "multipart/related; type=\"Application/x-Vendik-Site-Masthead\"; "
                                           "boundary=\"PARTS\"") {
    std::string text = headers;
    if (!contentType.empty())
      text += "Content-Type: " + contentType + "\r\n";
    text += "\r\n";
    for (const MastheadPartText& part : parts)
      text += "--PARTS\r\n" + part.headers + "\r\n" + part.body + "\r\n";
    text += "--PARTS--\r\n";
    return text;
  }

  // The content wrapped in multipart/signed with a signature part that is never looked at.
  static std::string WrapUnverified(const std::string& content, const std::string& boundary = "WRAP") {
    return "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; micalg=sha256; "
           "boundary=\"" +
           boundary + "\"\r\n\r\n--" + boundary + "\r\n" + content + "\r\n--" + boundary +
           "\r\nContent-Type: application/x-pkcs7-signature\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "AAAA\r\n--" +
           boundary + "--\r\n";
  }

  // The masthead text: the content signed by SIGNER with the certificates of the bases in the message.
  std::string Sign(const std::string& content, const std::string& signer,
                   const std::vector<std::string>& certificates, const std::string& digest = "sha256") const {
    WriteFileBytes(dir_ + "/content.txt", content);
    std::string extra;
    if (!certificates.empty()) {
      std::string pem;
      for (const std::string& base : certificates)
        pem += ReadFileBytes(dir_ + "/" + base + ".pem");
      WriteFileBytes(dir_ + "/extra.pem", pem);
      extra = " -certfile " + dir_ + "/extra.pem";
    }
    Run("openssl smime -sign -md " + digest + " -in " + dir_ + "/content.txt -signer " + dir_ + "/" + signer +
        ".pem -inkey " + dir_ + "/" + signer + ".key" + extra + " -out " + dir_ + "/signed.txt");
    return ReadFileBytes(dir_ + "/signed.txt");
  }

  std::string Write(const std::string& name, const std::string& text) const {
    WriteFileBytes(dir_ + "/" + name, text);
    return dir_ + "/" + name;
  }

  const std::string& Dir() const { return dir_; }

private:
  std::string dir_;
  std::string keys_;
};

} // namespace TestSupport
