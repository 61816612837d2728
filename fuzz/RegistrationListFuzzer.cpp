// Random bytes as an older registration list file through ReadRegistrationList. A reference reader of its
// own (lines split at CR and LF, fields at TAB, numbers digit by digit) says which lines are valid: the
// records read must be exactly the last valid line of each computer, with every field. Text that is not
// UTF-8 may only fail the whole read, and only when the reference finds it invalid; a byte-order mark of
// UTF-16 or UTF-32 turns the file into other text, so then only the records' keys are checked.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "FuzzSupport.h"
#include "platform/FileLineLoop.h"
#include "registration/LegacyRegistrationList.h"
#include "text/ICUResult.h"

namespace {

const FileLocation& ScratchFile() {
  return FuzzSupport::ScratchFile("RegistrationListFuzzer");
}

// Opening with "wb" empties the file, so a shorter input leaves nothing of the one before. fwrite
// is skipped for an empty input, whose pointer may be null, and fclose is checked because buffered
// bytes may fail to be written only then.
void WriteScratch(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(EncodingCast<std::string>(ScratchFile().PathRef()).c_str(), "wb");
  FuzzSupport::Check(file != nullptr);
  FuzzSupport::Check(size == 0 || std::fwrite(data, 1, size, file) == size);
  FuzzSupport::Check(std::fclose(file) == 0);
}

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool ValidUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // Only the first following byte has a narrowed range: after E0 it starts at A0, which shuts
      // out overlong forms, and after ED it ends at 9F, which shuts out surrogates. F0 and F4
      // below are bounded the same way, against overlong forms and values above U+10FFFF.
      low = c == 0xE0 ? 0xA0 : 0x80;
      high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      low = c == 0xF0 ? 0x90 : 0x80;
      high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size())
        return false;
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? low : 0x80) || d > (k == 1 ? high : 0xBF))
        return false;
    }
    i += n + 1;
  }
  return true;
}

// Keeps empty pieces, since a field is known by its position: "a", two TABs and "b" give three
// pieces. Empty text gives one empty piece.
std::vector<std::string> Split(const std::string& text, const std::string& separators) {
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (separators.find(c) != std::string::npos)
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  return pieces;
}

// Refuses empty text, signs and blanks, but takes leading zeros. The limit must be at least 9, or
// limit - digit could wrap around.
std::optional<uint64_t> Digits(const std::string& field, uint64_t limit) {
  if (field.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value cannot overflow. With the limit 4294967295 and value
    // 429496729, digit 5 gives a bound of 429496729 and passes, while digit 6 gives 429496728 and
    // is refused.
    if (value > (limit - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The length fits 32 bits because the entry point drops inputs above 1 MiB.
ConstData Bytes(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

std::string Text(ConstData d) {
  return std::string(reinterpret_cast<const char*>(d.Start()), d.Length());
}

// A record as text: every field, in order.
std::string Describe(const LegacyClientRegistration& r) {
  // Records from both readers are turned into text here and compared as such, so a field left out
  // would go unchecked. The bars keep neighbouring numbers apart: 1 and 23 differ from 12 and 3.
  std::string out = std::to_string(r.ComputerID) + (r.RelayMark ? "|R|" : "|-|") +
                    Text(IPAddressToText(r.IPAddress, false, IPAddressTextFull, 0, true, 0));
  const uint64_t numbers[] = {r.Field3,   r.RegistrationTime, r.Field5,  r.Field6,  r.Field7, r.IsRelay,
                              r.ParentID, r.Field10,          r.Field11, r.Field12, r.Field13};
  for (uint64_t n : numbers)
    out += "|" + std::to_string(n);
  // The "-" keeps a missing subnet or MAC address distinct from one that is present, even a MAC
  // address of 0.
  out += "|" +
         (r.Subnet.IsNull() ? std::string("-") : Text(IPSubnetToText(*r.Subnet, false, IPAddressTextFull)));
  out += "|" + (r.MACAddress.IsNull() ? std::string("-") : std::to_string(*r.MACAddress));
  out += std::string("|") + (r.IsWakeOnLANForwarder ? "1" : "0") + (r.IsProxyDevice ? "1" : "0");
  return out;
}

// The reference reading of one line.
std::optional<LegacyClientRegistration> Reference(const std::string& line) {
  std::vector<std::string> f = Split(line, "\t");
  // Computer ID, address, third field and registration time are required, so a shorter line is
  // invalid. This also drops the empty pieces between CR and LF.
  if (f.size() < 4)
    return std::nullopt;
  // Pads missing trailing fields with empty text, so they count as left empty, and drops any
  // fields past the 17th.
  f.resize(17);
  LegacyClientRegistration r;
  const uint64_t u32 = 0xFFFFFFFFull, u64 = ~0ull;
  // Field numbers here count from 1, while direct uses of f count from 0: number(3, ...) reads
  // f[2], and f[13] is field 14. The target changes only when the whole field has been read.
  const auto number = [&](int i, uint64_t limit, auto& target) {
    const std::optional<uint64_t> v = Digits(f[i - 1], limit);
    if (!v)
      return false;
    target = static_cast<std::remove_reference_t<decltype(target)>>(*v);
    return true;
  };
  // Any number except 0 sets the flag, so "2" is true; 4294967296 exceeds the limit and makes the
  // line invalid.
  const auto flag = [&](int i, bool& target) {
    uint64_t v = 0;
    if (!number(i, u32, v))
      return false;
    target = v != 0;
    return true;
  };
  if (!number(1, u64, r.ComputerID) || !number(3, u32, r.Field3) || !number(4, u32, r.RegistrationTime))
    return std::nullopt;
  std::string address = f[1];
  if (address.rfind("Relay:", 0) == 0) {
    r.RelayMark = true;
    address.erase(0, 6);
  }
  // The address must always read, the subnet and MAC address only where given. One that fails
  // refuses the whole line, not just its field.
  try {
    r.IPAddress = TextToIPAddress(Bytes(address));
    if (!f[13].empty())
      r.Subnet = TextToIPSubnet(Bytes(f[13]));
    if (!f[14].empty())
      r.MACAddress = TextToMACAddress(Bytes(f[14]));
  } catch (const DebuggableException&) {
    return std::nullopt;
  }
  // An empty field leaves the record's default in place; a field with text must read.
  const auto optional = [&](int i, auto check) { return f[i - 1].empty() || check(i); };
  // The chain stops at the first bad field, leaving r half filled, which does no harm because r is
  // then not returned. Fields 14 and 15 are missing here because they were read above.
  const bool ok = optional(5, [&](int i) { return number(i, u32, r.Field5); }) &&
                  optional(6, [&](int i) { return flag(i, r.Field6); }) &&
                  optional(7, [&](int i) { return number(i, u32, r.Field7); }) &&
                  optional(8, [&](int i) { return flag(i, r.IsRelay); }) &&
                  optional(9, [&](int i) { return number(i, u64, r.ParentID); }) &&
                  optional(10, [&](int i) { return number(i, u32, r.Field10); }) &&
                  optional(11, [&](int i) { return number(i, u64, r.Field11); }) &&
                  optional(12, [&](int i) { return flag(i, r.Field12); }) &&
                  optional(13, [&](int i) { return number(i, u32, r.Field13); }) &&
                  optional(16, [&](int i) { return flag(i, r.IsWakeOnLANForwarder); }) &&
                  optional(17, [&](int i) { return flag(i, r.IsProxyDevice); });
  if (!ok)
    return std::nullopt;
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20)
    return 0;
  WriteScratch(data, size);
  std::string text(reinterpret_cast<const char*>(data), size);
  // FF FE also begins the UTF-32 little-endian mark. The big-endian one starts with zero bytes, so
  // its length is given; otherwise the string would be empty and match every input.
  const bool otherText = text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0 ||
                         text.rfind(std::string("\0\0\xFE\xFF", 4), 0) == 0;
  // The file keeps its UTF-8 mark, only the reference's copy loses it. Left in, it would become
  // part of the first computer ID and make that line invalid.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    text.erase(0, 3);

  LegacyClientRegistrations records;
  try {
    // Only the two exception types below are accepted; anything else leaves the function and ends
    // the run.
    records = ReadRegistrationList(ScratchFile());
  } catch (const CharacterSetResult&) {
    FuzzSupport::Check(otherText || !ValidUTF8(text));
    return 0;
  } catch (const ExpectedFileEncodingMismatch&) {
    FuzzSupport::Check(otherText || !ValidUTF8(text));
    return 0;
  }
  for (const auto& [id, record] : records)
    FuzzSupport::Check(id == record.ComputerID);
  if (otherText)
    return 0;
  // The other half of the encoding rule: a read that succeeds must have been given valid UTF-8.
  FuzzSupport::Check(ValidUTF8(text));

  // Assigning by computer ID lets a later valid line replace an earlier one, while a later invalid
  // line leaves it standing.
  std::map<uint64_t, std::string> expected;
  for (const std::string& line : Split(text, "\r\n"))
    if (const std::optional<LegacyClientRegistration> r = Reference(line))
      expected[r->ComputerID] = Describe(*r);
  // Equal sizes are needed as well as the loop below, which looks only at records that were read
  // and would miss one the reader dropped.
  FuzzSupport::Check(records.size() == expected.size());
  for (const auto& [id, record] : records) {
    const auto at = expected.find(id);
    FuzzSupport::Check(at != expected.end() && at->second == Describe(record));
  }
  return 0;
}
