/*
 * Builds the URL of a file by walking from its location up to the root, then resolving the
 * collected names against a base URL read once from the configuration.
 */
#include "gather/SiteURL.h"

#include <mutex>
#include <string>

#include "config/ConfigurationString.h"
#include "core/TextView.h"
#include "net/URL.h"

namespace {

using TextView::Ref;
using TextView::StdView;

std::string Str(const UStringRef<UTF8>& text) {
  return std::string(StdView(text));
}

const URL& BaseURL() {
  static std::once_flag once;
  static URL base;
  std::call_once(once, [] {
    const ConfigurationString host(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8("Installer"),
                                   U8("Hostname"), U8("http://127.0.0.1:52311"));
    base = URL(host.Value());
  });
  return base;
}

} // namespace

CopiedUString<UTF8> BuildSiteURL(const FileLocation& root, const FileLocation& location, bool trailingSlash) {
  std::string path = trailingSlash ? "/" : "";
  FileLocation at = location;
  while (at.Compare(root) != 0) {
    FileLocation parent;
    try {
      parent = at.Parent();
    } catch (...) {
      throw LocationNotBelowWebRoot();
    }
    // Names turn up last first, so each goes in front: for "a/b" below the root the path grows
    // from "/b" to "/a/b".
    path.insert(0, "/" + Str(at.Name().NameText().Ref()));
    // At the top of the tree Parent() can give back the same location; without this check the walk
    // would not end.
    if (parent.Compare(at) == 0)
      throw LocationNotBelowWebRoot();
    at = parent;
  }
  if (path.empty())
    path = "/";
  const URL resolved = URL(Ref(path)) + BaseURL();
  return CopiedUString<UTF8>(resolved.UTextWithFragment());
}
