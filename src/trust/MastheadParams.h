#pragma once

// The settings a deployment's masthead decides, as one small value record that the rest of the relay copies
// and compares: the deployment masthead keeps the current one and notices a change with operator==. A
// default record holds what applies before any masthead has been read.

#include <cstdint>

#include "core/UString.h"
#include "text/WinVersion.h"

struct MastheadParams {
  // The defaults; the content-file character set is the process's content-file encoding as it is now.
  MastheadParams();

  uint32_t port = 52311;
  // Index into the interval names: 0 "Fifteen Minutes", 1 "Half Hour", 2 "Hour", 3 "Eight Hours",
  // 4 "Half Day", 5 "Day", 6 "Two Days", 7 "Week", 8 "Two Weeks", 9 "Month", 10 "Two Months".
  uint32_t gatherIntervalIndex = 5;
  // 0 console, 1 client, 2 nobody.
  uint32_t actionLockController = 0;
  // 0 on, 1 for the minutes below, 2 off.
  uint32_t actionLockInitialState = 2;
  uint32_t actionLockInitialMinutes = 5;
  CopiedUString<UTF8> actionLockOmitSite;
  bool archiveAllowUTF8 = false;
  CopiedUString<UTF8> vdfCharset;
  CopiedUString<UTF8> reportCharset;
  bool requireFIPS = false;
  bool disableSHA1Signatures = false;
  bool disableSHA1Downloads = false;
  bool requireTLS12 = false;
  CopiedUString<UTF8> minimumSupportedClientLevel;
  CopiedUString<UTF8> minimumSupportedRelayLevel;
  CopiedUString<UTF8> tlsCiphers;
  CopiedUString<UTF8> fallbackServer;

  // Levels the readers compare a parsed minimum level with; WinVersionZero means no minimum.
  static const WinVersion WinVersionZero;
  static const WinVersion WinVersionNineZero;
  static const WinVersion WinVersionNineOne;
  static const WinVersion WinVersionNineTwo;
  static const WinVersion WinVersionNineThree;
  static const WinVersion WinVersionNineFour;
  static const WinVersion WinVersionNineFive;
  static const WinVersion WinVersionNineSix;
  static const WinVersion WinVersionNineSeven;
  static const WinVersion WinVersionNineFiveSix;
};

// Every field equal, the texts byte for byte.
bool operator==(const MastheadParams& a, const MastheadParams& b);
inline bool operator!=(const MastheadParams& a, const MastheadParams& b) {
  return !(a == b);
}
