#include "httpserver/HTTPPlugInRegistry.h"

#include <algorithm>
#include <string>

#include "net/URLEncoder.h"
#include "text/CaseMapping.h"

namespace {

// ICU lower-cases valid UTF-8; a decoded request path need not be valid, and then only ASCII letters are
// lowered, which is all that matters for the registered paths.
CopiedUString<UTF8> AsciiLowered(const UStringRef<UTF8>& text) {
  std::string bytes(reinterpret_cast<const char*>(text.begin()), text.SizeInBytes());
  for (char& c : bytes)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(bytes));
}

CopiedUString<UTF8> Lowered(const UStringRef<UTF8>& text) {
  // ASCII lowers alike in every locale: the usual path needs no case map.
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }))
    return AsciiLowered(text);
  try {
    return CopiedUString<UTF8>(ToLower(text).Ref());
  } catch (...) {
  }
  return AsciiLowered(text);
}

} // namespace

bool HTTPPlugInRegistry::ByteOrder::operator()(const CopiedUString<UTF8>& a,
                                               const CopiedUString<UTF8>& b) const noexcept {
  return a.compare(b.Ref()) < 0;
}

HTTPPlugInRegistry::~HTTPPlugInRegistry() = default;

void HTTPPlugInRegistry::Register(std::unique_ptr<HTTPPlugIn> plugIn) {
  if (plugIn == nullptr)
    return;
  std::vector<CopiedUString<UTF8>> keys;
  for (const CopiedUString<UTF8>& path : plugIn->Paths())
    keys.push_back(Lowered(path.Ref()));
  // Owned before it is mapped, so that no entry can outlive it.
  HTTPPlugIn* const mapped = plugIn.get();
  owned_.push_back(std::move(plugIn));
  for (CopiedUString<UTF8>& key : keys)
    paths_[std::move(key)] = mapped;
}

void HTTPPlugInRegistry::Register(HTTPPlugIn* plugIn) {
  Register(std::unique_ptr<HTTPPlugIn>(plugIn));
}

void HTTPPlugInRegistry::RegisterDefault(HTTPPlugIn* plugIn) {
  Register(plugIn);
  default_ = plugIn;
}

HTTPPlugIn* HTTPPlugInRegistry::Lookup(const URLPath& path) const {
  const AutoUString<UTF8> decoded = URLEncodedData(path.RelativePart().Text()).DecodedUText();
  CopiedUString<UTF8> candidate = Lowered(decoded.Ref());
  for (;;) {
    const auto found = paths_.find(candidate);
    if (found != paths_.end())
      return found->second;
    const UStringRef<UTF8> text = candidate.Ref();
    const unsigned char* slash = text.end();
    while (slash != text.begin() && slash[-1] != '/')
      --slash;
    if (slash == text.begin())
      return default_;
    candidate = CopiedUString<UTF8>(UStringRef<UTF8>(text.begin(), slash - 1));
  }
}

std::vector<CopiedUString<UTF8>> HTTPPlugInRegistry::GetPaths() const {
  std::vector<CopiedUString<UTF8>> result;
  result.reserve(paths_.size());
  for (const auto& entry : paths_)
    result.push_back(entry.first);
  return result;
}
