#pragma once

// Which versions of which sites each relay holds, passed up the tree one hop per report: children post
// their entries to "relay-status", the periodic report adds this relay's own entry, sends the lot to the
// parent and forgets what the parent took. The map lives in memory only, one per process, made by the
// start-up and shared by reference between the endpoint and the report; it is reached only under its lock.
//
// The same document format travels both ways, so the readers and the writer sit here together. A reader
// fills a map the caller throws away on failure: a document is taken whole or not at all.

#include <cstdint>
#include <map>

#include "core/DebuggableException.h"
#include "core/UString.h"
#include "formats/JSONMapping.h"
#include "formats/JSONWriter.h"
#include "platform/MutexGuarded.h"

// Site (its gather URL as text) to site version.
using SiteVersionMap = std::map<CopiedUString<UTF8>, uint32_t>;
// Computer ID of a relay to the sites it reported.
using RelayStatusEntries = std::map<unsigned long long, SiteVersionMap>;
using RelayStatusMap = MutexGuarded<RelayStatusEntries>;

// One computer entry of a document lists more sites than any relay gathers; without a bound a small post
// could make every report up the tree carry millions of sites.
class RelayStatusTooManySites : public DebuggableException {};
constexpr std::size_t kRelayStatusSiteLimit = 10000;

// Reads a relay status document into the map: entries of one computer ID are combined and a site repeated
// within an entry keeps its last version. JSONTypeMismatch, NoSuchJSONValue, NumeralTooLarge or
// RelayStatusTooManySites end the reading, with what was read before left in the map.
void JSONSerialize(JSONNode& document, RelayStatusEntries& entries);
// The member of the object read as a site array; NoSuchJSONValue when it is absent.
void JSONSerialize(JSONNode& object, const UStringRef<UTF8>& name, SiteVersionMap& sites);
// A site array into the map.
void JSONSerialize(JSONNode& array, SiteVersionMap& sites);

// The compact document, computer IDs and site URLs ascending. NumeralTooLarge for a computer ID above
// 2^63 - 1, before anything is written.
AutoUString<UTF8> JSONSerialize(const RelayStatusEntries& entries);
void JSONSerialize(JSONWriter& writer, const RelayStatusEntries& entries);
void JSONSerialize(JSONWriter& writer, const UStringRef<UTF8>& name, const SiteVersionMap& sites);
void JSONSerialize(JSONWriter& writer, const SiteVersionMap& sites);
