#include "trust/MastheadParameters.h"

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "core/Text.h"
#include "net/URLInfo.h"
#include "text/Lexer.h"
#include "trust/AllowableHashAlgorithms.h"
#include "trust/MastheadItem.h"

namespace {

// By gatherIntervalIndex.
constexpr const char* kIntervalNames[] = {"Fifteen Minutes", "Half Hour", "Hour",      "Eight Hours",
                                          "Half Day",        "Day",       "Two Days",  "Week",
                                          "Two Weeks",       "Month",     "Two Months"};

const TokenTable<uint32_t>& ControllerWords() {
  // Exact bytes: "Client" is not "client" and falls to console, as any unknown word does.
  static constexpr TokenTableAssociation<uint32_t> rows[] = {
      {"client", 1}, {"console", 0}, {"nobody", 2}, {nullptr, 0}};
  static const TokenTable<uint32_t> table(rows);
  return table;
}

template <uint32_t N>
ConstData Bytes(const HeaderText<N>& text) {
  return ConstData(text.bytes, text.size);
}

uint32_t GatherPort(const MastheadHeaderSet& headers) {
  const URLInfo url(headers.gatherURL.Ref());
  if (!url.HasPort())
    return 52311;
  try {
    return url.Port();
  } catch (const InvalidPortNumber&) {
    // A parent's masthead with "host:8o80" must not stop the relay from reading the rest.
    return 52311;
  }
}

uint32_t GatherIntervalIndex(const MastheadHeaderSet& headers) {
  for (uint32_t index = 0; index < std::size(kIntervalNames); ++index)
    if (MakeMastheadPeriod(ConstCString(kIntervalNames[index])) == headers.updateFrequency)
      return index;
  return 5;
}

// A list naming an unknown digest cannot be read; the hash algorithms then fall back to the default
// ("sha256", "sha1"), which keeps SHA-1.
template <class Query>
bool DisablesSHA1(Query query) {
  try {
    return query();
  } catch (const InvalidHashAlgorithmName&) {
    return false;
  }
}

} // namespace

MastheadParams GetMastheadParameters(const MastheadHeaderSet& headers) {
  MastheadParams params;
  params.port = GatherPort(headers);
  params.gatherIntervalIndex = GatherIntervalIndex(headers);
  params.actionLockController = ControllerWords()[Bytes(headers.actionLockController)];

  const ConstData initial = Bytes(headers.actionLockInitialState);
  if (Ascii::EqualIgnoringCase(initial, ConstData("on"))) {
    params.actionLockInitialState = 0;
  } else if (Ascii::EqualIgnoringCase(initial, ConstData("off"))) {
    params.actionLockInitialState = 2;
  } else {
    params.actionLockInitialState = 1;
    uint32_t seconds = 0;
    params.actionLockInitialMinutes =
        TryReadAsciiDecimalNumeral(initial, seconds) == ReadNumeralResult::Read ? seconds / 60 : 0;
  }

  // The second occurrence, not the last: the first names the site itself.
  if (headers.GetOmitCount() >= 2)
    params.actionLockOmitSite = headers.GetOmit(1);
  params.archiveAllowUTF8 = headers.archiveAllowUTF8 != 0;
  if (!headers.vdfCharset.IsEmpty())
    params.vdfCharset = headers.vdfCharset.Ref();
  if (!headers.reportCharset.IsEmpty())
    params.reportCharset = headers.reportCharset.Ref();
  params.requireFIPS = headers.requireFIPSCryptography != 0;
  params.disableSHA1Downloads = DisablesSHA1([&headers] { return headers.DisableSHA1Downloads(); });
  params.disableSHA1Signatures = DisablesSHA1([&headers] { return headers.DisableSHA1Signatures(); });
  params.requireTLS12 = headers.requireTLS12 != 0;
  params.minimumSupportedClientLevel = headers.minimumSupportedClientLevel.Ref();
  params.minimumSupportedRelayLevel = headers.minimumSupportedRelayLevel.Ref();
  params.tlsCiphers = headers.tlsCiphers.Ref();
  params.fallbackServer = headers.fallbackServer.Ref();
  return params;
}

TimeInterval MakeMastheadPeriod(ConstData text) {
  TimeInterval interval = TimeInterval::Zero();
  MastheadPeriodMaker maker;
  StartReceiveAndEnd(maker(interval), text);
  return interval;
}

MastheadParams GetMastheadParameters(const MastheadItem& item) {
  return GetMastheadParameters(item.HeaderSet());
}
