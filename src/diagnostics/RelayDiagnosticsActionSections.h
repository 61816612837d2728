#pragma once

// The three action sections of the diagnostics page: site gathering, client register and download
// information. Their links and forms reach the relay's own endpoints through "rd-proxy"; the page's
// script fills the hidden fields of the two client register sending forms.
//
// The actions change state on a GET, so with a password every link and form carries the session's form
// token "rdt" (the proxy refuses them without it); an empty token adds nothing.

#include <cstdint>
#include <map>
#include <string>

#include "core/UString.h"

class URLToGatherIDMap;

// One option per site URL in the map's order, the URL escaped, no value attribute.
std::string DiagnosticsSiteOptions(const std::map<CopiedUString<UTF8>, uint32_t>& sites);
// Null: no sites.
std::string GatherActionSection(const URLToGatherIDMap* sites, const UStringRef<UTF8>& formToken);
// The all-computer "Force Refresh" is enabled only while "QRNRelay" "Notify" "AllowExpensiveBroadcast" is
// the text "1".
std::string ClientRegisterActionSection(const UStringRef<UTF8>& formToken);
std::string DownloadActionSection(const UStringRef<UTF8>& formToken);
