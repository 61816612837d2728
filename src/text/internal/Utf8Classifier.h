#pragma once

// The one description of UTF-8 byte sequences that the transcoders, the
// validator and the line reader share, so that they can never disagree on
// what is well formed. Strict UTF-8: a lead byte admits only the second bytes
// that keep the value off overlong forms, surrogates and values above
// U+10FFFF. The old, wide form (leads up to 0xFD, sequences up to six bytes)
// is kept only for sizing bad input and cutting text at a character.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Utf8Classifier {

struct Lead {
  uint8_t length;    // bytes of a well-formed sequence it starts; 0 when it starts none
  uint8_t low, high; // range of the second byte
  uint8_t announced; // bytes the old wide form announces (1 for ASCII); 0 for trail bytes, FE and FF
};

constexpr Lead MakeLead(unsigned b) {
  Lead lead{0, 0x80, 0xBF, 0};
  if (b < 0x80)
    lead = {1, 0, 0, 1};
  else if (b < 0xC0)
    lead.announced = 0;
  else if (b < 0xE0)
    lead = {uint8_t(b >= 0xC2 ? 2 : 0), 0x80, 0xBF, 2};
  else if (b < 0xF0)
    lead = {3, uint8_t(b == 0xE0 ? 0xA0 : 0x80), uint8_t(b == 0xED ? 0x9F : 0xBF), 3};
  else if (b < 0xF8)
    lead = {uint8_t(b <= 0xF4 ? 4 : 0), uint8_t(b == 0xF0 ? 0x90 : 0x80), uint8_t(b == 0xF4 ? 0x8F : 0xBF),
            4};
  else if (b < 0xFC)
    lead.announced = 5;
  else if (b < 0xFE)
    lead.announced = 6;
  return lead;
}

struct LeadTable {
  Lead entries[256];
  constexpr LeadTable() : entries() {
    for (unsigned b = 0; b < 256; ++b)
      entries[b] = MakeLead(b);
  }
};

inline constexpr LeadTable kLeads{};

inline const Lead& LeadOf(uint8_t b) {
  return kLeads.entries[b];
}

inline bool IsTrail(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// Bytes the old wide form announces for a lead byte: 1 for ASCII, 2..6 for C0..FD, 0 for the others.
inline unsigned AnnouncedLength(uint8_t lead) {
  return LeadOf(lead).announced;
}

enum class Step { Complete, NeedMore, Invalid };

// Classifies the first k bytes (k >= 1) of a sequence: Complete with the value when they form one whole
// character, NeedMore when they are a proper prefix of one, Invalid when no well-formed sequence starts so.
inline Step Classify(const uint8_t* s, unsigned k, uint32_t& value) {
  const uint8_t b0 = s[0];
  if (b0 < 0x80) {
    value = b0;
    return Step::Complete;
  }
  const Lead& lead = LeadOf(b0);
  if (lead.length == 0)
    return Step::Invalid;
  if (k >= 2 && (s[1] < lead.low || s[1] > lead.high))
    return Step::Invalid;
  for (unsigned i = 2; i < k && i < lead.length; ++i)
    if (!IsTrail(s[i]))
      return Step::Invalid;
  if (k < lead.length)
    return Step::NeedMore;
  if (lead.length == 2)
    value = (uint32_t(b0 & 0x1F) << 6) | (s[1] & 0x3F);
  else if (lead.length == 3)
    value = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  else
    value = (uint32_t(b0 & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) | (uint32_t(s[2] & 0x3F) << 6) |
            (s[3] & 0x3F);
  return Step::Complete;
}

// Length of the well-formed sequence at p (bytes up to end), or 0 when there is none.
inline std::size_t WellFormedLength(const uint8_t* p, const uint8_t* end) {
  const Lead& lead = LeadOf(p[0]);
  const std::size_t length = lead.length;
  if (length <= 1)
    return length;
  if (static_cast<std::size_t>(end - p) < length || p[1] < lead.low || p[1] > lead.high)
    return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (!IsTrail(p[i]))
      return 0;
  return length;
}

// The first byte at or after p that is not ASCII, or end. Runs of ASCII, the bulk of most text, are passed
// eight bytes at a time.
inline const uint8_t* SkipAscii(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & 0x8080808080808080ull) != 0)
      break;
    p += 8;
  }
  while (p != end && *p < 0x80)
    ++p;
  return p;
}

} // namespace Utf8Classifier
