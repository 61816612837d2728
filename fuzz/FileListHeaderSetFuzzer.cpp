// Random header fields into the file list header set maker: names (the set's own, in any case, and
// others) and values handed over in random pieces. Only the text fields' decoding errors may come out while
// fields are read. Each field then holds what a plain model of its rule says: the last valid number, the
// first 256 bytes of a URL or difference list with a full URL counting as absent, the last text decoded.
// The derived values raise only their own errors: a URL with a byte above 0x7F, an epoch as the time parser
// refuses it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "FuzzSupport.h"
#include "core/Bytes.h"
#include "formats/TextHeaderDecoder.h"
#include "net/URL.h"
#include "sitefiles/FileListHeaderSet.h"
#include "text/SimpleIANATranscoder.h"
#include "text/TimeText.h"
#include "text/Transcode.h"

namespace {

using FuzzSupport::Check;

const char* const kNames[] = {"version",         "fullsiteurl",     "fullsiteurlsize", "sitediffbaseurl",
                              "sitedifflist",    "unique-id",       "source-versions", "actionsiteepoch",
                              "x-relevant-when", "sitedisplayname", "Version",         "other"};

// Digits with blanks anywhere, at least one digit, within the type.
template <class Number>
std::optional<Number> ModelNumber(const std::string& value) {
  unsigned long long n = 0;
  bool digit = false;
  for (unsigned char c : value) {
    if (c == ' ' || c == '\t')
      continue;
    if (c < '0' || c > '9')
      return std::nullopt;
    const unsigned d = c - '0';
    if (n > (static_cast<unsigned long long>(Number(~Number(0))) - d) / 10)
      return std::nullopt;
    n = n * 10 + d;
    digit = true;
  }
  if (!digit)
    return std::nullopt;
  return static_cast<Number>(n);
}

void Feed(DataReceiver& receiver, const std::string& value, FuzzedDataProvider& in) {
  receiver.Start();
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, value.size() - at);
    receiver.Receive(ConstData(value.data() + at, static_cast<uint32_t>(n)));
    at += n;
  }
  receiver.ReceiveEnd();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 65536)
    return 0;
  FuzzedDataProvider in(data, size);
  FileListHeaderSet set;
  FileListHeaderSetMaker maker(set);
  maker.Reset();

  uint32_t version = 0, uniqueID = 0;
  unsigned long long fullSize = 0;
  std::string fullURL, baseURL, diffList;
  const int fields = in.ConsumeIntegralInRange<int>(0, 12);
  for (int i = 0; i < fields && in.remaining_bytes() > 0; ++i) {
    const bool known = in.ConsumeBool();
    const std::string name =
        known ? kNames[in.ConsumeIntegralInRange<std::size_t>(0, 11)] : in.ConsumeRandomLengthString(60);
    std::string value = in.ConsumeRandomLengthString(400);
    DataReceiver& receiver = maker.StartField(0, ConstData(name.data(), static_cast<uint32_t>(name.size())));
    try {
      Feed(receiver, value, in);
    } catch (const EncodingUnknownToSimpleIANATranscoder&) {
      return 0;
    } catch (const InvalidTextEncoding&) {
      return 0;
    } catch (const ConstDataCapacityExceeded&) {
      return 0;
    }
    if (name == "version") {
      if (auto n = ModelNumber<uint32_t>(value))
        version = *n;
    } else if (name == "unique-id") {
      if (auto n = ModelNumber<uint32_t>(value))
        uniqueID = *n;
    } else if (name == "fullsiteurlsize") {
      if (auto n = ModelNumber<unsigned long long>(value))
        fullSize = *n;
    } else if (name == "fullsiteurl") {
      fullURL = value;
    } else if (name == "sitediffbaseurl") {
      baseURL = value;
    } else if (name == "sitedifflist") {
      diffList = value.substr(0, 256);
    }
  }

  Check(set.version == version && set.uniqueID == uniqueID && set.fullSiteURLSize == fullSize);
  Check(set.fullSiteURLText.WrittenLength() <= 256 && set.siteDifferenceBaseURLText.WrittenLength() <= 256);
  Check(MakeString(set.FullSiteURLText()) == (fullURL.size() < 256 ? fullURL : std::string()));
  Check(MakeString(set.SiteDifferenceBaseURL()) == (baseURL.size() < 256 ? baseURL : std::string()));
  Check(MakeString(set.SiteDifferenceList()) == diffList);

  const uint32_t from = in.ConsumeIntegral<uint32_t>();
  try {
    const URL url = set.SiteDifferenceURL(from);
    const bool some = !url.UTextWithFragment().IsEmpty();
    const uint32_t d = version - from;
    Check(some == (!set.SiteDifferenceBaseURL().IsEmpty() && from != 0 && from < version &&
                   diffList.size() >= d && diffList[d - 1] == '1'));
    (void)set.FullSiteURL();
  } catch (const URLNonAscii&) {
  }
  // The epoch fails exactly as the time parser fails on its text, and a copy answers the same.
  const std::type_info* parseError = nullptr;
  if (!set.actionSiteEpochText.IsEmpty()) {
    try {
      (void)TextToTime(set.actionSiteEpochText.Ref());
    } catch (const std::exception& e) {
      parseError = &typeid(e);
    }
  }
  try {
    const bool used = set.UseActionSiteEpochFlag();
    Check(parseError == nullptr && used == !set.actionSiteEpochText.IsEmpty());
    FileListHeaderSet copy = set;
    Check(copy.UseActionSiteEpochFlag() == used);
  } catch (const std::exception& e) {
    Check(parseError != nullptr && typeid(e) == *parseError);
  }
  return 0;
}
