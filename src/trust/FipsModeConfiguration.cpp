#include "trust/FipsModeConfiguration.h"

#include "config/ConfigurationString.h"
#include "core/FileHelpers.h"
#include "platform/FileErrors.h"
#include "trust/MastheadHeaders.h"

FipsModeConfiguration ClientFipsModeConfiguration(bool mastheadRequiresFIPS) {
  const ConfigurationString setting(ConfigurationTypeClient, U8("QRNClient"), U8("Cryptography"),
                                    U8("FipsMode"), U8(""));
  if (CompareIgnoreCase(setting.Value(), U8("required")) == 0)
    return FipsRequiredBySetting;
  if (CompareIgnoreCase(setting.Value(), U8("none")) == 0)
    return FipsDisabledBySetting;
  return mastheadRequiresFIPS ? FipsRequiredByMasthead : FipsNotRequired;
}

FipsModeConfiguration ClientFipsModeConfiguration(const FileLocation& masthead) {
  bool isFile = false;
  try {
    isFile = masthead.IsFile();
  } catch (const InvalidStats&) {
    // Nothing there: no masthead, no requirement.
  }
  return ClientFipsModeConfiguration(isFile && MastheadRequiresFIPSCryptography(masthead));
}

bool MastheadRequiresFIPSCryptography(const FileLocation& masthead) {
  MastheadEncodingHeaders headers;
  std::unique_ptr<DataReceiver> reader = MakeUnverifiedMastheadHeaderReader(headers);
  ReadFile(masthead, *reader, 0, nullptr);
  return headers.requireFIPSCryptography != 0;
}
