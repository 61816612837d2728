#include "core/DebuggableException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "core/Text.h"

namespace {

struct NameCache {
  std::mutex mutex;
  // Node-based: the strings never move once inserted, so their c_str() stays valid.
  std::map<std::type_index, std::string> names;
};

NameCache& Cache() {
  // Never destroyed: exceptions may be described while static objects are being torn down.
  static NameCache* cache = new NameCache;
  return *cache;
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  if (status == 0 && text)
    return std::string(text.get());
  return std::string(mangled);
}

} // namespace

const char* DemangledClassName(const std::type_info& type) noexcept {
  try {
    NameCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto found = cache.names.find(std::type_index(type));
    if (found == cache.names.end())
      found = cache.names.emplace(std::type_index(type), Demangle(type.name())).first;
    return found->second.c_str();
  } catch (...) {
    // Out of memory: the mangled name is still a static, if less readable, description.
    return type.name();
  }
}

DebuggableException::~DebuggableException() = default;

const char* DebuggableException::what() const noexcept {
  return DemangledClassName(typeid(*this));
}

UStringRef<UTF8> DebuggableException::uwhat() const {
  const char* name = what();
  return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(name),
                          reinterpret_cast<const uint8_t*>(name) + std::strlen(name));
}
