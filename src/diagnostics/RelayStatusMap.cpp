#include "diagnostics/RelayStatusMap.h"

void JSONSerialize(JSONNode& document, RelayStatusEntries& entries) {
  const JSONArray& array = Get<JSONArray>(JSONNodeValue(document));
  for (JSONNode& element : array.elements) {
    unsigned long long id = 0;
    JSONSerialize(element, "ComputerID", id);
    JSONSerialize(element, U8("Status"), entries[id]);
  }
}

void JSONSerialize(JSONNode& object, const UStringRef<UTF8>& name, SiteVersionMap& sites) {
  JSONSerialize(JSONMember(object, name), sites);
}

void JSONSerialize(JSONNode& array, SiteVersionMap& sites) {
  for (JSONNode& element : Get<JSONArray>(JSONNodeValue(array)).elements) {
    CopiedUString<UTF8> url;
    JSONSerialize(element, "SiteURL", url);
    uint32_t& version = sites[url];
    if (sites.size() > kRelayStatusSiteLimit)
      throw RelayStatusTooManySites();
    JSONSerialize(element, "SiteVersion", version);
  }
}

AutoUString<UTF8> JSONSerialize(const RelayStatusEntries& entries) {
  UStringBuilder<UTF8> text(256);
  JSONWriter writer(text);
  writer.BeginDocument();
  JSONSerialize(writer, entries);
  writer.EndDocument();
  return text.Finish();
}

void JSONSerialize(JSONWriter& writer, const RelayStatusEntries& entries) {
  writer.BeginArray();
  for (const auto& [id, sites] : entries) {
    writer.BeginObject();
    JSONSerialize(writer, "ComputerID", id);
    JSONSerialize(writer, U8("Status"), sites);
    writer.EndObject();
  }
  writer.EndArray();
}

void JSONSerialize(JSONWriter& writer, const UStringRef<UTF8>& name, const SiteVersionMap& sites) {
  writer.AddKey(name);
  JSONSerialize(writer, sites);
}

void JSONSerialize(JSONWriter& writer, const SiteVersionMap& sites) {
  writer.BeginArray();
  for (const auto& [url, version] : sites) {
    writer.BeginObject();
    JSONSerialize(writer, "SiteURL", url);
    JSONSerialize(writer, "SiteVersion", version);
    writer.EndObject();
  }
  writer.EndArray();
}
