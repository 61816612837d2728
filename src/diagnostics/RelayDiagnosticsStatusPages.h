#pragma once

// The three short documents the diagnostics endpoint sends instead of its page: switched off, locked out,
// and refused (an authenticating relay's proxy without a password). Each is whole by itself: no frame, no
// style sheet, no script.

#include "core/UString.h"

AutoUString<UTF8> RelayDiagnosticsDisabledOut();
AutoUString<UTF8> RelayDiagnosticsLockoutOut();
AutoUString<UTF8> RelayDiagnosticsNotAuthenticated();
