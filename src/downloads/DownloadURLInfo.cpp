/*
 * Sorts the part of a URL path below a base into one of three download forms and keeps the action,
 * index or digest found on the way. The constructor runs Parse once, which strips the base
 * component by component and then reads at most two further components. Parse sets the kind only
 * when a form is complete, so an early return leaves NotADownload. The getters afterwards read the
 * stored parts and throw when one is absent.
 */
#include "downloads/DownloadURLInfo.h"

#include <array>
#include <string_view>

#include "core/TextView.h"
#include "crypto/HashAlgorithm.h"

namespace {

std::string_view View(const URLPathComponent& component) noexcept {
  return TextView::StdView(component.Text());
}

// One or more ASCII digits, at most 4294967295; leading zeros allowed.
bool ReadNumber(std::string_view text, uint32_t& value) noexcept {
  if (text.empty())
    return false;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit value cannot wrap, however long the text is.
    if (n > 0xFFFFFFFFu)
      return false;
  }
  value = static_cast<uint32_t>(n);
  return true;
}

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The digest of the algorithm from its hexadecimal text: SHA-1 exactly 40 digits, SHA-256 exactly 64, the
// others any whole number of bytes up to the longest digest. Absent for anything else.
NullOr<OpenSSLHashValue> ReadDigest(long nid, std::string_view hex) {
  if (nid == HashAlgorithmNID::kSHA1 && hex.size() != 40)
    return {};
  if (nid == HashAlgorithmNID::kSHA256 && hex.size() != 64)
    return {};
  // The even length lets the loop below read hex[i + 1], and the upper limit keeps bytes[i / 2]
  // inside the array.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * OpenSSLHashValue::kMaxLength)
    return {};
  std::array<unsigned char, OpenSSLHashValue::kMaxLength> bytes{};
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0)
      return {};
    bytes[i / 2] = static_cast<unsigned char>(high * 16 + low);
  }
  return OpenSSLHashValue(ConstData(bytes.data(), bytes.data() + (hex.size() / 2)), nid);
}

} // namespace

DownloadURLInfo::DownloadURLInfo(const URLPath& path, const URLPath& base) {
  Parse(path, base);
  // Parse stores the action before it reads the second component: "42/foo" leaves action 42
  // behind, and without this reset Action() would return it for a path that is no download.
  if (kind_ == NotADownload) {
    action_ = NullOr<ActionID>();
    index_ = NullOr<uint32_t>();
    hash_ = NullOr<OpenSSLHashValue>();
  }
}

void DownloadURLInfo::Parse(const URLPath& path, const URLPath& base) {
  URLPathLoop at(path, URLPathLoop::AtStart{});
  for (URLPathLoop b(base, URLPathLoop::AtStart{}); !b.Finished(); ++b, ++at) {
    if (at.Finished() || View(at.Current()) != View(b.Current()))
      return;
  }
  if (at.Finished())
    return;
  // A doubled "/" right after the base.
  if (View(at.Current()).empty())
    ++at;
  const auto next = [&at](std::string_view& text) {
    if (at.Finished())
      return false;
    text = View(at.Current());
    ++at;
    return text.size() <= kMaxComponentLength;
  };
  std::string_view first;
  if (!next(first))
    return;
  // Algorithm names are tried first; a component is read as an action number only when the lookup
  // finds none.
  const long nid = LookupHashAlgorithmNID(TextView::Ref(first));
  if (nid != HashAlgorithmNID::kNone) {
    std::string_view hex;
    if (!next(hex))
      return;
    hash_ = ReadDigest(nid, hex);
    if (hash_)
      kind_ = DynamicDownload;
    return;
  }
  uint32_t action = 0;
  if (!ReadNumber(first, action) || action == 0)
    return;
  action_ = ActionID(action);
  std::string_view second;
  if (!next(second))
    return;
  uint32_t index = 0;
  // A plain number is an index, so "42/7" is index 7 of action 42, and index 0 is accepted
  // although action 0 is not.
  if (ReadNumber(second, index)) {
    index_ = index;
    kind_ = IndexedDownload;
    return;
  }
  constexpr std::string_view kList = "dl_";
  if (second.substr(0, kList.size()) != kList)
    return;
  const std::string_view rest = second.substr(kList.size());
  uint32_t named = 0;
  // The number after "dl_" must repeat the action: "42/dl_42_x" gives "42". Without a further "_",
  // find returns npos and substr takes the whole rest, so "42/dl_42" matches too.
  if (ReadNumber(rest.substr(0, rest.find('_')), named) && named == action)
    kind_ = URLRequest;
}

ActionID DownloadURLInfo::Action() const {
  if (!action_)
    throw NoSuchDownloadURLComponent();
  return *action_;
}

uint32_t DownloadURLInfo::Index() const {
  if (!index_)
    throw NoSuchDownloadURLComponent();
  return *index_;
}

const OpenSSLHashValue& DownloadURLInfo::Hash() const {
  if (!hash_)
    throw NoSuchDownloadURLComponent();
  return *hash_;
}
