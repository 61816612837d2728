#include "notify/RelayNotification.h"

#include <iterator>
#include <limits>
#include <string>
#include <tuple>

#include "formats/HashValueJSON.h"
#include "net/URLJSON.h"
#include "notify/ClientNotificationMaker.h"

namespace {

bool Has(const JSONObject& object, const char* key) {
  return object.members.find(EncodingCast<UStringRef<UTF8>>(key)) != object.members.end();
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
  const UStringRef<UTF8> keyText = EncodingCast<UStringRef<UTF8>>(keyName);
  for (const SharingPtr<JSONValue>& element : array.elements) {
    typename Map::key_type key{};
    LoadKey(JSONMember(element, keyText), key);
    JSONNode& value = JSONMember(element, U8("version"));
    // Batches come in key order: at the end as hint an insertion costs one comparison (of URLs, which
    // parses both), and the value is read in place (a version is 512 bytes). A key already held leaves
    // the size as it was.
    const std::size_t before = map.size();
    auto inserted = map.emplace_hint(map.end(), std::piecewise_construct,
                                     std::forward_as_tuple(std::move(key)), std::forward_as_tuple());
    if (map.size() == before) {
      typename Map::mapped_type ignored{};
      LoadValue(value, ignored);
      continue;
    }
    try {
      LoadValue(value, inserted->second);
    } catch (...) {
      map.erase(inserted);
      throw;
    }
  }
}

// The digits of a number, most significant first, appended.
void AppendDecimal(std::string& out, unsigned long long value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10u);
    value /= 10u;
  } while (value != 0);
  while (n != 0)
    out += digits[--n];
}

// The text form of ManyVersionToText, appended.
void AppendVersion(std::string& out, const RelayNotification::Version& version) {
  const ConstManyVersionRef parts = WithoutTrailingZeroes(version);
  for (const uint32_t* p = parts.begin(); p != parts.end(); ++p) {
    if (p != parts.begin())
      out += ',';
    AppendDecimal(out, *p);
  }
}

// The mailboxes hold only numbers and versions, which need no escaping: the array is built as one text,
// which is much faster for the hundred thousand entries a batch can carry.
void SaveMailboxes(JSONWriter& writer, const std::map<unsigned long long, RelayNotification::Version>& map) {
  std::string text;
  text.reserve(map.size() * 40 + 2);
  text += '[';
  for (const auto& [id, version] : map) {
    if (id > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw NumeralTooLarge();
    if (text.size() > 1)
      text += ',';
    text += "{\"computer\":";
    AppendDecimal(text, id);
    text += ",\"version\":\"";
    AppendVersion(text, version);
    text += "\"}";
  }
  text += ']';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  writer.WriteRawString(UStringRef<UTF8>(bytes, bytes + text.size()));
}

// The first element at or after the position whose key is not less than the key, when every element
// before the position is less. A merge in key order mostly finds it in a comparison or two; a search
// from the root is the fallback (comparing URLs parses them, so searches are costly).
template <class Tree, class Key, class KeyOf>
typename Tree::iterator Seek(Tree& tree, typename Tree::iterator at, const Key& key, KeyOf keyOf) {
  const auto less = tree.key_comp();
  if (at == tree.end() || !less(keyOf(*at), key))
    return at;
  if (++at == tree.end() || !less(keyOf(*at), key))
    return at;
  return tree.lower_bound(key);
}

// Both maps walked in key order: an entry of from replaces or joins the one under its key.
template <class Map>
void Overwrite(Map& into, const Map& from) {
  const auto keyOf = [](const typename Map::value_type& entry) -> const auto& {
    return entry.first;
  };
  auto at = into.begin();
  for (const auto& [key, value] : from) {
    at = Seek(into, at, key, keyOf);
    if (at != into.end() && !into.key_comp()(key, at->first)) {
      at->second = value;
      ++at;
    } else {
      into.emplace_hint(at, key, value);
    }
  }
}

// The union, both sets walked in order; an element already held stays.
template <class Set>
void Unite(Set& into, const Set& from) {
  const auto keyOf = [](const typename Set::value_type& element) -> const auto& {
    return element;
  };
  auto at = into.begin();
  for (const auto& element : from) {
    at = Seek(into, at, element, keyOf);
    if (at != into.end() && !into.key_comp()(element, *at))
      ++at;
    else
      into.insert(at, element);
  }
}

} // namespace

void JSONSerialize(JSONWriter& writer, const ManyVersionOfSize<128u>& version) {
  const USAsciiStringOfCapacity<1407u> text = ManyVersionToText(version);
  writer.WriteString(UStringRef<UTF8>(text.begin(), text.end()));
}

void JSONSerialize(JSONNode& node, ManyVersionOfSize<128u>& version) {
  const JSONString& text = Get<JSONString>(JSONNodeValue(node));
  ManyVersionMaker maker;
  DataReceiver& receiver = maker(version);
  receiver.Start();
  receiver.Receive(ConstData(text.value.Ref().begin(), text.value.Ref().end()));
  receiver.ReceiveEnd();
}

void RelayNotification::CombineWith(const RelayNotification& other) {
  if (other.actionSite)
    actionSite = other.actionSite;
  Overwrite(localSites, other.localSites);
  Overwrite(externalSites, other.externalSites);
  Overwrite(mailboxes, other.mailboxes);
  Unite(indexedDownloads, other.indexedDownloads);
  Unite(dynamicDownloads, other.dynamicDownloads);
  Unite(queries, other.queries);
  Unite(forwarded, other.forwarded);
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
    SaveMailboxes(writer, record.mailboxes);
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
