#pragma once

// The news one relay passes to a child relay: new versions of the action site and other sites, downloads
// that became available, changed mailboxes, fast questions and commands to forward further down. Records
// combine without loss, so news arriving in bursts goes out as one batch, and travel as one JSON object.

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "core/ManyVersion.h"
#include "core/Streams.h"
#include "crypto/Digest.h"
#include "formats/JSONMapping.h"
#include "net/URL.h"
#include "notify/ForwardedClientNotification.h"
#include "notify/SerializedFastQuestion.h"

class RelayNotification {
public:
  using Version = ManyVersionOfSize<128u>;

  // Entries of other replace this record's under the same key, sets unite, and other's action site (when it
  // has one) replaces this one's, lower or not.
  void CombineWith(const RelayNotification& other);

  // The news as separate forwarded commands, for child relays that read no batches: the action site, local
  // and external sites, indexed and dynamic downloads, and the forwarded commands as they are. Mailboxes
  // and fast questions do not go that way.
  std::set<ForwardedClientNotification> MakePreTorvinNotifications() const;

  bool IsEmpty() const noexcept;

  std::optional<Version> actionSite;
  std::map<URL, Version> localSites;
  std::map<URL, uint32_t> externalSites;
  std::map<unsigned long long, Version> mailboxes;
  std::set<uint32_t> indexedDownloads;
  std::set<OpenSSLHashValue> dynamicDownloads;
  std::set<SerializedFastQuestion> queries;
  std::set<ForwardedClientNotification> forwarded;
};

bool operator==(const RelayNotification& a, const RelayNotification& b);

// One object, keys in this order and each only when not empty: "actionSite", "localSites",
// "externalSites", "indexedDownloads", "dynamicDownloads", "queries", "mailboxes", "forwarded".
// NumeralTooLarge for a computer ID above 2^63 - 1; the writer's output is then unusable.
void JSONSerialize(JSONWriter& writer, const RelayNotification& record);
// Fills the record without emptying it ("actionSite": null excepted): a key already held keeps its value,
// and within one array the first element for a key wins. The first fault throws; what was read stays.
void JSONSerialize(JSONNode& node, RelayNotification& record);
// A whole document read into the record as the two steps ParseJSONToTree and the form above do, with the
// same result and the same failure, but without a tree of the whole document: a batch of a hundred thousand
// mailboxes is read as its tokens pass. Malformed text (InvalidJSON, DataOverflow) changes nothing.
void ParseRelayNotification(DataReader& reader, RelayNotification& record);
void ParseRelayNotification(const UStringRef<UTF8>& text, RelayNotification& record);

// The version as text, and back (leniently) from a JSON string.
void JSONSerialize(JSONWriter& writer, const ManyVersionOfSize<128u>& version);
void JSONSerialize(JSONNode& node, ManyVersionOfSize<128u>& version);
