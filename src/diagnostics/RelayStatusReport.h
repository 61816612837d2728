#pragma once

// The periodic report that passes the relay status map one level up: this relay's own entry is added, the
// whole map goes to the parent's "/relay-status" as one deflated document, and what the parent accepted is
// forgotten. The map is written straight into the deflated body, never copied, a slice of entries per hold
// of its lock, and posted without the lock, so posts from children and the other periodic tasks never wait
// on the parent; after a 200 only the entries still as they were written (a digest of each is kept) leave
// the map, so a child's newer post waits for the next report instead of being lost. A failure keeps every
// entry for the next run.

#include <cstdint>
#include <functional>

#include "diagnostics/RelayStatusMap.h"
#include "net/HTTPRequester.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "registration/ClientRegistration.h"

class TaskScheduler;

// The sites this relay gathers and their expected versions.
using OwnSiteVersions = std::function<SiteVersionMap()>;

struct RelayStatusReportSources {
  // The parent requester; the report goes upward, so the parent's proxy choice applies.
  const HTTPRequester& requester;
  const ClientRegistrationList& registrations;
  OwnSiteVersions ownSites;
  // The "ParentRelayURL" setting, read at each run.
  std::function<URL()> parentURL;
  // The port this relay serves on: a parent URL naming this relay is no parent.
  uint32_t ownPort = 0;
};

// The parent URL with the path "/relay-status" and without query and fragment.
URL RelayStatusTarget(const URL& parent);

// One report. Without a parent (an empty setting or one naming this relay) nothing is sent and the debug
// line "Relay status not sent: no parent relay" is written. UnexpectedHTTPResponse for an answer other than
// 200; the transfer's errors and StopRequest pass out too, with the map left whole.
void UpdateAndSendRelayStatusMap(RelayStatusMap& map, const RelayStatusReportSources& sources,
                                 const UnixPlatform::Event& stop);

// "UpdateAndSendRelayStatus": "QRNRelay" / "IncomingRelayStatusPlugIn" / "UpdateAndSendRelayStatus" in
// minutes, 5 by default; the first run one interval after this call.
void ScheduleRelayStatusTask(TaskScheduler& scheduler, RelayStatusMap& map, RelayStatusReportSources sources);
