/*
 * Combines the client setting with the masthead's FIPS header, the file overload working out the
 * header's answer and the bool overload letting the setting override it.
 */
#include "trust/FipsModeConfiguration.h"

#include "config/ClientSettings.h"
#include "platform/FileErrors.h"
#include "platform/FileHelpers.h"
#include "trust/MastheadHeaders.h"

FipsModeConfiguration ClientFipsModeConfiguration(bool mastheadRequiresFIPS) {
  CopiedUString<UTF8> setting;
  bool exists = false;
  GetSettingValueString(U8("_QRNClient_Cryptography_FipsMode"), setting, exists);
  if (exists && CompareIgnoreCase(setting.Ref(), U8("required")) == 0)
    return FipsRequiredBySetting;
  if (exists && CompareIgnoreCase(setting.Ref(), U8("none")) == 0)
    return FipsDisabledBySetting;
  // An absent setting and an unknown value end alike: " required" with a leading blank falls
  // through to the masthead's answer.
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
  // The reader fills headers while ReadFile feeds it, so headers is declared first and outlives
  // it.
  std::unique_ptr<DataReceiver> reader = MakeUnverifiedMastheadHeaderReader(headers);
  ReadFile(masthead, *reader, 0, nullptr);
  return headers.requireFIPSCryptography != 0;
}
