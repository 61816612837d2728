#pragma once

// The diagnostics page: one HTML document built afresh at each request from the relay's running
// components and settings, nothing cached. The frame holds thirteen sections in a fixed order: the title,
// seven settings sections, then (after a rule) the status information, the user section and three action
// sections. Every template is a "{name}" format filled by position; no override text is looked up for it.
//
// The settings and action sections read the components the page is given; one that is missing makes its
// rows read "unavailable" (and the site list empty). The user section, empty on a relay, carries the
// session's form token ("rdt") when there is one, for the page's script to send with its actions; the
// action forms carry it too.

#include <cstdint>
#include <string>

#include "core/UString.h"
#include "httpserver/BufferDirCounter.h"

class GatherOptionsManager;
class HTTPServerConfiguration;
class PostFileOptionsManager;
class PostResultsConfiguration;
class URLToGatherIDMap;

// The relay's running components whose values the page shows. Each outlives the endpoint.
struct RelayDiagnosticsComponents {
  const HTTPServerConfiguration* server = nullptr;
  const GatherOptionsManager* gatherOptions = nullptr;
  const PostFileOptionsManager* postFileOptions = nullptr;
  const URLToGatherIDMap* sites = nullptr;
};

// The sections of the frame, in page order.
struct RelayDiagnosticsSections {
  std::string title;
  std::string relayControlSettings;
  std::string httpServerSettings;
  std::string gatherSettings;
  std::string postResultsSettings;
  std::string clientRegisterSettings;
  std::string uploadManagerSettings;
  std::string querySettings;
  std::string statusInformation;
  std::string user;
  std::string gatherActions;
  std::string clientRegisterActions;
  std::string downloadActions;
};

AutoUString<UTF8> RelayDiagnosticsFrame(const RelayDiagnosticsSections& sections);
AutoUString<UTF8> RelayDiagnosticsTitleSection();
// The report buffer's fill state (its counter rescans when due), the open-file limit and the two
// fast-query stores against their memory limits.
AutoUString<UTF8> RelayDiagnosticsStatusInformationSection(PostResultsConfiguration& configuration,
                                                           BufferDirCounter& reportCounter);
// value ÷ limit × 100 as MakeAsciiFloatingPoint writes it at precision 0.01 ("+infinity" or "NaN" for a
// zero limit).
std::string DiagnosticsPercentage(uint64_t value, uint64_t limit);
// The hidden input of the form token; empty for an empty token.
std::string DiagnosticsFormTokenInput(const UStringRef<UTF8>& token);

// The whole page. The fast buffer counter is not read on a relay.
AutoUString<UTF8> RelayDiagnosticsOut(BufferDirCounter& reportCounter, BufferDirCounter& fastCounter,
                                      const UStringRef<UTF8>& formToken,
                                      const RelayDiagnosticsComponents& components = {});
