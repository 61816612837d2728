#pragma once

// Owners of the crypto library's ASN.1 integers, bit strings and times, and the makers of the values that
// certificates, extensions and signed attributes carry: integers from numbers and back, named bits, and UTC
// times from the library's clock. Numbers are 32 bits wide, as the deployment's serial numbers are.

#include <openssl/asn1.h>

#include <cstdint>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/Time.h"
#include "crypto/OpenSSLError.h"

class NewASN1IntegerFailed : public OpenSSLError {};
class ASN1IntegerSetFailed : public OpenSSLError {};
class NewASN1BitStringFailed : public OpenSSLError {};
class ASN1BitStringSetBitFailed : public OpenSSLError {};
class NewASN1UTCTimeFailed : public OpenSSLError {};
class NewASN1UTCTimeNowFailed : public OpenSSLError {};
class NewASN1OctetStringFailed : public OpenSSLError {};
class DuplicateASN1OctetStringFailed : public OpenSSLError {};
class ASN1OctetStringSetFailed : public OpenSSLError {};
// A time that is not YYMMDDHHMMSSZ or YYYYMMDDHHMMSSZ, or not a real date and time of day.
class InvalidASN1_TIME : public DebuggableException {};

struct DisposeASN1IntegerHandle {
  void Dispose(ASN1_INTEGER* value) const noexcept;
};
struct DisposeASN1BitStringHandle {
  void Dispose(ASN1_BIT_STRING* value) const noexcept;
};
struct DisposeASN1OctetStringHandle {
  void Dispose(ASN1_OCTET_STRING* value) const noexcept;
};
struct DisposeASN1UTCTimeHandle {
  void Dispose(ASN1_TIME* value) const noexcept;
};

class AutoASN1Integer : public Owned<ASN1_INTEGER*, DisposeASN1IntegerHandle> {
public:
  using Owned::Owned;
  static void DisposeASN1Integer(ASN1_INTEGER* value) noexcept;
};

class AutoASN1BitString : public Owned<ASN1_BIT_STRING*, DisposeASN1BitStringHandle> {
public:
  using Owned::Owned;
  static void DisposeASN1BitString(ASN1_BIT_STRING* value) noexcept;
};

class AutoASN1OctetString : public Owned<ASN1_OCTET_STRING*, DisposeASN1OctetStringHandle> {
public:
  using Owned::Owned;
  static void DisposeASN1OctetString(ASN1_OCTET_STRING* value) noexcept;
};

// A UTCTime, or a GeneralizedTime for years outside 1950-2049 (the library chooses).
class AutoASN1UTCTime : public Owned<ASN1_TIME*, DisposeASN1UTCTimeHandle> {
public:
  using Owned::Owned;
  static void DisposeASN1UTCTime(ASN1_TIME* value) noexcept;
};

// Zero.
AutoASN1Integer NewASN1Integer();
// Negative values included.
AutoASN1Integer NewASN1Integer(long value);
void Set(ASN1_INTEGER* integer, long value);
// The value as a signed 32-bit number, its magnitude's bytes read big-endian: -1 for a magnitude longer than
// four bytes (and for a null integer), so a serial number of five bytes never passes for a small one.
int32_t AsLong(const ASN1_INTEGER* integer);

// Empty.
AutoASN1BitString NewASN1BitString();
// Bit 0 is the most significant bit of the first byte (named bit 0 of an X.509 bit string); an index past
// the string's end is clear.
bool GetBit(const ASN1_BIT_STRING* bits, int index);
// Lengthens the string as needed.
void SetBit(ASN1_BIT_STRING* bits, int index, bool value);

// The current time of the library's clock plus the seconds.
AutoASN1UTCTime NewASN1UTCTime(long seconds);
AutoASN1UTCTime NewASN1UTCTimeNow();
// The time object's instant (its own zone applied).
AutoASN1UTCTime NewASN1UTCTime(const TimeObject& time);
// The calendar reading in GMT. Only the zone-less forms are accepted (13 or 15 characters ending in "Z"); the
// string's ASN.1 type is not consulted. A two-digit year below 50 is in the 2000s.
TimeObject ReadASN1_TIME(const ASN1_TIME* time);

// Empty.
AutoASN1OctetString NewASN1OctetString();
AutoASN1OctetString NewASN1OctetString(ConstData bytes);
AutoASN1OctetString DuplicateASN1OctetString(const ASN1_OCTET_STRING* value);
void SetOctetString(ASN1_OCTET_STRING* value, ConstData bytes);
// Valid while the string lives unchanged.
ConstData AsConstData(const ASN1_STRING* value);
