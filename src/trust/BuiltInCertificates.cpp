#include "trust/internal/BuiltInCertificates.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/Base64.h"

namespace {

#if __has_include("trust/MastheadCertificates.inc")
// Base64 of each certificate's DER, in the order of BuiltInCertificate.
const char* const kBuiltIn[] = {
#include "trust/MastheadCertificates.inc"
};
#else
// Builds without the generated list (the fuzz build) have no certificates: parsing them fails.
const char* const kBuiltIn[] = {"", "", "", "", ""};
#endif

} // namespace

ConstData BuiltInCertificateDER(BuiltInCertificate which) {
  static const std::vector<std::string> decoded = [] {
    std::vector<std::string> all;
    for (const char* text : kBuiltIn) {
      const std::vector<unsigned char> der =
          Base64Decode(ConstData(text, static_cast<uint32_t>(std::strlen(text))));
      all.emplace_back(der.begin(), der.end());
    }
    return all;
  }();
  const std::string& der = decoded.at(static_cast<std::size_t>(which));
  return ConstData(der.data(), static_cast<uint32_t>(der.size()));
}
