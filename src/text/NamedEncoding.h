#pragma once

// An encoding chosen at run time by its IANA character-set name.

#include "core/Bytes.h"

class IANANamedTextEncoding {
public:
  // Code unit of text in a run-time-named encoding.
  using Unit = unsigned char;
  static constexpr unsigned int kMaxNameLength = 48u;

  // The empty name: an encoding not named yet (views made from raw bytes).
  IANANamedTextEncoding();
  // Throws ConstDataCapacityExceeded for a name longer than 48 bytes.
  explicit IANANamedTextEncoding(ConstData name);

  // The bytes of the name, as given (not normalised).
  ConstData Name() const;
  bool IsUnnamed() const { return Name().Length() == 0; }

private:
  ConstDataOfCapacity<kMaxNameLength> name_;
};

// Folds ASCII capitals to small letters and maps the aliases of US-ASCII and
// ISO-8859-1 to "us-ascii" and "iso-8859-1"; other names are only folded.
IANANamedTextEncoding NormalizeIANAEncoding(IANANamedTextEncoding encoding);

// Equal when the normalised names are equal ignoring ASCII case.
bool operator==(IANANamedTextEncoding a, IANANamedTextEncoding b);
inline bool operator!=(IANANamedTextEncoding a, IANANamedTextEncoding b) {
  return !(a == b);
}
