#include "crypto/OpenSSLInitialization.h"

#include <mutex>

namespace {
std::mutex& SetUpMutex() {
  static std::mutex mutex;
  return mutex;
}
bool initialized = false;
} // namespace

bool IsOpenSSLInitialized() {
  std::lock_guard<std::mutex> lock(SetUpMutex());
  return initialized;
}

void MarkOpenSSLInitialized() {
  std::lock_guard<std::mutex> lock(SetUpMutex());
  initialized = true;
}

void CheckOpenSSLInitialized() {
  if (!IsOpenSSLInitialized())
    throw OpenSSLNotInitialized();
}
