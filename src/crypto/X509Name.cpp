#include "crypto/X509Name.h"

#include <climits>

#include "crypto/CryptoFunctions.h"

void DisposeX509_NAMEHandle::Dispose(X509_NAME* name) const noexcept {
  AutoX509_NAME::DisposeX509_NAME(name);
}

void AutoX509_NAME::DisposeX509_NAME(X509_NAME* name) noexcept {
  if (name != nullptr)
    CryptoLib::X509_NAME_free(name);
}

AutoX509_NAME CreateX509_NAME() {
  AutoX509_NAME name(CryptoLib::X509_NAME_new());
  if (name.Get() == nullptr)
    throw CreateX509_NAME_Failed();
  return name;
}

void AddEntry(X509_NAME* name, int nid, const UStringRef<USAscii>& value, int set) {
  const std::size_t length = value.SizeInUnits();
  if (length > static_cast<std::size_t>(INT_MAX))
    throw AddX509_NAME_Entry_Failed();
  if (CryptoLib::X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, value.begin(), static_cast<int>(length),
                                            -1, set) == 0)
    throw AddX509_NAME_Entry_Failed();
}
