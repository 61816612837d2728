/*
 * Copies a URL into a query value, escaping byte by byte.
 */
#include "gather/SiteURLQueryValue.h"

#include "core/TextView.h"

std::string SiteURLQueryValue(const UStringRef<UTF8>& siteURL) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : TextView::StdView(siteURL)) {
    const auto byte = static_cast<unsigned char>(c);
    // "%" is escaped too, so "%20" goes out as "%2520" and one decoding restores it.
    if (byte <= 0x20 || byte > 0x7E || c == '%' || c == '&' || c == '#' || c == '+') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}
