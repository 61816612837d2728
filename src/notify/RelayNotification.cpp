#include "notify/RelayNotification.h"

#include <limits>

#include "formats/HashValueJSON.h"
#include "net/URLJSON.h"
#include "notify/ClientNotificationMaker.h"

namespace {

bool Has(const JSONObject& object, const char* key) {
  return object.members.find(EncodingCast<UStringRef<UTF8>>(key)) != object.members.end();
}

void SaveComputer(JSONWriter& writer, unsigned long long id) {
  if (id > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    throw NumeralTooLarge();
  writer.WriteInteger(static_cast<long long>(id));
}

void LoadComputer(JSONNode& node, unsigned long long& id) {
  if (JSONNodeValue(node).GetKind() == JSONValue::Kind::UnsignedInteger)
    throw NumeralTooLarge();
  const long long stored = Get<JSONInteger>(JSONNodeValue(node)).value;
  if (stored < 0)
    throw NumeralTooLarge();
  id = static_cast<unsigned long long>(stored);
}

void SaveValue(JSONWriter& writer, const RelayNotification::Version& version) {
  JSONSerialize(writer, version);
}
void SaveValue(JSONWriter& writer, uint32_t number) {
  JSONSaveInteger(writer, number);
}
void LoadValue(JSONNode& node, RelayNotification::Version& version) {
  JSONSerialize(node, version);
}
void LoadValue(JSONNode& node, uint32_t& number) {
  JSONLoadInteger(node, number);
}
void SaveKey(JSONWriter& writer, const URL& url) {
  JSONSerialize(writer, url);
}
void SaveKey(JSONWriter& writer, unsigned long long id) {
  SaveComputer(writer, id);
}
void LoadKey(JSONNode& node, URL& url) {
  JSONSerialize(node, url);
}
void LoadKey(JSONNode& node, unsigned long long& id) {
  LoadComputer(node, id);
}

// An array of two-key objects, the key's name first.
template <class Map>
void JSONSerializeNotification(JSONWriter& writer, const char* keyName, const Map& map) {
  writer.BeginArray();
  for (const auto& [key, value] : map) {
    writer.BeginObject();
    writer.AddKey(EncodingCast<UStringRef<UTF8>>(keyName));
    SaveKey(writer, key);
    writer.AddKey(U8("version"));
    SaveValue(writer, value);
    writer.EndObject();
  }
  writer.EndArray();
}

// Each element needs both keys; an entry already held stays.
template <class Map>
void JSONSerializeNotification(JSONNode& node, const char* keyName, Map& map) {
  const JSONArray& array = Get<JSONArray>(JSONNodeValue(node));
  for (const SharingPtr<JSONValue>& element : array.elements) {
    typename Map::key_type key{};
    typename Map::mapped_type value{};
    LoadKey(JSONMember(element, EncodingCast<UStringRef<UTF8>>(keyName)), key);
    LoadValue(JSONMember(element, U8("version")), value);
    map.emplace(std::move(key), std::move(value));
  }
}

template <class Map>
void Overwrite(Map& into, const Map& from) {
  for (const auto& [key, value] : from)
    into.insert_or_assign(key, value);
}

} // namespace

void JSONSerialize(JSONWriter& writer, const ManyVersionOfSize<128u>& version) {
  const USAsciiStringOfCapacity<1407u> text = ManyVersionToText(version);
  writer.WriteString(UStringRef<UTF8>(text.begin(), text.end()));
}

void JSONSerialize(JSONNode& node, ManyVersionOfSize<128u>& version) {
  const JSONString& text = Get<JSONString>(JSONNodeValue(node));
  version = TextToManyVersion(ConstData(text.value.Ref().begin(), text.value.Ref().end()));
}

void RelayNotification::CombineWith(const RelayNotification& other) {
  if (other.actionSite)
    actionSite = other.actionSite;
  Overwrite(localSites, other.localSites);
  Overwrite(externalSites, other.externalSites);
  Overwrite(mailboxes, other.mailboxes);
  indexedDownloads.insert(other.indexedDownloads.begin(), other.indexedDownloads.end());
  dynamicDownloads.insert(other.dynamicDownloads.begin(), other.dynamicDownloads.end());
  queries.insert(other.queries.begin(), other.queries.end());
  forwarded.insert(other.forwarded.begin(), other.forwarded.end());
}

std::set<ForwardedClientNotification> RelayNotification::MakePreTorvinNotifications() const {
  std::set<ForwardedClientNotification> commands;
  if (actionSite)
    commands.emplace(ClientNotificationMaker::ActionSite(*actionSite));
  for (const auto& [url, version] : localSites)
    commands.emplace(ClientNotificationMaker::LocalSite(url, version));
  for (const auto& [url, version] : externalSites)
    commands.emplace(ClientNotificationMaker::ExternalSite(url, version));
  for (uint32_t id : indexedDownloads)
    commands.emplace(ClientNotificationMaker::IndexedDownload(id));
  for (const OpenSSLHashValue& digest : dynamicDownloads)
    commands.emplace(ClientNotificationMaker::DynamicDownload(digest));
  commands.insert(forwarded.begin(), forwarded.end());
  return commands;
}

bool RelayNotification::IsEmpty() const noexcept {
  return !actionSite && localSites.empty() && externalSites.empty() && mailboxes.empty() &&
         indexedDownloads.empty() && dynamicDownloads.empty() && queries.empty() && forwarded.empty();
}

bool operator==(const RelayNotification& a, const RelayNotification& b) {
  return a.actionSite == b.actionSite && a.localSites == b.localSites && a.externalSites == b.externalSites &&
         a.mailboxes == b.mailboxes && a.indexedDownloads == b.indexedDownloads &&
         a.dynamicDownloads == b.dynamicDownloads && a.queries == b.queries && a.forwarded == b.forwarded;
}

void JSONSerialize(JSONWriter& writer, const RelayNotification& record) {
  writer.BeginObject();
  if (record.actionSite) {
    writer.AddKey(U8("actionSite"));
    JSONSerialize(writer, *record.actionSite);
  }
  if (!record.localSites.empty()) {
    writer.AddKey(U8("localSites"));
    JSONSerializeNotification(writer, "url", record.localSites);
  }
  if (!record.externalSites.empty()) {
    writer.AddKey(U8("externalSites"));
    JSONSerializeNotification(writer, "url", record.externalSites);
  }
  if (!record.indexedDownloads.empty()) {
    writer.AddKey(U8("indexedDownloads"));
    JSONSaveContainer(writer, record.indexedDownloads);
  }
  if (!record.dynamicDownloads.empty()) {
    writer.AddKey(U8("dynamicDownloads"));
    JSONSaveContainer(writer, record.dynamicDownloads);
  }
  if (!record.queries.empty()) {
    writer.AddKey(U8("queries"));
    JSONSaveContainer(writer, record.queries);
  }
  if (!record.mailboxes.empty()) {
    writer.AddKey(U8("mailboxes"));
    JSONSerializeNotification(writer, "computer", record.mailboxes);
  }
  if (!record.forwarded.empty()) {
    writer.AddKey(U8("forwarded"));
    JSONSaveContainer(writer, record.forwarded);
  }
  writer.EndObject();
}

void JSONSerialize(JSONNode& node, RelayNotification& record) {
  const JSONObject& object = Get<JSONObject>(JSONNodeValue(node));
  if (Has(object, "actionSite")) {
    JSONNode& site = JSONMember(node, U8("actionSite"));
    if (JSONNodeValue(site).IsNull()) {
      record.actionSite.reset();
    } else {
      RelayNotification::Version version;
      JSONSerialize(site, version);
      record.actionSite = version;
    }
  }
  if (Has(object, "localSites"))
    JSONSerializeNotification(JSONMember(node, U8("localSites")), "url", record.localSites);
  if (Has(object, "externalSites"))
    JSONSerializeNotification(JSONMember(node, U8("externalSites")), "url", record.externalSites);
  if (Has(object, "indexedDownloads"))
    JSONLoadContainer(JSONMember(node, U8("indexedDownloads")), record.indexedDownloads);
  if (Has(object, "dynamicDownloads"))
    JSONLoadContainer(JSONMember(node, U8("dynamicDownloads")), record.dynamicDownloads);
  if (Has(object, "queries"))
    JSONLoadContainer(JSONMember(node, U8("queries")), record.queries);
  if (Has(object, "mailboxes"))
    JSONSerializeNotification(JSONMember(node, U8("mailboxes")), "computer", record.mailboxes);
  if (Has(object, "forwarded"))
    JSONLoadContainer(JSONMember(node, U8("forwarded")), record.forwarded);
}
