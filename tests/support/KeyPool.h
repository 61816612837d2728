#pragma once

// RSA keys for the certificates that tests make with openssl, kept in the build tree between test processes:
// making the keys is most of the time of a test deployment, the certificates themselves are still made fresh
// by each test. A key is named by its use and by the how-many-th of that use in the process, so that the keys
// of one process are as distinct as newly made ones. A missing key is made beside its place and linked into
// it: the first process to link wins and every other one drops its own key, so processes running at once all
// use one key of a name (a rename let a later process replace the key an earlier one had already read).

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace TestSupport {

inline std::string KeyPoolDirectory() {
  return QRN_TEST_KEY_POOL_DIR;
}

// "<use>-<n>" for the n-th call with this use in this process, from 0.
inline std::string NextPoolName(const std::string& use) {
  static std::mutex mutex;
  static std::map<std::string, int> counts;
  std::scoped_lock lock(mutex);
  return use + "-" + std::to_string(counts[use]++);
}

// The path of the pooled RSA key of that name and size, made by "openssl genrsa" when missing; empty when it
// could not be made.
inline std::string PooledRSAKey(const std::string& name, int bits = 2048) {
  const std::string path = KeyPoolDirectory() + "/rsa" + std::to_string(bits) + "-" + name + ".key";
  if (::access(path.c_str(), R_OK) == 0)
    return path;
  const std::string made = path + "." + std::to_string(::getpid());
  const std::string command = "mkdir -p " + KeyPoolDirectory() + " && openssl genrsa -out " + made + " " +
                              std::to_string(bits) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    ::unlink(made.c_str());
    return {};
  }
  const bool linked = ::link(made.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(made.c_str());
  return linked ? path : std::string();
}

} // namespace TestSupport
