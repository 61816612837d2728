#include "crypto/ASN1Values.h"

#include "crypto/CryptoFunctions.h"

void DisposeASN1IntegerHandle::Dispose(ASN1_INTEGER* value) const noexcept {
  AutoASN1Integer::DisposeASN1Integer(value);
}
void DisposeASN1BitStringHandle::Dispose(ASN1_BIT_STRING* value) const noexcept {
  AutoASN1BitString::DisposeASN1BitString(value);
}
void DisposeASN1OctetStringHandle::Dispose(ASN1_OCTET_STRING* value) const noexcept {
  AutoASN1OctetString::DisposeASN1OctetString(value);
}
void DisposeASN1UTCTimeHandle::Dispose(ASN1_TIME* value) const noexcept {
  AutoASN1UTCTime::DisposeASN1UTCTime(value);
}

void AutoASN1Integer::DisposeASN1Integer(ASN1_INTEGER* value) noexcept {
  if (value != nullptr)
    CryptoLib::ASN1_INTEGER_free(value);
}

void AutoASN1BitString::DisposeASN1BitString(ASN1_BIT_STRING* value) noexcept {
  if (value != nullptr)
    CryptoLib::ASN1_BIT_STRING_free(value);
}

void AutoASN1OctetString::DisposeASN1OctetString(ASN1_OCTET_STRING* value) noexcept {
  if (value != nullptr)
    CryptoLib::ASN1_OCTET_STRING_free(value);
}

void AutoASN1UTCTime::DisposeASN1UTCTime(ASN1_TIME* value) noexcept {
  if (value != nullptr)
    CryptoLib::ASN1_UTCTIME_free(value);
}

AutoASN1Integer NewASN1Integer() {
  AutoASN1Integer integer(CryptoLib::ASN1_INTEGER_new());
  if (integer.Get() == nullptr)
    throw NewASN1IntegerFailed();
  return integer;
}

AutoASN1Integer NewASN1Integer(long value) {
  AutoASN1Integer integer = NewASN1Integer();
  Set(integer, value);
  return integer;
}

void Set(ASN1_INTEGER* integer, long value) {
  if (integer == nullptr || CryptoLib::ASN1_INTEGER_set(integer, value) != 1)
    throw ASN1IntegerSetFailed();
}

int32_t AsLong(const ASN1_INTEGER* integer) {
  if (integer == nullptr)
    return -1;
  const int length = CryptoLib::ASN1_STRING_length(integer);
  if (length > 4)
    return -1;
  const unsigned char* bytes = CryptoLib::ASN1_STRING_get0_data(integer);
  uint32_t value = 0;
  for (int i = 0; i < length; ++i)
    value = (value << 8) | bytes[i];
  if (CryptoLib::ASN1_STRING_type(integer) == V_ASN1_NEG_INTEGER)
    value = 0u - value;
  return static_cast<int32_t>(value);
}

AutoASN1BitString NewASN1BitString() {
  AutoASN1BitString bits(CryptoLib::ASN1_BIT_STRING_new());
  if (bits.Get() == nullptr)
    throw NewASN1BitStringFailed();
  return bits;
}

bool GetBit(const ASN1_BIT_STRING* bits, int index) {
  return bits != nullptr && index >= 0 && CryptoLib::ASN1_BIT_STRING_get_bit(bits, index) == 1;
}

void SetBit(ASN1_BIT_STRING* bits, int index, bool value) {
  if (bits == nullptr || index < 0 || CryptoLib::ASN1_BIT_STRING_set_bit(bits, index, value ? 1 : 0) != 1)
    throw ASN1BitStringSetBitFailed();
}

AutoASN1UTCTime NewASN1UTCTime(long seconds) {
  AutoASN1UTCTime time(CryptoLib::X509_gmtime_adj(nullptr, seconds));
  if (time.Get() == nullptr)
    throw NewASN1UTCTimeFailed();
  return time;
}

AutoASN1UTCTime NewASN1UTCTimeNow() {
  AutoASN1UTCTime time(CryptoLib::X509_gmtime_adj(nullptr, 0));
  if (time.Get() == nullptr)
    throw NewASN1UTCTimeNowFailed();
  return time;
}

AutoASN1UTCTime NewASN1UTCTime(const TimeObject& time) {
  const TimeObject epoch;
  AutoASN1UTCTime value(CryptoLib::ASN1_TIME_set(nullptr, static_cast<time_t>(time - epoch)));
  if (value.Get() == nullptr)
    throw NewASN1UTCTimeFailed();
  return value;
}

namespace {

unsigned TwoDigits(const unsigned char* text) {
  return (text[0] - '0') * 10u + (text[1] - '0');
}

} // namespace

TimeObject ReadASN1_TIME(const ASN1_TIME* time) {
  if (time == nullptr)
    throw InvalidASN1_TIME();
  const unsigned char* text = CryptoLib::ASN1_STRING_get0_data(time);
  const int length = CryptoLib::ASN1_STRING_length(time);
  if (text == nullptr || (length != 13 && length != 15) || text[length - 1] != 'Z')
    throw InvalidASN1_TIME();
  for (int i = 0; i < length - 1; ++i)
    if (text[i] < '0' || text[i] > '9')
      throw InvalidASN1_TIME();
  const unsigned char* fields = text + (length - 13);
  const unsigned yy = TwoDigits(fields);
  const unsigned century = length == 15 ? TwoDigits(text) : (fields[0] < '5' ? 20u : 19u);
  const unsigned month = TwoDigits(fields + 2);
  if (month < 1 || month > 12)
    throw InvalidASN1_TIME();
  const TimeObject result(
      DateRecord(static_cast<uint8_t>(TwoDigits(fields + 4)), static_cast<Month>(month), century * 100 + yy),
      TimeOfDay(static_cast<uint8_t>(TwoDigits(fields + 6)), static_cast<uint8_t>(TwoDigits(fields + 8)),
                static_cast<uint8_t>(TwoDigits(fields + 10))),
      TimeZone(0));
  if (!result.Valid())
    throw InvalidASN1_TIME();
  return result;
}

AutoASN1OctetString NewASN1OctetString() {
  AutoASN1OctetString value(CryptoLib::ASN1_OCTET_STRING_new());
  if (value.Get() == nullptr)
    throw NewASN1OctetStringFailed();
  return value;
}

AutoASN1OctetString NewASN1OctetString(ConstData bytes) {
  AutoASN1OctetString value = NewASN1OctetString();
  SetOctetString(value, bytes);
  return value;
}

AutoASN1OctetString DuplicateASN1OctetString(const ASN1_OCTET_STRING* value) {
  AutoASN1OctetString copy(value == nullptr ? nullptr : CryptoLib::ASN1_OCTET_STRING_dup(value));
  if (copy.Get() == nullptr)
    throw DuplicateASN1OctetStringFailed();
  return copy;
}

void SetOctetString(ASN1_OCTET_STRING* value, ConstData bytes) {
  if (value == nullptr ||
      CryptoLib::ASN1_OCTET_STRING_set(value, bytes.Start(), static_cast<int>(bytes.Length())) != 1)
    throw ASN1OctetStringSetFailed();
}

ConstData AsConstData(const ASN1_STRING* value) {
  if (value == nullptr)
    return ConstData();
  return ConstData(CryptoLib::ASN1_STRING_get0_data(value),
                   static_cast<uint32_t>(CryptoLib::ASN1_STRING_length(value)));
}
