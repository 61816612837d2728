// A parent's masthead header, as lines, through the header set maker into the parameters record: the input
// is header text, with a bias towards the fields the record reads (a leading byte picks a field name for
// lines that start with '@').
// What must hold: no crash or leak; the interval index at most 10, controller and initial state among their
// words, the minutes 5 unless the state is 1, a port other than 52311 only from a gather URL with one; the
// texts within their fields' capacities; a second call on the same set gives an equal record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "net/URLInfo.h"
#include "trust/MastheadHeaderTestSupport.h"
#include "trust/MastheadParameters.h"

namespace {

const char* const kFields[] = {"x-vendik-site-gather-url",
                               "x-vendik-site-update-frequency",
                               "x-qrn-action-lock-controller",
                               "x-qrn-action-lock-initial",
                               "x-qrn-action-lock-omit-site",
                               "x-qrn-archive-allow-utf-8",
                               "x-qrn-vdf-charset",
                               "x-qrn-report-charset",
                               "x-qrn-require-fips-cryptography",
                               "x-vendik-site-download-hash-algorithms",
                               "x-vendik-site-signature-hash-algorithms",
                               "x-qrn-require-tls12",
                               "x-qrn-minimum-supported-client-level",
                               "x-qrn-minimum-supported-relay-level",
                               "x-qrn-tls-ciphers",
                               "x-qrn-fallback-server"};

// "@" and a byte at a line's start become one of the record's field names and ": ".
std::string Expand(const uint8_t* data, std::size_t size) {
  std::string text;
  bool lineStart = true;
  for (std::size_t i = 0; i < size; ++i) {
    if (lineStart && data[i] == '@' && i + 1 < size) {
      text += kFields[data[i + 1] % (sizeof(kFields) / sizeof(kFields[0]))];
      text += ": ";
      ++i;
      lineStart = false;
      continue;
    }
    text.push_back(static_cast<char>(data[i]));
    lineStart = data[i] == '\n';
  }
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text = Expand(data, size);
  MastheadHeaderSet set =
      TestSupport::HeaderSetOfLines(ConstData(text.data(), static_cast<uint32_t>(text.size())));

  const MastheadParams p = GetMastheadParameters(set);
  FuzzSupport::Check(p.gatherIntervalIndex <= 10);
  FuzzSupport::Check(p.actionLockController <= 2);
  FuzzSupport::Check(p.actionLockInitialState <= 2);
  FuzzSupport::Check(p.actionLockInitialState == 1 || p.actionLockInitialMinutes == 5);
  FuzzSupport::Check(p.actionLockInitialMinutes <= 0xFFFFFFFFu / 60);
  if (p.port != 52311) {
    const URLInfo url(set.gatherURL.Ref());
    FuzzSupport::Check(url.HasPort() && url.Port() == p.port);
  }
  FuzzSupport::Check(p.actionLockOmitSite.Ref().IsEmpty() || set.GetOmitCount() >= 2);
  FuzzSupport::Check(!p.vdfCharset.Ref().IsEmpty() && !p.reportCharset.Ref().IsEmpty());
  FuzzSupport::Check(p.minimumSupportedClientLevel.SizeInUnits() <= 8);
  FuzzSupport::Check(p.minimumSupportedRelayLevel.SizeInUnits() <= 16);
  FuzzSupport::Check(p.fallbackServer.SizeInUnits() <= 256);
  FuzzSupport::Check(p.tlsCiphers.SizeInUnits() <= kMastheadLongValueLimit);
  FuzzSupport::Check(GetMastheadParameters(set) == p);
  const MastheadHeaderSet copy = set;
  FuzzSupport::Check(GetMastheadParameters(copy) == p);
  return 0;
}
