#include "text/NamedEncoding.h"

#include <cstring>

#include "text/Lexer.h"

namespace {

// Sorted by alias in unsigned byte order (the table is searched by halving),
// ended by the row of the default (no canonical name).
constexpr TokenTableAssociation<const char*> kAliasRows[] = {
    {"ansi_x3.4-1968", "us-ascii"},
    {"ansi_x3.4-1986", "us-ascii"},
    {"ascii", "us-ascii"},
    {"cp367", "us-ascii"},
    {"cp819", "iso-8859-1"},
    {"csascii", "us-ascii"},
    {"csisolatin1", "iso-8859-1"},
    {"ibm367", "us-ascii"},
    {"ibm819", "iso-8859-1"},
    {"iso-ir-100", "iso-8859-1"},
    {"iso-ir-6", "us-ascii"},
    {"iso646-us", "us-ascii"},
    {"iso_646.irv:1991", "us-ascii"},
    {"iso_8859-1", "iso-8859-1"},
    {"iso_8859-1:1987", "iso-8859-1"},
    {"l1", "iso-8859-1"},
    {"latin1", "iso-8859-1"},
    {"us", "us-ascii"},
    {nullptr, nullptr},
};

const TokenTable<const char*>& Aliases() {
  static const TokenTable<const char*> table(kAliasRows);
  return table;
}

} // namespace

IANANamedTextEncoding::IANANamedTextEncoding() = default;

IANANamedTextEncoding::IANANamedTextEncoding(ConstData name) : name_(name) {}

ConstData IANANamedTextEncoding::Name() const {
  return name_.AsConstData();
}

IANANamedTextEncoding NormalizeIANAEncoding(IANANamedTextEncoding encoding) {
  ConstData name = encoding.Name();
  unsigned char folded[IANANamedTextEncoding::kMaxNameLength];
  unsigned int n = name.Length();
  for (unsigned int i = 0; i < n; ++i) {
    unsigned char b = name.Start()[i];
    folded[i] = (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
  }
  ConstData foldedData(folded, n);
  if (const char* canonical = Aliases()[foldedData])
    return IANANamedTextEncoding(ConstData(canonical, static_cast<unsigned int>(std::strlen(canonical))));
  return IANANamedTextEncoding(foldedData);
}

bool operator==(IANANamedTextEncoding a, IANANamedTextEncoding b) {
  // Names spelt alike normalise alike; per-piece checks mostly meet this case.
  if (a.Name() == b.Name())
    return true;
  IANANamedTextEncoding na = NormalizeIANAEncoding(a);
  IANANamedTextEncoding nb = NormalizeIANAEncoding(b);
  // Normalised names have no ASCII capitals left, so bytewise equality is equality ignoring ASCII case.
  return na.Name() == nb.Name();
}
