#pragma once

// The three inputs of the system-derived key and this component's name in the IV history. The salt is random
// per machine, kept as the modification times of four id files in the directory that every component of
// the product shares, so whichever component needs it first makes the files and all read the same salt. The
// key base is fixed in the program and the IV base is the host name.
//
// This is obfuscation, not protection: anyone who can list the directory and read the program can derive
// the key. The stored values' own file modes are the guard.

#include "core/Text.h"
#include "core/UString.h"
#include "trust/IVHistory.h"

// The web UI's shared state; only named here.
class WebUICommonState;

namespace UnixPlatform {

// The key base, scrambled: byte i of the base is data1[i] - data2[i mod 4] (mod 256). Changing either makes
// every stored value unreadable, here and for the other components.
extern const unsigned char data1[36];
extern const unsigned char data2[4];

// 1 to 10 decimal digits: the low bytes of the id files' modification times ("QRNShared.id", "QRNLib.id",
// "QRNDeploy.id", "QRNComm.id", most significant first). Makes the set under the lock ".IDAccess" when
// "QRNComm.id" is missing; FileFoundError when another id file is then already there, and a file error
// when an id file cannot be examined.
AutoUString<UTF8> GetSystemDerivedSalt();
// The 36 characters of the key base.
AutoUString<UTF8> GetSystemDerivedKeyBase();
// The same; the state is not used.
AutoUString<UTF8> GetNextSystemDerivedKeyBase(const WebUICommonState& state);
// This computer's host name (empty when it cannot be read), recorded in the IV history on every call.
AutoUString<UTF8> GetSystemDerivedIVBase();

} // namespace UnixPlatform
