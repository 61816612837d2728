#include "trust/MastheadParams.h"

#include "text/ProcessEncodings.h"

const WinVersion MastheadParams::WinVersionZero(0, 0, 0, 0, 4);
const WinVersion MastheadParams::WinVersionNineZero(9, 0, 0, 0, 2);
const WinVersion MastheadParams::WinVersionNineOne(9, 1, 0, 0, 2);
const WinVersion MastheadParams::WinVersionNineTwo(9, 2, 0, 0, 2);
const WinVersion MastheadParams::WinVersionNineThree(9, 3, 0, 0, 2);
const WinVersion MastheadParams::WinVersionNineFour(9, 4, 0, 0, 2);
const WinVersion MastheadParams::WinVersionNineFive(9, 5, 0, 0, 2);
const WinVersion MastheadParams::WinVersionNineSix(9, 6, 0, 0, 2);
const WinVersion MastheadParams::WinVersionNineSeven(9, 7, 0, 0, 2);
const WinVersion MastheadParams::WinVersionNineFiveSix(9, 5, 6, 0, 3);

MastheadParams::MastheadParams()
    : vdfCharset(EncodingCast<UStringRef<UTF8>>(GetVDFEncodingName())), reportCharset(U8("utf-8")) {}

bool operator==(const MastheadParams& a, const MastheadParams& b) {
  return a.port == b.port && a.gatherIntervalIndex == b.gatherIntervalIndex &&
         a.actionLockController == b.actionLockController &&
         a.actionLockInitialState == b.actionLockInitialState &&
         a.actionLockInitialMinutes == b.actionLockInitialMinutes &&
         a.actionLockOmitSite == b.actionLockOmitSite && a.archiveAllowUTF8 == b.archiveAllowUTF8 &&
         a.vdfCharset == b.vdfCharset && a.reportCharset == b.reportCharset &&
         a.requireFIPS == b.requireFIPS && a.disableSHA1Signatures == b.disableSHA1Signatures &&
         a.disableSHA1Downloads == b.disableSHA1Downloads && a.requireTLS12 == b.requireTLS12 &&
         a.minimumSupportedClientLevel == b.minimumSupportedClientLevel &&
         a.minimumSupportedRelayLevel == b.minimumSupportedRelayLevel && a.tlsCiphers == b.tlsCiphers &&
         a.fallbackServer == b.fallbackServer;
}
