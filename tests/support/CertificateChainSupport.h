#pragma once

// A small deployment made with the openssl tool once per test executable: a root, the client CA it signs
// (the deployment's CA as the agent keeps it), the computer's certificate under that CA and a legacy
// certificate of the same key under a second CA, a parent server certificate under each of the two CAs (one
// key), and a server certificate under an unrelated CA. EC keys, so that making them is quick.

#include <string>

#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"

namespace TestSupport {

struct DeploymentCertificates {
  TempDir directory;
  std::string root = directory / "root.crt";
  std::string clientCA = directory / "clientca.crt";
  std::string clientCertificate = directory / "client.crt";
  std::string clientKey = directory / "client.key";
  std::string legacyCA = directory / "legacyca.crt";
  std::string legacyCertificate = directory / "legacy.crt";
  std::string serverCertificate = directory / "server.crt";
  std::string serverKey = directory / "server.key";
  std::string legacyServerCertificate = directory / "legacyserver.crt";
  std::string strangerCertificate = directory / "stranger.crt";
  std::string strangerKey = directory / "stranger.key";
  bool made = false;

  DeploymentCertificates() {
    const std::string d = directory.Path();
    const std::string ca = d + "/ca.ext";
    WriteFileBytes(ca, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    const std::string leaf = d + "/leaf.ext";
    WriteFileBytes(leaf, "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n");
    auto key = [&](const std::string& name) {
      return "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + d + "/" + name +
             ".key";
    };
    auto selfSigned = [&](const std::string& name, const std::string& cn) {
      return key(name) + " && openssl req -x509 -new -key " + d + "/" + name + ".key -subj /CN=" + cn +
             " -days 2 -addext basicConstraints=critical,CA:TRUE -addext "
             "keyUsage=critical,keyCertSign,cRLSign"
             " -out " +
             d + "/" + name + ".crt";
    };
    auto issued = [&](const std::string& name, const std::string& keyName, const std::string& cn,
                      const std::string& issuer, const std::string& extensions) {
      return "openssl req -new -key " + d + "/" + keyName + ".key -subj /CN=" + cn + " -out " + d + "/" +
             name + ".csr && openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + issuer +
             ".crt -CAkey " + d + "/" + issuer + ".key -CAcreateserial -days 2 -extfile " + extensions +
             " -out " + d + "/" + name + ".crt";
    };
    const std::string script =
        selfSigned("root", "Root") + " && " + key("clientca") + " && " +
        issued("clientca", "clientca", "ClientCA", "root", ca) + " && " + key("legacyca") + " && " +
        issued("legacyca", "legacyca", "LegacyCA", "root", ca) + " && " + key("client") + " && " +
        issued("client", "client", "current", "clientca", leaf) + " && " +
        issued("legacy", "client", "legacy", "legacyca", leaf) + " && " + key("server") + " && " +
        issued("server", "server", "parent", "clientca", leaf) + " && " +
        issued("legacyserver", "server", "legacyparent", "legacyca", leaf) + " && " +
        selfSigned("otherca", "OtherCA") + " && " + key("stranger") + " && " +
        issued("stranger", "stranger", "stranger", "otherca", leaf);
    made = RunCommand(script).status == 0;
  }

  // Made on first use, kept for the executable's life.
  static const DeploymentCertificates& The() {
    static const DeploymentCertificates certificates;
    return certificates;
  }
};

} // namespace TestSupport
