/*
 * Converts a mailbox request to JSON text and back. Writing streams through JSONWriter into a
 * builder that throws as soon as the text would pass the limit. Reading walks the parsed tree,
 * checks the format version first, and range-checks every number through ReadInteger before it is
 * cast. Both directions use the same member names, so a renamed key must change in both.
 */
#include "mailbox/MailboxRequest.h"

#include <limits>
#include <set>

#include "core/ManyVersion.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "formats/JSONMapping.h"
#include "formats/JSONWriter.h"
#include "httpserver/CGIParameterMgr.h"
#include "text/TextReceiver.h"

namespace {

// Collects the text, refusing a piece before it is appended when the whole would pass the limit: a request
// that the parent's server would refuse is never built whole.
class LimitedTextBuilder : public UStringBuilder<UTF8> {
public:
  explicit LimitedTextBuilder(uint64_t limit) : UStringBuilder<UTF8>(4096), limit_(limit) {}

  void Receive(ConstArrayOf<Unit> units) override {
    // The first test keeps the subtraction from wrapping below zero. With a limit of 100 and 90
    // units held, a piece of 10 passes (90 > 90 is false) and one of 11 throws (90 > 89), so a
    // text of exactly the limit is allowed.
    const uint64_t held = Text().SizeInUnits();
    if (units.Size() > limit_ || held > limit_ - units.Size())
      throw HTTPBodySizeLimitReached();
    UStringBuilder<UTF8>::Receive(units);
  }

private:
  uint64_t limit_;
};

void WriteVersions(JSONWriter& writer, const std::vector<MailboxVersion>& versions) {
  writer.BeginArray();
  for (const MailboxVersion& version : versions) {
    writer.BeginObject();
    JSONSerialize(writer, "computerID", version.ComputerID);
    writer.AddKey(U8("version"));
    writer.WriteString(TextView::Ref(ManyVersionToText(version.Version).AsConstData()));
    writer.EndObject();
  }
  writer.EndArray();
}

// A JSON integer within [low, high]. A number past the signed range is parsed as an unsigned integer; it is
// out of every field's range here, not of another kind.
long long ReadInteger(JSONNode& node, long long low, long long high) {
  // The unsigned case must come before Get, which would report such a number as a wrong kind. For
  // example, 9223372036854775808 gives NumeralTooLarge, while a string gives JSONTypeMismatch.
  const JSONValue& value = JSONNodeValue(node);
  if (value.GetKind() == JSONValue::Kind::UnsignedInteger)
    throw NumeralTooLarge();
  const long long stored = Get<JSONInteger>(value).value;
  if (stored < low || stored > high)
    throw NumeralTooLarge();
  return stored;
}

MailboxVersion ReadVersion(JSONNode& node) {
  MailboxVersion version;
  // The lower bound of 0 makes the cast to unsigned lossless; a negative ID is refused.
  version.ComputerID = static_cast<uint64_t>(
      ReadInteger(JSONMember(node, U8("computerID")), 0, std::numeric_limits<long long>::max()));
  const JSONString& text = Get<JSONString>(JSONNodeValue(JSONMember(node, U8("version"))));
  version.Version = TextToManyVersion(TextView::Bytes(text.value.Ref()));
  return version;
}

// Order and repeats are kept; only the client versions are thinned, later, by ReadMailboxRequest.
std::vector<MailboxVersion> ReadVersions(JSONNode& node) {
  std::vector<MailboxVersion> versions;
  for (JSONNode& element : Get<JSONArray>(JSONNodeValue(node)).elements)
    versions.push_back(ReadVersion(element));
  return versions;
}

} // namespace

bool operator==(const MailboxRequest& a, const MailboxRequest& b) {
  // Compares position by position, so the same versions in another order count as different.
  const auto same = [](const std::vector<MailboxVersion>& x, const std::vector<MailboxVersion>& y) {
    if (x.size() != y.size())
      return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].ComputerID != y[i].ComputerID || !(x[i].Version == y[i].Version))
        return false;
    return true;
  };
  if (a.ActionSiteEpoch.IsNull() != b.ActionSiteEpoch.IsNull())
    return false;
  // Value is reached only when both epochs are present, since the test above has already returned
  // if just one is null.
  if (!a.ActionSiteEpoch.IsNull() && !(a.ActionSiteEpoch.Value() == b.ActionSiteEpoch.Value()))
    return false;
  return a.Version == b.Version && same(a.MailboxVersions, b.MailboxVersions) &&
         same(a.ClientVersions, b.ClientVersions);
}

AutoUString<UTF8> WriteMailboxRequest(const MailboxRequest& request) {
  return WriteMailboxRequest(request, ReadHTTPBodySizeLimit());
}

AutoUString<UTF8> WriteMailboxRequest(const MailboxRequest& request, uint64_t limit) {
  // The text is held in 32-bit sizes.
  LimitedTextBuilder text(std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()));
  JSONWriter writer(text);
  writer.BeginDocument();
  writer.BeginObject();
  JSONSerialize(writer, "version", request.Version);
  writer.AddKey(U8("actionSiteEpoch"));
  if (request.ActionSiteEpoch.IsNull())
    writer.WriteNull();
  else
    JSONSaveInteger(writer, request.ActionSiteEpoch.Value().Microseconds());
  writer.AddKey(U8("mailboxVersions"));
  WriteVersions(writer, request.MailboxVersions);
  writer.AddKey(U8("clientVersions"));
  WriteVersions(writer, request.ClientVersions);
  writer.EndObject();
  // The document must be ended before Finish takes the text from the builder.
  writer.EndDocument();
  return text.Finish();
}

MailboxRequest ReadMailboxRequest(const SharingPtr<JSONValue>& value) {
  // The result is dropped on purpose: the call is there to throw JSONTypeMismatch when the
  // document is, say, an array.
  Get<JSONObject>(JSONNodeValue(value));
  MailboxRequest request;
  const long long version =
      ReadInteger(JSONMember(value, U8("version")), 0, std::numeric_limits<uint32_t>::max());
  // Past this check the version equals the default that request.Version already holds, so it is
  // not assigned.
  if (version != MailboxRequest::kVersion)
    throw UnknownMailboxRequestVersion();

  // The member must exist, but its value may be null, which leaves the epoch unset.
  JSONNode& epoch = JSONMember(value, U8("actionSiteEpoch"));
  if (!JSONNodeValue(epoch).IsNull())
    request.ActionSiteEpoch = Instant(
        ReadInteger(epoch, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()));

  request.MailboxVersions = ReadVersions(JSONMember(value, U8("mailboxVersions")));

  const JSONObject& object = Get<JSONObject>(*value);
  // Looked up with find because this member is optional; JSONMember throws for a missing one.
  const auto clients = object.members.find(U8("clientVersions"));
  if (clients != object.members.end()) {
    // A computer reported twice keeps its first version, as the service would take it.
    std::set<uint64_t> seen;
    // insert reports false for an ID already seen. Versions (7, a), (8, b), (7, c) leave (7, a),
    // (8, b). The list is a temporary owned by this loop, so its elements may be moved from.
    for (MailboxVersion& client : ReadVersions(clients->second))
      if (seen.insert(client.ComputerID).second)
        request.ClientVersions.push_back(std::move(client));
  }
  return request;
}
