/*
 * Holds an IPv4 or IPv6 address with an optional zone in one 16-byte form, and converts it from
 * socket addresses and to and from binary streams and text. An IPv4 address sits in bytes 12 to 15
 * with the first twelve zero, and ipv6_ tells which family the bytes mean; comparison, masking and
 * the streams rely on that layout. For text, AddrPiece classifies one run of digits and
 * ParseAddress assembles the pieces, while the functions around it differ in how they report
 * failure.
 */
#include "net/IPAddress.h"

#include <cstring>

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "core/Streams.h"
#include "net/SocketAddress.h"

namespace {

// Bytes 0 to 11 of an IPv4-mapped address; the IPv4 address follows in the last four, as in
// ::ffff:1.2.3.4.
const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool AllZero(const unsigned char* p, uint32_t n) noexcept {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != 0)
      return false;
  return true;
}

} // namespace

IPAddressUnified::IPAddressUnified() noexcept : ipv6_(false), valid_(true), address_{}, zone_{} {}

IPAddressUnified IPAddressUnified::Invalid() noexcept {
  IPAddressUnified a;
  a.valid_ = false;
  return a;
}

IPAddressUnified::IPAddressUnified(const UnifiedSockAddr& address) noexcept : IPAddressUnified() {
  if (address.sa.sa_family == AF_INET) {
    std::memcpy(address_ + 12, &address.in4.sin_addr, 4);
  } else if (address.sa.sa_family == AF_INET6) {
    ipv6_ = true;
    std::memcpy(address_, &address.in6.sin6_addr, 16);
    // A scope id becomes a zone in decimal, so 3 gives "3"; an id of 0 leaves the zone empty.
    if (address.in6.sin6_scope_id != 0) {
      // An exception that left this noexcept constructor would end the program, so a failure to
      // make the numeral marks the address invalid instead.
      try {
        SetZone(MakeAsciiDecimalNumeral(address.in6.sin6_scope_id, 0));
      } catch (...) {
        valid_ = false;
      }
    }
  } else {
    valid_ = false;
  }
}

// A mapped node gives its saved IPv4 address only when the caller asks for unmapping; otherwise
// the address is taken as the node holds it.
IPAddressUnified::IPAddressUnified(const SocketIPAddressNode& node, bool unmapIPv4) noexcept
    : IPAddressUnified(node.IsMapped() && unmapIPv4 ? node.SavedIPv4Address() : node.Address()) {}

IPAddressUnified::IPAddressUnified(unsigned char a, unsigned char b, unsigned char c,
                                   unsigned char d) noexcept
    : IPAddressUnified() {
  address_[12] = a;
  address_[13] = b;
  address_[14] = c;
  address_[15] = d;
}

IPAddressUnified::IPAddressUnified(uint16_t g0, uint16_t g1, uint16_t g2, uint16_t g3, uint16_t g4,
                                   uint16_t g5, uint16_t g6, uint16_t g7) noexcept
    : IPAddressUnified() {
  ipv6_ = true;
  const uint16_t groups[8] = {g0, g1, g2, g3, g4, g5, g6, g7};
  for (int i = 0; i < 8; ++i) {
    // The high byte goes first whatever the byte order of the machine: group 0x2001 is stored as
    // 0x20, 0x01.
    address_[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
    address_[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xFF);
  }
}

IPAddressUnified::IPAddressUnified(const OverlaidIpv4And6AddressBytes& bytes, ConstData zone) noexcept
    : IPAddressUnified() {
  ipv6_ = true;
  std::memcpy(address_, bytes.bytes, 16);
  SetZone(zone);
  // Bytes alone don't tell the family, so it is inferred: twelve zero bytes and no zone mean IPv4,
  // and a zone keeps the same bytes IPv6. The zone has to be set before this test.
  if (AllZero(address_, 12) && Zone().IsEmpty())
    ipv6_ = false;
}

// Unlike the constructor above, this one is IPv6 for every input. The text parser uses it so that
// "::1" does not turn into 0.0.0.1.
IPAddressUnified::IPAddressUnified(const local_in_addr6& bytes, ConstData zone) noexcept
    : IPAddressUnified() {
  ipv6_ = true;
  std::memcpy(address_, bytes.bytes, 16);
  SetZone(zone);
}

// Clears the whole field first, so no byte of a longer earlier zone is left behind a shorter new
// one. A zone longer than ZoneCapacity is cut.
void IPAddressUnified::SetZone(ConstData zone) noexcept {
  std::memset(zone_, 0, sizeof zone_);
  Data(zone_, ZoneCapacity) << zone.BoundedHead(ZoneCapacity);
}

ConstData IPAddressUnified::Zone() const noexcept {
  uint32_t n = 0;
  // A zone that fills the field has no zero byte after it, so the capacity ends the scan as well.
  while (n < ZoneCapacity && zone_[n] != 0)
    ++n;
  return ConstData(zone_, n);
}

IPAddressUnified IPAddressUnified::WithoutZone() const noexcept {
  IPAddressUnified copy = *this;
  std::memset(copy.zone_, 0, sizeof copy.zone_);
  return copy;
}

bool IPAddressUnified::isAnyAddress() const noexcept {
  return ipv6_ ? AllZero(address_, 16) : AllZero(address_ + 12, 4);
}

bool IPAddressUnified::isIPv4Mapped() const noexcept {
  return ipv6_ && std::memcmp(address_, kMappedPrefix, 12) == 0;
}

bool IPAddressUnified::unmapToIPV4() noexcept {
  if (!isIPv4Mapped())
    return false;
  ipv6_ = false;
  valid_ = true;
  // The prefix has to go, since comparison looks at all 16 bytes: with 0xFF 0xFF left in place the
  // result would differ from the same address built as IPv4.
  std::memset(address_, 0, 12);
  std::memset(zone_, 0, sizeof zone_);
  return true;
}

bool IPAddressUnified::mapIPV4IntoIPV6() noexcept {
  // An address that is IPv6 already, mapped or not, is left unchanged and reported as false, as is
  // an invalid one.
  if (ipv6_ || !valid_)
    return false;
  ipv6_ = true;
  std::memcpy(address_, kMappedPrefix, 12);
  std::memset(zone_, 0, sizeof zone_);
  return true;
}

bool IPAddressUnified::isLoopbackAddress() const noexcept {
  static const unsigned char loopback4[4] = {127, 0, 0, 1};
  // IPv4 and mapped addresses both keep the IPv4 part in the last four bytes, so one comparison
  // serves them; it matches exactly 127.0.0.1.
  if (!ipv6_ || isIPv4Mapped())
    return std::memcmp(address_ + 12, loopback4, 4) == 0;
  return *this == IPAddressUnified(0, 0, 0, 0, 0, 0, 0, 1);
}

// The choice by mode has to agree with LocalLoopbackPreferredFamilyString, which gives the same
// address as text.
IPAddressUnified IPAddressUnified::LocalLoopbackPreferredFamily(int mode) noexcept {
  if (mode == 1 || mode == 2)
    return IPAddressUnified(0, 0, 0, 0, 0, 0, 0, 1);
  return IPAddressUnified(127, 0, 0, 1);
}

UStringRef<UTF8> IPAddressUnified::LocalLoopbackPreferredFamilyString(int mode, bool bracketed) noexcept {
  // Brackets are put around the IPv6 form only, where the colons could be confused with the one
  // before a port.
  if (mode == 1 || mode == 2)
    return bracketed ? U8("[::1]") : U8("::1");
  return U8("127.0.0.1");
}

IPAddressUnified IPAddressUnified::createSubnetMask(uint32_t prefixLength) const noexcept {
  static const unsigned char partial[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
  IPAddressUnified mask;
  mask.ipv6_ = ipv6_;
  const uint32_t limit = ipv6_ ? 128 : 32;
  // A prefix longer than the family allows is cut to 32 or 128, which keeps the index below inside
  // the array.
  uint32_t bits = prefixLength < limit ? prefixLength : limit;
  uint32_t i = ipv6_ ? 0 : 12;
  for (; bits >= 8; bits -= 8)
    mask.address_[i++] = 0xFF;
  // For IPv4 and a prefix of 20, two bytes become 0xFF and 4 bits remain, giving 0xF0 and the mask
  // 255.255.240.0. With a full prefix no bits remain and the index is already 16, so nothing may
  // be written.
  if (bits > 0)
    mask.address_[i] = partial[bits];
  return mask;
}

uint32_t IPAddressUnified::prefixLengthOfMask() const noexcept {
  uint32_t count = 0;
  for (uint32_t i = ipv6_ ? 0 : 12; i < 16; ++i) {
    if (address_[i] == 0xFF) {
      count += 8;
      continue;
    }
    for (unsigned char b = address_[i]; b & 0x80; b = static_cast<unsigned char>(b << 1))
      ++count;
    break;
  }
  return count;
}

IPAddressUnified IPAddressUnified::maskThisAddress(const IPAddressUnified& mask, bool invert) const noexcept {
  IPAddressUnified copy = *this;
  // A mask of the other family is not applied: the address comes back unchanged, with no error.
  if (mask.ipv6_ != ipv6_)
    return copy;
  for (int i = 0; i < 16; ++i) {
    const unsigned char m = invert ? static_cast<unsigned char>(~mask.address_[i]) : mask.address_[i];
    copy.address_[i] = static_cast<unsigned char>(copy.address_[i] & m);
  }
  return copy;
}

IPAddressUnified IPAddressUnified::maskThisAddress(uint32_t prefixLength, bool invert) const noexcept {
  return maskThisAddress(createSubnetMask(prefixLength), invert);
}

IPAddressUnified IPAddressUnified::createBroadcastAddress(const IPAddressUnified& mask, unsigned char scope,
                                                          unsigned char group) const noexcept {
  IPAddressUnified result = *this;
  if (!ipv6_) {
    for (int i = 12; i < 16; ++i)
      result.address_[i] = static_cast<unsigned char>(address_[i] | ~mask.address_[i]);
    return result;
  }
  // IPv6 has multicast in place of broadcast, so the mask and the address's own bytes are not
  // used. Scope 2 and group 1 give ff02::1, without a zone.
  std::memset(result.address_, 0, 16);
  std::memset(result.zone_, 0, sizeof result.zone_);
  result.address_[0] = 0xFF;
  result.address_[1] = scope;
  result.address_[15] = group;
  return result;
}

uint32_t IPAddressUnified::BroadcastAddressCountOfThisMask() const noexcept {
  const uint32_t last = (uint32_t{address_[12]} << 24) | (uint32_t{address_[13]} << 16) |
                        (uint32_t{address_[14]} << 8) | uint32_t{address_[15]};
  return ~last;
}

void IPAddressUnified::incrementAddress(unsigned char n) noexcept {
  uint32_t carry = n;
  for (int i = 15, first = ipv6_ ? 0 : 12; i >= first && carry != 0; --i) {
    const uint32_t sum = address_[i] + carry;
    address_[i] = static_cast<unsigned char>(sum & 0xFF);
    carry = sum >> 8;
  }
}

bool IPAddressUnified::isThisAnIPAddress(ConstData text) noexcept {
  return TryTextToIPAddress(text).isValid();
}

// A length of zero or less gives true.
bool IPAddressUnified::isSwatchOfBytesZero(const unsigned char* bytes, long length) noexcept {
  for (long i = 0; i < length; ++i)
    if (bytes[i] != 0)
      return false;
  return true;
}

bool operator==(const IPAddressUnified& a, const IPAddressUnified& b) noexcept {
  return a.ipv6_ == b.ipv6_ && std::memcmp(a.address_, b.address_, 16) == 0 && a.Zone() == b.Zone();
}

// IPv4 sorts before IPv6, then the bytes decide, then the zone. The bytes are stored high to low,
// so memcmp gives the numeric order.
bool operator<(const IPAddressUnified& a, const IPAddressUnified& b) noexcept {
  if (a.ipv6_ != b.ipv6_)
    return !a.ipv6_;
  const int c = std::memcmp(a.address_, b.address_, 16);
  if (c != 0)
    return c < 0;
  return Compare(a.Zone(), b.Zone()) < 0;
}

namespace {

// The IPv4 address of a mapped one; others unchanged.
IPAddressUnified AsIPv4WhenMapped(const IPAddressUnified& a) noexcept {
  IPAddressUnified copy = a;
  copy.unmapToIPV4();
  return copy;
}

} // namespace

bool IPAddressUnified::mappedEQ(const IPAddressUnified& other) const noexcept {
  const bool mine = isIPv4Mapped();
  const bool theirs = other.isIPv4Mapped();
  if (mine == theirs)
    return *this == other;
  const IPAddressUnified& unmappedSide = mine ? other : *this;
  if (!unmappedSide.ipv6_)
    return AsIPv4WhenMapped(*this) == AsIPv4WhenMapped(other);
  return false;
}

bool IPAddressUnified::mappedLT(const IPAddressUnified& other) const noexcept {
  const bool mine = isIPv4Mapped();
  const bool theirs = other.isIPv4Mapped();
  if (mine == theirs)
    return *this < other;
  const IPAddressUnified& unmappedSide = mine ? other : *this;
  if (!unmappedSide.ipv6_)
    return AsIPv4WhenMapped(*this) < AsIPv4WhenMapped(other);
  return *this < other;
}

// ---------------------------------------------------------------------------------------------------------
// Binary forms.

Data operator<<(Data out, IPAddressUnified::VariableSizedAddressOnlyStreamer<const IPAddressUnified> a) {
  return out << a.address.FamilyBytes();
}

Buffer& operator<<(Buffer& out,
                   IPAddressUnified::VariableSizedAddressOnlyStreamer<const IPAddressUnified> a) {
  const ConstData bytes = a.address.FamilyBytes();
  // Checked before writing, so a buffer that is too small gets no part of the address.
  if (out.FreeLength() < bytes.Length())
    throw DataOverflow();
  return out << bytes;
}

ConstData operator>>(ConstData in, IPAddressUnified::VariableSizedAddressOnlyStreamer<IPAddressUnified> a) {
  local_in_addr6 bytes{};
  // The stream carries no family, so the family that the target has before the read decides
  // whether 16 or 4 bytes are taken. The caller has to set it up accordingly.
  const bool ipv6 = a.address.isIPV6();
  const uint32_t size = ipv6 ? 16 : 4;
  if (in.Length() < size)
    throw NoMoreData();
  if (ipv6) {
    std::memcpy(bytes.bytes, in.Start(), 16);
    a.address = IPAddressUnified(bytes, ConstData());
  } else {
    a.address = IPAddressUnified(in[0], in[1], in[2], in[3]);
  }
  return ConstData(in.Start() + size, in.End());
}

ConstBuffer& operator>>(ConstBuffer& in,
                        IPAddressUnified::VariableSizedAddressOnlyStreamer<IPAddressUnified> a) {
  const ConstData rest = in.Remaining();
  if (a.address.isIPV6()) {
    if (rest.Length() < 16)
      throw NoMoreData();
    OverlaidIpv4And6AddressBytes bytes{};
    std::memcpy(bytes.bytes, rest.Start(), 16);
    a.address = IPAddressUnified(bytes, ConstData());
    in.Advance(16);
  } else {
    // Checked before the bytes are used, so on short input neither the target nor the read
    // position changes.
    if (rest.Length() < 4)
      throw NoMoreData();
    a.address = IPAddressUnified(rest[0], rest[1], rest[2], rest[3]);
    in.Advance(4);
  }
  return in;
}

Data operator<<(Data out, IPAddressUnified::FixedSizeAddressOnlyStreamer<const IPAddressUnified> a) {
  return out << a.address.AddressBytes();
}

ConstData operator>>(ConstData in, IPAddressUnified::FixedSizeAddressOnlyStreamer<IPAddressUnified> a) {
  if (in.Length() < 16)
    throw NoMoreData();
  OverlaidIpv4And6AddressBytes bytes{};
  std::memcpy(bytes.bytes, in.Start(), 16);
  // An IPv4 address is written as twelve zero bytes and its own four, and this constructor
  // recognizes that pattern, so the fixed form needs no family mark.
  a.address = IPAddressUnified(bytes, ConstData());
  return ConstData(in.Start() + 16, in.End());
}

Buffer& operator<<(Buffer& out,
                   IPAddressUnified::FixedSizeAddressAndZoneIndexStreamer<const IPAddressUnified> a) {
  // Both parts are checked for together, so an address is never written without its zone field.
  if (out.FreeLength() < 16 + IPAddressUnified::ZoneCapacity)
    throw DataOverflow();
  out << a.address.AddressBytes();
  return out << a.address.ZoneField();
}

ConstBuffer& operator>>(ConstBuffer& in,
                        IPAddressUnified::FixedSizeAddressAndZoneIndexStreamer<IPAddressUnified> a) {
  const ConstData rest = in.Remaining();
  if (rest.Length() < 16 + IPAddressUnified::ZoneCapacity)
    throw NoMoreData();
  OverlaidIpv4And6AddressBytes bytes{};
  std::memcpy(bytes.bytes, rest.Start(), 16);
  // The whole zone field is passed on with its padding; Zone() later ends at the first zero byte.
  // An empty zone also lets twelve zero bytes be read as IPv4.
  a.address = IPAddressUnified(bytes, ConstData(rest.Start() + 16, IPAddressUnified::ZoneCapacity));
  in.Advance(16 + IPAddressUnified::ZoneCapacity);
  return in;
}

// ---------------------------------------------------------------------------------------------------------
// Text parser: the text is cut into pieces at ".", ":" and "%", and the address assembled from the kinds and
// counts of the pieces.

namespace {

constexpr uint32_t kMaximumPieces = 20;

// One piece: the run of hexadecimal digits after a separator, up to its terminator.
struct AddrPiece {
  // Decides from the separator before the digits and the terminator after them whether the piece
  // can be a hexadecimal group, a decimal byte or neither. The pairs accepted for the two kinds
  // don't overlap, so a piece is never both: "12" before ':' is the group 0x12, before '.' the
  // byte 12.
  AddrPiece(unsigned char preceding, const unsigned char* begin, const unsigned char* end) noexcept
      : separator(preceding) {
    const unsigned char* p = begin;
    for (; p < end; ++p) {
      const unsigned char c = *p;
      if (c == 0 || c == '.' || c == ':' || c == '%')
        break;
      // Leaves valid false and the rest pointers null, so a caller has to test valid before it
      // goes on from restBegin.
      if (!Ascii::HexDigits().Contains(c))
        return; // invalid, no rest
    }
    digits = static_cast<uint32_t>(p - begin);
    terminator = p < end ? *p : 0;
    const ConstData text(begin, digits);
    // A zero byte ends the text just as its end does.
    restBegin = terminator == 0 ? end : p + 1;
    restEnd = end;

    bool hexRead = false;
    // Nothing between two colons is the "::" mark. It counts as a group of value 0, which is right
    // as it stands when it replaces just one group.
    if (digits == 0 && separator == ':' && terminator == ':') {
      hexValue = 0;
      hexRead = true;
    } else {
      hexRead = TryReadAsciiHexNumeral(text, hexValue) == ReadNumeralResult::Read;
    }
    if (hexRead && hexValue <= 0xFFFF) {
      // '?' stands for the start of the text. A first piece with no separator after it is refused,
      // so a bare "12" is no address.
      hexOK = (separator == '?' && digits > 0 && (terminator == ':' || terminator == '%')) ||
              (separator == ':' && digits > 0 && terminator == 0) ||
              (separator == ':' && (terminator == ':' || terminator == '%'));
    }
    if (digits > 0 && TryReadAsciiDecimalNumeral(text, decimalValue) == ReadNumeralResult::Read &&
        decimalValue <= 255) {
      decimalOK = (separator == '?' && terminator == '.') ||
                  (separator == '.' && (terminator == '.' || terminator == '%' || terminator == 0)) ||
                  (separator == ':' && terminator == '.');
    }
    valid = hexOK || decimalOK;
  }

  const unsigned char* restBegin = nullptr;
  const unsigned char* restEnd = nullptr;
  unsigned char terminator = 0;
  unsigned char separator;
  bool valid = false;
  bool hexOK = false;
  bool decimalOK = false;
  uint32_t decimalValue = 0;
  uint32_t hexValue = 0;
  uint32_t digits = 0;
};

enum class ParseOutcome { Address, Empty, NoAddress };

// Cuts the text into pieces, counts hexadecimal and decimal ones and then fits them into 16 bytes.
// The result is written only when the outcome is Address; otherwise it stays as the caller passed
// it.
ParseOutcome ParseAddress(ConstData text, IPAddressUnified& result) noexcept {
  const unsigned char* begin = text.Start();
  const unsigned char* end = text.End();
  if (begin > end)
    return ParseOutcome::NoAddress;
  // Kept apart from NoAddress because TryTextToIPAddress answers the two differently.
  if (begin == end || *begin == 0)
    return ParseOutcome::Empty;
  if (text == ConstData("::")) {
    result = IPAddressUnified(local_in_addr6{}, ConstData());
    return ParseOutcome::Address;
  }

  struct Kind {
    bool hex;
    uint32_t value;
  };
  Kind pieces[kMaximumPieces];
  uint32_t pieceCount = 0;
  uint32_t hexCount = 0;
  uint32_t decimalCount = 0;
  uint32_t firstDecimal = 0;
  bool haveDecimal = false;
  bool haveMarker = false;
  uint32_t markerIndex = 0;
  ConstData zone;

  // A leading colon is treated as if another stood before it, so the text "::1" starts with two
  // empty pieces, at index 0 and 1, and not one.
  unsigned char separator = *begin == ':' ? ':' : '?';
  const unsigned char* rest = begin;
  while (rest < end) {
    // The count checks at the end of the loop stop it earlier, at ten pieces at most; this one
    // guards the array by itself.
    if (pieceCount == kMaximumPieces)
      return ParseOutcome::NoAddress;
    const AddrPiece piece(separator, rest, end);
    if (!piece.valid)
      return ParseOutcome::NoAddress;
    rest = piece.restBegin;
    // Everything after '%' is the zone and is not cut further, so it may contain dots and colons.
    if (piece.terminator == '%') {
      zone = ConstData(rest, end);
      rest = end;
    }
    const uint32_t index = pieceCount++;
    if (piece.hexOK) {
      pieces[index] = Kind{true, piece.hexValue};
      ++hexCount;
      if (piece.digits == 0 && piece.separator == ':' && piece.terminator == ':') {
        // A second mark is allowed only when the first was at index 0, the two halves of a leading
        // "::". "1::2::3" has its first mark at index 1 and fails at the next.
        if (haveMarker && markerIndex > 0)
          return ParseOutcome::NoAddress;
        haveMarker = true;
        markerIndex = index;
      }
    } else {
      pieces[index] = Kind{false, piece.decimalValue};
      ++decimalCount;
      if (!haveDecimal) {
        haveDecimal = true;
        firstDecimal = index;
      }
    }
    // Eight groups or four decimal bytes complete an address, so text left after them is an error.
    if ((hexCount == 8 || decimalCount == 4) && rest < end)
      return ParseOutcome::NoAddress;
    // Four decimal bytes take the room of two groups, which leaves space for six.
    if (hexCount > 6 && decimalCount > 0)
      return ParseOutcome::NoAddress;
    separator = piece.terminator;
  }

  if (hexCount == 0) {
    if (decimalCount != 4)
      return ParseOutcome::NoAddress;
    result = IPAddressUnified(
        static_cast<unsigned char>(pieces[0].value), static_cast<unsigned char>(pieces[1].value),
        static_cast<unsigned char>(pieces[2].value), static_cast<unsigned char>(pieces[3].value));
    return ParseOutcome::Address;
  }
  if (decimalCount != 0 && decimalCount != 4)
    return ParseOutcome::NoAddress;
  // Six groups fill bytes 0 to 11 in front of an IPv4 tail; without a tail eight fill all 16.
  const uint32_t expected = decimalCount == 4 ? 6 : 8;

  uint32_t groups[8] = {};
  // With the full count each piece is its own group, and a "::" among them supplies its single
  // zero: "1:2:3::5:6:7:8" has eight pieces.
  if (hexCount == expected) {
    for (uint32_t k = 0; k < expected; ++k)
      groups[k] = pieces[k].value;
  } else if (hexCount < expected && haveMarker && markerIndex > 0) {
    for (uint32_t k = 0; k < markerIndex; ++k)
      groups[k] = pieces[k].value;
    // The pieces after the mark are placed from the end backwards, and the groups between stay
    // zero. "1::2:3" puts 1 in group 0, then 3 in group 7 and 2 in group 6. Decimal pieces are
    // passed over here and written into the last four bytes below.
    uint32_t group = expected;
    for (uint32_t k = pieceCount; k > markerIndex + 1;) {
      --k;
      if (pieces[k].hex)
        groups[--group] = pieces[k].value;
    }
  } else {
    return ParseOutcome::NoAddress;
  }

  local_in_addr6 bytes{};
  for (uint32_t k = 0; k < expected; ++k) {
    bytes.bytes[2 * k] = static_cast<unsigned char>(groups[k] >> 8);
    bytes.bytes[2 * k + 1] = static_cast<unsigned char>(groups[k] & 0xFF);
  }
  if (decimalCount == 4) {
    // The decimal bytes have to be the last four pieces, since they go into bytes 12 to 15.
    if (firstDecimal != pieceCount - 4)
      return ParseOutcome::NoAddress;
    for (uint32_t k = 0; k < 4; ++k)
      bytes.bytes[12 + k] = static_cast<unsigned char>(pieces[firstDecimal + k].value);
  }
  result = IPAddressUnified(bytes, zone);
  return ParseOutcome::Address;
}

} // namespace

IPAddressUnified TextToIPAddress(ConstData text) {
  IPAddressUnified result;
  // Empty text is refused here as well, unlike in TryTextToIPAddress.
  if (ParseAddress(text, result) != ParseOutcome::Address)
    throw NotAnIPAddress();
  return result;
}

IPAddressUnified UTextToIPAddress(const UStringRef<UTF8>& text) {
  return TextToIPAddress(ConstData(text.begin(), text.end()));
}

IPAddressUnified TryTextToIPAddress(ConstData text) noexcept {
  IPAddressUnified result;
  switch (ParseAddress(text, result)) {
  case ParseOutcome::Address:
    return result;
  case ParseOutcome::Empty:
    return IPAddressUnified();
  case ParseOutcome::NoAddress:
    break;
  }
  return IPAddressUnified::Invalid();
}

IPAddressUnified TryUTextToIPAddress(const UStringRef<UTF8>& text) noexcept {
  return TryTextToIPAddress(ConstData(text.begin(), text.end()));
}

// ---------------------------------------------------------------------------------------------------------
// Text writer.

USAsciiStringOfCapacity<60> IPAddressToText(const IPAddressUnified& address, bool asIPv6,
                                            enumIPAddressToTextFormat form, unsigned char separator,
                                            bool withZone, unsigned char zoneSeparator) {
  // Characters past 60 are dropped without an error. The address itself takes at most 45, six
  // groups with an IPv4 tail, so only a zone can be cut.
  char out[64];
  uint32_t n = 0;
  const auto put = [&](char c) {
    if (n < 60)
      out[n++] = c;
  };
  const auto putText = [&](ConstData d) {
    for (unsigned char c : d)
      put(static_cast<char>(c));
  };
  const ConstData bytes = address.AddressBytes();

  if (!address.isIPV6() && !asIPv6) {
    const char sep = separator == 0 ? '.' : static_cast<char>(separator);
    for (int i = 12; i < 16; ++i) {
      if (i > 12)
        put(sep);
      putText(MakeAsciiDecimalNumeral(bytes[i], 1));
    }
    return USAsciiStringOfCapacity<60>(ConstData(out, n));
  }

  const char sep = separator == 0 ? ':' : static_cast<char>(separator);
  // Shortening and the IPv4 tail need the colon; with another separator all eight groups are
  // written.
  const bool colon = sep == ':';
  const bool tail = colon && (form == IPAddressTextIPv4Tail || form == IPAddressTextCompressedIPv4Tail);
  const bool compress = colon && (form == IPAddressTextCompressed || form == IPAddressTextCompressedIPv4Tail);
  const int groupCount = tail ? 6 : 8;
  uint32_t groups[8];
  for (int g = 0; g < 8; ++g)
    groups[g] = (uint32_t{bytes[2 * g]} << 8) | bytes[2 * g + 1];

  // -1 matches no group index, so without a run to shorten the loop below writes every group.
  int runStart = -1;
  int runLength = 0;
  if (compress) {
    for (int g = 0; g < groupCount;) {
      if (groups[g] != 0) {
        ++g;
        continue;
      }
      int h = g;
      while (h < groupCount && groups[h] == 0)
        ++h;
      // A single zero group at the start stays written: a leading "::" counts as two pieces, so
      // "::1:2:3:4:5:6:7" would be text that the parser above refuses.
      const bool readable = !(g == 0 && h == 1);
      // Only a longer run replaces the one found, so the first of equal runs is shortened. A
      // single zero group after the start is shortened too.
      if (readable && h - g > runLength) {
        runStart = g;
        runLength = h - g;
      }
      g = h;
    }
  }

  for (int g = 0; g < groupCount;) {
    // One separator is written for the run and the next group writes its own, which makes the
    // "::". For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so g moves on to 7 and the
    // text is "2001:db8::1".
    if (g == runStart) {
      put(sep);
      g += runLength;
      // A run that reaches the end has no group after it to write the second separator: eight zero
      // groups give "::". With an IPv4 tail, the separator before the tail does this.
      if (g == groupCount && !tail)
        put(sep);
      continue;
    }
    if (g > 0)
      put(sep);
    if (form == IPAddressTextFull)
      putText(MakeAsciiHexNumeral(groups[g], 4));
    else
      putText(MakeAsciiHexNumeral(groups[g], 1));
    ++g;
  }
  if (tail) {
    put(sep);
    for (int i = 12; i < 16; ++i) {
      if (i > 12)
        put('.');
      putText(MakeAsciiDecimalNumeral(bytes[i], 1));
    }
  }
  // An IPv4 address never gets a zone, even when it is written in the IPv6 form.
  if (withZone && address.isIPV6() && !address.Zone().IsEmpty()) {
    put(zoneSeparator == 0 ? '%' : static_cast<char>(zoneSeparator));
    putText(address.Zone());
  }
  return USAsciiStringOfCapacity<60>(ConstData(out, n));
}
