// Random bytes as the answer head of a directory listing, read by the listing handler: every text field it
// keeps is a piece of the head within the length limit, holds no line break or NUL and starts right after
// the blanks behind its name at a line start; and every offer URL made of it is either refused for want of a
// path or reaches the listing request's own scheme, host and port.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "gather/DirectoryHeaderHandler.h"
#include "net/URLInfo.h"

namespace {

using FuzzSupport::Check;

UStringRef<UTF8> View(std::string_view text) {
  return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(text.data()),
                          reinterpret_cast<const uint8_t*>(text.data()) + text.size());
}

std::string_view Std(const CopiedUString<UTF8>& text) {
  const UStringRef<UTF8> ref = text.Ref();
  return std::string_view(reinterpret_cast<const char*>(ref.begin()), ref.SizeInUnits());
}

// Whether the value could have been read for the name: found at a line start, after blanks and tabs.
bool FoundAfterName(std::string_view head, std::string_view name, std::string_view value) {
  for (std::size_t at = head.find(name); at != std::string_view::npos; at = head.find(name, at + 1)) {
    if (at != 0 && head[at - 1] != '\r' && head[at - 1] != '\n')
      continue;
    std::size_t start = at + name.size();
    while (start < head.size() && (head[start] == ' ' || head[start] == '\t'))
      ++start;
    return head.substr(start, value.size()) == value;
  }
  return false;
}

void CheckText(std::string_view head, std::string_view name, const CopiedUString<UTF8>& field) {
  const std::string_view value = Std(field);
  Check(value.size() <= DirectoryHeaderHandler::kMaxFieldBytes);
  Check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  if (!value.empty())
    Check(FoundAfterName(head, name, value));
}

void CheckOffer(const DirectoryHeaderHandler& handler, const CopiedUString<UTF8>& field) {
  const URL request(U8("https://parent.example:52311/cgi-bin/list?url=x"));
  try {
    const AutoUString<UTF8> merged = handler.MergeHostWithPath(request, field.Ref());
    const std::string_view text(reinterpret_cast<const char*>(merged.begin()), merged.SizeInUnits());
    Check(field.IsEmpty() ? text.empty() : text.rfind("https://parent.example:52311", 0) == 0);
    Check(text.find('?') == std::string_view::npos && text.find('#') == std::string_view::npos);
  } catch (const NoPathError&) {
    Check(!field.IsEmpty());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  DirectoryHeaderHandler handler;
  handler.ProcessResponseHeader(View(head));
  CheckText(head, "x-kelvar-directory-server-date:", handler.serverDate);
  CheckText(head, "x-qrn-http-local-addr:", handler.httpLocalAddr);
  CheckText(head, "x-qrngather-diffsite-url:", handler.diffsiteUrl);
  CheckText(head, "x-qrngather-fullsite-url:", handler.fullsiteUrl);
  CheckText(head, "x-qrngather-mdirlist-url:", handler.mdirlistUrl);
  CheckText(head, "x-qrngather-alldiffs-url:", handler.alldiffsUrl);
  CheckText(head, "x-qrngather-single-fullsite-url:", handler.singleFullsiteUrl);
  for (const CopiedUString<UTF8>* offer : {&handler.httpLocalAddr, &handler.fullsiteUrl, &handler.mdirlistUrl,
                                           &handler.alldiffsUrl, &handler.singleFullsiteUrl})
    CheckOffer(handler, *offer);
  // A number not at a line start stays 0.
  if (head.find("x-qrngather-fullsite-size:") == std::string_view::npos)
    Check(handler.fullsiteSize == 0);
  return 0;
}
