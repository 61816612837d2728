#pragma once

// RSA keys for the certificates that tests make with openssl, kept in the build tree between test processes:
// making the keys is most of the time of a test deployment, the certificates themselves are still made fresh
// by each test. A key is named by its use and by the how-many-th of that use in the process, so that the keys
// of one process are as distinct as newly made ones. A missing key is made beside its place and renamed into
// it, so that test processes running at once never read half a key.

#include <unistd.h>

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
                              std::to_string(bits) + " 2>/dev/null && mv -f " + made + " " + path;
  return std::system(command.c_str()) == 0 ? path : std::string();
}

} // namespace TestSupport
