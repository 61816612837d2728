/*
 * Turns a relay's POST into entries of the shared status map. Run reads the body into a private
 * list, KeepPosterEntries strips the ids the connection may not speak for, EntryLimit picks the
 * room allowed, and MergeRelayStatus swaps the rest in. EntryLimit and the merge lock the map
 * separately, so another post can merge between them; that is why the merge checks the size itself
 * for each new id.
 */
#include "diagnostics/IncomingRelayStatusPlugIn.h"

#include <algorithm>
#include <string>
#include <utility>

#include "diagnostics/RelayStatusDocumentReceiver.h"
#include "httpserver/CGIParameterMgr.h"
#include "log/NamedLog.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "net/IPAddress.h"

namespace {

// Works on a copy, so the stored address stays as it is. Both sides of a comparison go through
// here, since one IPv4 client can appear mapped on one side and plain on the other.
IPAddressUnified Unmapped(IPAddressUnified address) {
  address.unmapToIPV4();
  return address;
}

// An id passes when it is a poster itself or when its route starts at one. With posters {7}, id 42
// registered below relay 7 passes because its first hop is 7; below relay 9 it fails. An id that
// is no registered descendant passes only as a poster.
bool SpeaksFor(uint64_t id, const ClientRegistrationList& registrations,
               const std::vector<uint64_t>& posters) {
  if (std::find(posters.begin(), posters.end(), id) != posters.end())
    return true;
  if (!registrations.IsDescendant(id))
    return false;
  const ClientRoute route = registrations.FirstHopTo(id);
  return route.Type == ClientRoute::ViaRelay &&
         std::find(posters.begin(), posters.end(), route.ComputerID) != posters.end();
}

} // namespace

JSONBodyLimits RelayStatusBodyLimits(uint64_t sentLimit) {
  JSONBodyLimits limits;
  limits.sent = sentLimit;
  limits.text = std::min(sentLimit, kRelayStatusTextLimit);
  limits.values = kRelayStatusValueLimit;
  return limits;
}

bool ReadRelayStatusBody(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                         const JSONBodyLimits& limits, RelayStatusEntries& entries) {
  RelayStatusDocumentReceiver receiver(entries);
  ReadJSONBodyEvents(body, contentEncoding, limits, receiver);
  return !receiver.NullDocument();
}

void KeepPosterEntries(RelayStatusEntries& entries, const ClientRegistrationList& registrations,
                       const std::vector<uint64_t>& posters, bool trustAll) {
  if (trustAll)
    return;
  for (auto it = entries.begin(); it != entries.end();) {
    if (SpeaksFor(it->first, registrations, posters)) {
      ++it;
      continue;
    }
    if (IsLogging(U8("debug")))
      LogStreamHandler(U8("debug"), U8("")) << "Relay status entry for computer " << it->first
                                            << " dropped: not sent by it or a relay above it";
    it = entries.erase(it);
  }
}

std::size_t MergeRelayStatus(RelayStatusMap& map, RelayStatusEntries&& entries, std::size_t limit) {
  // The replaced site maps are swapped into the posted entries and freed with them after the lock.
  std::size_t dropped = 0;
  const auto held = map.Acquire();
  for (auto& [id, sites] : entries) {
    // An id already held is replaced even when the map is full. With limit 3, 3 held and a post of
    // one known and two new ids, one entry is swapped and 2 are dropped.
    const auto found = held->find(id);
    if (found != held->end())
      std::swap(found->second, sites);
    else if (held->size() < limit)
      std::swap((*held)[id], sites);
    else
      ++dropped;
  }
  return dropped;
}

IncomingRelayStatusPlugIn::IncomingRelayStatusPlugIn(RelayStatusMap& map,
                                                     const ClientRegistrationList& registrations,
                                                     bool authenticating, CertifiedComputerQuery certified,
                                                     RegisteredComputerCount registered)
    : HTTPPlugIn(U8("relay-status"), ThreadPerRequest), map_(map), registrations_(registrations),
      authenticating_(authenticating), certified_(std::move(certified)), registered_(std::move(registered)) {}

// posted also counts ids the map already holds, so the sum can run high, which costs only a
// needless count. With 99,990 held, 10 posted stay at the floor of 100,000; 11 posted ask
// registered_, where 250,000 gives 250,000 and 40,000 still gives 100,000.
std::size_t IncomingRelayStatusPlugIn::EntryLimit(std::size_t posted) const {
  // Below the floor the registrations are not counted: that takes a pass over them all.
  if (!registered_ || map_.Acquire()->size() + posted <= kRelayStatusEntryFloor)
    return kRelayStatusEntryFloor;
  // The lock taken in the condition is released by now, so a long count does not hold up other
  // users of the map.
  return std::max(kRelayStatusEntryFloor, registered_());
}

std::vector<uint64_t> IncomingRelayStatusPlugIn::Posters(const HTTPPlugInInterface& interface) const {
  std::vector<uint64_t> posters;
  if (authenticating_) {
    if (certified_) {
      const std::optional<uint64_t> id = certified_(interface.Request().socket);
      if (id)
        posters.push_back(*id);
    }
    // No fallback to the address: without a certified id the list stays empty, and
    // KeepPosterEntries then drops the whole post.
    return posters;
  }
  const IPAddressUnified address = Unmapped(interface.GetClientIPAddress());
  for (const ClientRegistration& registration : registrations_.AllRegistrations())
    if (Unmapped(registration.IPAddress) == address)
      posters.push_back(registration.ComputerID);
  return posters;
}

void IncomingRelayStatusPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  if (interface->Request().method != HTTPMethod::POST) {
    StartReceiveAndEnd(interface->response, ClientHTTPResponse(405));
    return;
  }
  // Read whole before anything is merged: a failure part-way leaves the map as it was.
  RelayStatusEntries entries;
  if (!ReadRelayStatusBody(*interface, interface->Request().headers.ValueOrEmpty(U8("Content-Encoding")),
                           RelayStatusBodyLimits(HTTPBodySizeLimit()), entries)) {
    StartReceiveAndEnd(interface->response, ClientHTTPResponse(400));
    return;
  }
  const bool loopback = Unmapped(interface->GetClientIPAddress()).isLoopbackAddress();
  KeepPosterEntries(entries, registrations_, loopback ? std::vector<uint64_t>() : Posters(*interface),
                    loopback);
  const std::size_t limit = EntryLimit(entries.size());
  const std::size_t dropped = MergeRelayStatus(map_, std::move(entries), limit);
  if (dropped != 0 && IsLogging(U8("debug")))
    LogStreamHandler(U8("debug"), U8(""))
        << "Relay status: " << dropped << " new entries dropped: the map holds " << limit << " computers";
  // Also sent when entries were filtered out or found no room; only the debug log tells of those.
  StartReceiveAndEnd(interface->response, ClientHTTPResponse(200));
}
