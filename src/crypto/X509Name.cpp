#include "crypto/X509Name.h"

#include <openssl/obj_mac.h>

#include <climits>

#include "core/Streams.h"
#include "crypto/BIO.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/OpenSSLInitialization.h"

void DisposeX509_NAMEHandle::Dispose(X509_NAME* name) const noexcept {
  AutoX509_NAME::DisposeX509_NAME(name);
}

void DisposeX509_REQHandle::Dispose(X509_REQ* request) const noexcept {
  AutoX509_REQ::DisposeX509_REQ(request);
}

void AutoX509_NAME::DisposeX509_NAME(X509_NAME* name) noexcept {
  if (name != nullptr)
    CryptoLib::X509_NAME_free(name);
}

void AutoX509_REQ::DisposeX509_REQ(X509_REQ* request) noexcept {
  if (request != nullptr)
    CryptoLib::X509_REQ_free(request);
}

void AutoX509_REQ::swap(AutoX509_REQ& other) noexcept {
  X509_REQ* mine = Release();
  Reset(other.Release());
  other.Reset(mine);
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

namespace {

const ASN1_STRING* FirstEntryValue(X509_NAME* name, int nid) {
  if (name == nullptr)
    return nullptr;
  const int index = CryptoLib::X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0)
    return nullptr;
  X509_NAME_ENTRY* entry = CryptoLib::X509_NAME_get_entry(name, index);
  return entry == nullptr ? nullptr : CryptoLib::X509_NAME_ENTRY_get_data(entry);
}

} // namespace

ConstData FirstNameEntry(X509_NAME* name, int nid) {
  const ASN1_STRING* value = FirstEntryValue(name, nid);
  if (value == nullptr)
    return ConstData();
  const int length = CryptoLib::ASN1_STRING_length(value);
  return ConstData(CryptoLib::ASN1_STRING_get0_data(value), static_cast<uint32_t>(length > 0 ? length : 0));
}

bool CanCreateASCIIOnlySubjectNames() {
  static const uint8_t letters[] = {'A', 'B'};
  AutoX509_NAME name = CreateX509_NAME();
  AddEntry(name, NID_commonName, UStringRef<USAscii>(letters, letters + sizeof letters), 0);
  const ASN1_STRING* value = FirstEntryValue(name, NID_commonName);
  return value != nullptr && CryptoLib::ASN1_STRING_type(value) == V_ASN1_PRINTABLESTRING;
}

AutoX509_REQ CreateX509_REQ() {
  AutoX509_REQ request(CryptoLib::X509_REQ_new());
  if (request.Get() == nullptr)
    throw CreateX509_REQFailed();
  return request;
}

void SetVersion(X509_REQ* request, long version) {
  if (CryptoLib::X509_REQ_set_version(request, version) == 0)
    throw SetX509_REQVersion_Failed();
}

void SetSubjectName(X509_REQ* request, X509_NAME* name) {
  if (CryptoLib::X509_REQ_set_subject_name(request, name) == 0)
    throw SetX509_REQSubjectName_Failed();
}

void SetPublicKey(X509_REQ* request, EVP_PKEY* key) {
  if (CryptoLib::X509_REQ_set_pubkey(request, key) == 0)
    throw SetX509_REQPublicKey_Failed();
}

void Sign(X509_REQ* request, EVP_PKEY* key, const EVP_MD* digest) {
  // The answer is the signature's length, 0 on failure.
  if (CryptoLib::X509_REQ_sign(request, key, digest) == 0)
    throw SignX509_REQ_Failed();
}

AutoX509_REQ PEMReadX509_REQ(BIO* bio) {
  AutoX509_REQ request(CryptoLib::PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
  if (request.Get() == nullptr)
    throw PEMReadX509_REQ_Failed();
  return request;
}

std::string PEMWriteX509_REQString(X509_REQ* request) {
  CheckOpenSSLInitialized();
  std::string text;
  StringReceiver receiver(text);
  int written;
  {
    AutoBIO bio = NewWritingBIO(receiver);
    written = CryptoLib::PEM_write_bio_X509_REQ(bio, request);
  }
  if (written == 0)
    throw PEMWriteX509_REQ_Failed();
  return text;
}

AutoX509_REQ PEMReadX509_REQString(ConstData text) {
  CheckOpenSSLInitialized();
  AutoBIO bio = NewBIO(text);
  return PEMReadX509_REQ(bio);
}
