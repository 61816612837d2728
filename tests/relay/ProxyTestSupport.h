#pragma once

// The fixture of the proxy settings tests: the relay's and the local agent's configuration and password
// files under a temporary system root, a stand-in text obfuscator installed through the settings' hook
// ("{obf}" and the text reversed, so that the clear text appears in no file), and readers of the settings
// as the files hold them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "config/ConfigurationRegistry.h"
#include "config/PasswordFile.h"
#include "config/RegistryImplementation.h"
#include "platform/FileOperations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace ProxyTesting {

using TestSupport::Ref;
using TestSupport::Str;

inline CopiedUString<UTF8> TestObfuscate(const UStringRef<UTF8>& text) {
  std::string clear = Str(text);
  std::reverse(clear.begin(), clear.end());
  return CopiedUString<UTF8>(Ref("{obf}" + clear));
}

inline CopiedUString<UTF8> TestUnobfuscate(const UStringRef<UTF8>& text) {
  std::string stored = Str(text);
  if (stored.rfind("{obf}", 0) != 0)
    return CopiedUString<UTF8>(text);
  stored.erase(0, 5);
  std::reverse(stored.begin(), stored.end());
  return CopiedUString<UTF8>(Ref(stored));
}

class ProxySettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    UnixPlatform::FileOperationsTesting::SetSystemRoot(TestSupport::Loc(root_.Path()));
    ConfigurationRegistryTesting::Reset();
    PasswordFileTesting::Reset();
    for (const char* d : {"/var", "/var/opt", "/var/opt/QRNRelay", "/var/opt/QRNClient"})
      ::mkdir((root_.Path() + d).c_str(), 0777);
    Write(RelayConfig(), "");
    configobfuscator::SetTextObfuscator(TestObfuscate, TestUnobfuscate);
  }
  void TearDown() override {
    configobfuscator::SetTextObfuscator(nullptr, nullptr);
    PasswordFileTesting::Reset();
    ConfigurationRegistryTesting::Reset();
    UnixPlatform::FileOperationsTesting::SetSystemRoot(FileLocation());
  }

  std::string Path(const std::string& relative) const { return root_.Path() + "/var/opt/" + relative; }
  std::string RelayConfig() const { return Path("QRNRelay/qrnrelay.config"); }
  std::string AgentConfig() const { return Path("QRNClient/qrnclient.config"); }
  std::string RelayPasswords() const { return Path("QRNRelay/qrnrelay.obf"); }

  // A file with a modification time of its own, so that the settings store reloads it.
  void Write(const std::string& path, const std::string& contents) {
    TestSupport::WriteFileBytes(path, contents);
    const time_t when = base_ + ++tick_;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  // A current proxy setting ("Razedaredu Riraro" / "ClientRegister") as a configuration file holds it.
  static std::string Current(const std::string& name, const std::string& value) {
    return "[Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_Razedaredu Riraro_ClientRegister_" +
           name + "]\nvalue = " + value + "\n";
  }
  // The older settings, all in their one section.
  static std::string Older(const std::string& lines) {
    return "[Software\\Kelvar\\Razedaredu Riraro\\Proxy]\n" + lines + "\n";
  }

  // The setting as the store reads it; "<absent>" when no file holds it.
  static std::string ReadCurrent(const std::string& name) {
    CopiedUString<UTF8> text;
    const bool found = RegistryImplementation::ReadString(ConfigurationTypeClient, U8("Razedaredu Riraro"),
                                                          U8("ClientRegister"), Ref(name), text);
    return found ? Str(text.Ref()) : "<absent>";
  }
  static std::string ReadOlder(const std::string& name) {
    CopiedUString<UTF8> text;
    const bool found = RegistryImplementation::ReadString(ConfigurationTypeNative, U8("Razedaredu Riraro"),
                                                          U8("Proxy"), Ref(name), text);
    return found ? Str(text.Ref()) : "<absent>";
  }
  static std::string StoredPassword() {
    return Str(configobfuscator::RetrievePasswordFromFile(U8("Proxy_Password"), true).Ref());
  }

  // Makes every replacement of the relay's password file fail: its temporary name is taken by a directory.
  void BlockPasswordFile() { ASSERT_EQ(::mkdir((RelayPasswords() + ".tmp").c_str(), 0700), 0); }

  TestSupport::TempDir root_;
  // Ahead of the clock, so that a rewrite by the store (dated now) never looks newer.
  const time_t base_ = ::time(nullptr) + 1000;
  int tick_ = 0;
};

} // namespace ProxyTesting
