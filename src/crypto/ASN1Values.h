#pragma once

// Owners of the crypto library's ASN.1 integers and times, and the makers of the values that certificates
// and signed attributes carry: integers from numbers, and UTC times from the library's clock.

#include <openssl/asn1.h>

#include <cstdint>

#include "core/Holders.h"
#include "crypto/OpenSSLError.h"

class NewASN1IntegerFailed : public OpenSSLError {};
class NewASN1UTCTimeFailed : public OpenSSLError {};
class NewASN1UTCTimeNowFailed : public OpenSSLError {};

struct DisposeASN1IntegerHandle {
  void Dispose(ASN1_INTEGER* value) const noexcept;
};
struct DisposeASN1UTCTimeHandle {
  void Dispose(ASN1_TIME* value) const noexcept;
};

class AutoASN1Integer : public Owned<ASN1_INTEGER*, DisposeASN1IntegerHandle> {
public:
  using Owned::Owned;
  static void DisposeASN1Integer(ASN1_INTEGER* value) noexcept;
};

// A UTCTime, or a GeneralizedTime for years outside 1950-2049 (the library chooses).
class AutoASN1UTCTime : public Owned<ASN1_TIME*, DisposeASN1UTCTimeHandle> {
public:
  using Owned::Owned;
  static void DisposeASN1UTCTime(ASN1_TIME* value) noexcept;
};

// Negative values included.
AutoASN1Integer NewASN1Integer(long value);
// The current time of the library's clock plus the seconds.
AutoASN1UTCTime NewASN1UTCTime(long seconds);
AutoASN1UTCTime NewASN1UTCTimeNow();
