#include "crypto/ASN1Values.h"

#include "crypto/CryptoFunctions.h"

void DisposeASN1IntegerHandle::Dispose(ASN1_INTEGER* value) const noexcept {
  AutoASN1Integer::DisposeASN1Integer(value);
}
void DisposeASN1UTCTimeHandle::Dispose(ASN1_TIME* value) const noexcept {
  AutoASN1UTCTime::DisposeASN1UTCTime(value);
}

void AutoASN1Integer::DisposeASN1Integer(ASN1_INTEGER* value) noexcept {
  if (value != nullptr)
    CryptoLib::ASN1_INTEGER_free(value);
}

void AutoASN1UTCTime::DisposeASN1UTCTime(ASN1_TIME* value) noexcept {
  if (value != nullptr)
    CryptoLib::ASN1_UTCTIME_free(value);
}

AutoASN1Integer NewASN1Integer(long value) {
  AutoASN1Integer integer(CryptoLib::ASN1_INTEGER_new());
  if (integer.Get() == nullptr || CryptoLib::ASN1_INTEGER_set(integer.Get(), value) != 1)
    throw NewASN1IntegerFailed();
  return integer;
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
