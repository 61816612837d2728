#include "platform/SafeSubLocation.h"

#include <algorithm>
#include <string_view>

namespace {

// f for each component of the text up to its first NUL, split at every "/" and "\" (empty ones included).
template <class F>
void ForEachComponent(const UStringRef<UTF8>& path, F f) {
  const char* p = reinterpret_cast<const char*>(path.begin());
  const char* end = std::find(p, p + path.SizeInUnits(), '\0');
  for (const char* start = p;; ++p)
    if (p == end || *p == '/' || *p == '\\') {
      f(std::string_view(start, static_cast<std::size_t>(p - start)));
      if (p == end)
        return;
      start = p + 1;
    }
}

} // namespace

namespace SafeSubLocationInternal {

std::vector<std::string> BreakPath(const UStringRef<UTF8>& path) {
  std::vector<std::string> components;
  ForEachComponent(path, [&](std::string_view c) { components.emplace_back(c); });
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
  // BreakPath and ResolvePath in two walks without their lists, as a file is sent for every such name: a
  // ".." refuses the whole name, wherever it stands.
  ForEachComponent(relativePath, [](std::string_view c) {
    if (c == "..")
      throw IllegalFileName();
  });
  FileLocation result = parent;
  ForEachComponent(relativePath, [&](std::string_view c) {
    if (c.empty() || c == ".")
      return;
    const auto* b = reinterpret_cast<const unsigned char*>(c.data());
    result = FileLocation(result, UStringRef<UTF8>(b, b + c.size()));
  });
  return result;
}
