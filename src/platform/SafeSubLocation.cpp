#include "platform/SafeSubLocation.h"

#include <algorithm>

namespace SafeSubLocationInternal {

std::vector<std::string> BreakPath(const UStringRef<UTF8>& path) {
  const char* p = reinterpret_cast<const char*>(path.begin());
  const char* end = p + path.SizeInUnits();
  end = std::find(p, end, '\0');
  std::vector<std::string> components;
  const char* start = p;
  for (; p != end; ++p)
    if (*p == '/' || *p == '\\') {
      components.emplace_back(start, p);
      start = p + 1;
    }
  components.emplace_back(start, end);
  return components;
}

void ResolvePath(std::vector<std::string>& components) {
  std::vector<std::string> kept;
  kept.reserve(components.size());
  for (std::string& c : components) {
    if (c.empty() || c == ".")
      continue;
    if (c == "..")
      throw IllegalFileName();
    kept.push_back(std::move(c));
  }
  components.swap(kept);
}

} // namespace SafeSubLocationInternal

FileLocation MakeSafeSubLocation(const FileLocation& parent, const UStringRef<UTF8>& relativePath) {
  std::vector<std::string> components = SafeSubLocationInternal::BreakPath(relativePath);
  SafeSubLocationInternal::ResolvePath(components);
  FileLocation result = parent;
  for (const std::string& c : components) {
    const auto* b = reinterpret_cast<const unsigned char*>(c.data());
    result = FileLocation(result, UStringRef<UTF8>(b, b + c.size()));
  }
  return result;
}
