// Masthead header fields and operator lists, as a parent's masthead brings them. Odd first byte: fields
// (the table's names, a few others) with values in random pieces into a header set, occasionally a reset,
// then every query of the set. Even: the rest is an operator-list text.
// What must hold: no crash or leak; every text keeps to its capacity, at most 1,024 omitted sites, long
// values at most 1 MiB; only InvalidHashAlgorithmName escapes the hash lists; loaded operators have their
// needed fields.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "trust/MastheadHeaderSet.h"
#include "trust/MastheadOperatorSet.h"

namespace {

// The loop in FuzzHeaders picks by remainder, so order and count decide what a saved input means:
// with these 39 entries byte 47 gives index 8, "x-vendik-site-name", and inserting a name shifts
// the ones after it. The last three entries are a different letter case, a name one letter short,
// and the empty name.
const char* const kNames[] = {"x-organization-common-name",
                              "organization",
                              "from",
                              "subject",
                              "x-web-page",
                              "x-vendik-site-bbs",
                              "x-vendik-site-location",
                              "x-vendik-site-gather-url",
                              "x-vendik-site-name",
                              "x-vendik-site-update-frequency",
                              "x-site-location-absolute-directory",
                              "date",
                              "x-vendik-site-assertion",
                              "x-vendik-site-codicil",
                              "x-vendik-site-report-url",
                              "x-qrn-mirror-gather-url",
                              "x-qrn-mirror-download-url",
                              "x-vendik-site-registration-url",
                              "x-relevant-when",
                              "x-qrn-action-lock-controller",
                              "x-qrn-action-lock-initial",
                              "x-qrn-action-lock-omit-site",
                              "x-vendik-site-download-hash-algorithms",
                              "x-vendik-site-signature-hash-algorithms",
                              "x-qrn-tls-ciphers",
                              "x-vendik-site-serial-number",
                              "x-vendik-site-masthead-version",
                              "x-vendik-site-unique-site-id",
                              "x-qrn-require-fips-cryptography",
                              "x-qrn-require-tls12",
                              "x-qrn-archive-allow-utf-8",
                              "x-qrn-vdf-charset",
                              "x-qrn-report-charset",
                              "x-qrn-minimum-supported-client-level",
                              "x-qrn-minimum-supported-relay-level",
                              "x-qrn-fallback-server",
                              "X-Vendik-Site-Name",
                              "x-vendik-site-nam",
                              ""};

// N is deduced from the field's own type, so the bound follows a changed capacity by itself. A
// text that fills its field exactly passes.
template <uint32_t N>
void CheckText(const HeaderText<N>& text) {
  FuzzSupport::Check(text.size <= N);
}

// Takes the set as const and must hold at any moment between fields, on a freshly reset set and on
// a copy, so only rules that need no particular field belong here.
void QueryAll(const MastheadHeaderSet& set) {
  CheckText(set.organizationCommonName);
  CheckText(set.siteName);
  CheckText(set.gatherURL);
  CheckText(set.siteAssertion);
  CheckText(set.actionLockController);
  CheckText(set.minimumSupportedClientLevel);
  CheckText(set.minimumSupportedRelayLevel);
  CheckText(set.fallbackServer);
  FuzzSupport::Check(set.relevance.SizeInUnits() <= kMastheadLongValueLimit);
  FuzzSupport::Check(set.tlsCiphers.SizeInUnits() <= kMastheadLongValueLimit);
  FuzzSupport::Check(set.downloadHashAlgorithmsText.size() <= kMastheadLongValueLimit);
  FuzzSupport::Check(set.mastheadVersionComparison <= 3);
  const int64_t frequency = set.updateFrequency.Microseconds();
  // In seconds the range is 900 to 5,184,000, that is 15 minutes to 60 days, both ends included.
  // It must hold even when no frequency field came.
  FuzzSupport::Check(frequency >= 900000000LL && frequency <= 5184000000000LL);
  const unsigned long omitted = set.GetOmitCount();
  FuzzSupport::Check(omitted <= kMastheadOmittedSiteLimit);
  // No index below the count may give an empty text, so an omit field with an empty value must not
  // leave an entry.
  for (unsigned long i = 0; i < omitted; ++i)
    FuzzSupport::Check(!set.GetOmit(i).IsEmpty());
  // The second round asks the same unchanged set again, so a list that threw or was built in the
  // first round has to behave on a repeated call too.
  for (int round = 0; round < 2; ++round) {
    try {
      FuzzSupport::Check(!set.GetDownloadHashAlgorithmList().empty());
      (void)set.DisableSHA1Downloads();
    } catch (const InvalidHashAlgorithmName&) {
    }
    // A try block of its own, so that a bad name in the download list does not keep the signature
    // list from being asked.
    try {
      FuzzSupport::Check(!set.GetSignatureHashAlgorithmList().empty());
      (void)set.DisableSHA1Signatures();
    } catch (const InvalidHashAlgorithmName&) {
    }
  }
}

// Each turn consumes at least the pick byte, so the loop ends. Once the input runs out the
// provider returns the lowest value of a range: a last lone byte gives a field with no pieces and
// no query after it.
void FuzzHeaders(FuzzedDataProvider& input) {
  GuardReceiverBase guard;
  MastheadHeaderSetMaker maker(guard);
  MastheadHeaderSet set;
  MastheadHeaderReceiver& receiver = maker(set, 2);
  receiver.Reset();
  unsigned long long position = 0;
  while (input.remaining_bytes() > 0) {
    const uint8_t pick = input.ConsumeIntegral<uint8_t>();
    // 0xFF is taken out before the remainder, so it never names a field. The reset must keep the
    // expected version 2 handed to the maker.
    if (pick == 0xFF) {
      receiver.Reset();
      FuzzSupport::Check(set.expectedMastheadVersion == 2);
      continue;
    }
    const std::string name = kNames[pick % (sizeof(kNames) / sizeof(kNames[0]))];
    DataReceiver& value =
        receiver.StartField(position++, ConstData(name.data(), static_cast<uint32_t>(name.size())));
    value.Start();
    // Zero pieces gives a value that starts and ends without a byte, and a piece may itself be
    // empty.
    const int pieces = input.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < pieces; ++i) {
      // The piece dies at the end of each turn, so the value receiver has to copy what it wants to
      // keep.
      const std::string piece = input.ConsumeRandomLengthString(400);
      value.Receive(ConstData(piece.data(), static_cast<uint32_t>(piece.size())));
    }
    value.ReceiveEnd();
    if (input.ConsumeBool())
      QueryAll(set);
  }
  // With the plain base guard this must be true whatever relevance values were received.
  FuzzSupport::Check(maker.TestRelevance());
  QueryAll(set);
  // The copy must keep the same limits, and both sets are destroyed at the end, so storage wrongly
  // shared between them would show as a double free.
  const MastheadHeaderSet copy = set;
  QueryAll(copy);
}

void FuzzOperators(FuzzedDataProvider& input) {
  const std::string text = input.ConsumeRemainingBytesAsString();
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  MastheadOperatorSet set;
  const bool read = set.LoadMastheadOperatorSet(UStringRef<UTF8>(b, b + text.size()), true);
  // Loading is all or nothing: a refused text leaves no operators, and the checks below then run
  // on an empty set.
  FuzzSupport::Check(read || set.Count() == 0);
  for (unsigned long i = 0; i < set.Count(); ++i) {
    const MastheadOperator& o = set.Operator(i);
    FuzzSupport::Check(o.sequenceNumber > 0 && !o.commonName.IsEmpty() && !o.type.IsEmpty() &&
                       !o.databaseName.IsEmpty());
    FuzzSupport::Check(set.ContainsOperator(o.databaseName));
    // Compares numbers, not whole operators, so it also holds if two entries carry the same
    // sequence number. The check above has already shown the number to be positive, so the cast
    // keeps its value.
    FuzzSupport::Check(set.FindOperator(static_cast<unsigned long>(o.sequenceNumber)).sequenceNumber ==
                       o.sequenceNumber);
  }
  MastheadOperatorSet copy;
  copy = set;
  FuzzSupport::Check(copy == set);
  try {
    (void)set.Operator(set.Count());
    // Valid indexes end at Count() - 1, so the call before must throw, for an empty set at index 0
    // already.
    FuzzSupport::Check(false);
  } catch (const BadOperatorIndex&) {
  }
  if (set.Count() > 0) {
    // The name is taken from the original, so it does not depend on the entry being removed.
    // Reading the original again afterwards needs it untouched by the removal, and no second entry
    // with that name may remain in the copy.
    copy.RemoveOperator(set.Operator(0).databaseName);
    FuzzSupport::Check(!copy.ContainsOperator(set.Operator(0).databaseName));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // The provider only points into the fuzzer's buffer, and the selecting byte is left out of it.
  // Size is at least 1 here, so the subtraction cannot wrap.
  FuzzedDataProvider input(data + 1, size - 1);
  if (data[0] & 1)
    FuzzHeaders(input);
  else
    FuzzOperators(input);
  return 0;
}
