#include "notify/RelayNotification.h"

#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "core/StreamReaders.h"
#include "formats/HashValueJSON.h"
#include "formats/JSONParser.h"
#include "net/URLJSON.h"
#include "notify/ClientNotificationMaker.h"

namespace {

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

namespace {

// The members in the order they are read, which decides what stays when one fails.
enum class Member : uint8_t {
  ActionSite,
  LocalSites,
  ExternalSites,
  IndexedDownloads,
  DynamicDownloads,
  Queries,
  Mailboxes,
  Forwarded,
};
constexpr uint32_t kMemberCount = 8;
constexpr const char* kMemberKeys[kMemberCount] = {"actionSite",       "localSites",       "externalSites",
                                                   "indexedDownloads", "dynamicDownloads", "queries",
                                                   "mailboxes",        "forwarded"};

void ReadMember(Member member, JSONNode& value, RelayNotification& record) {
  switch (member) {
  case Member::ActionSite:
    if (JSONNodeValue(value).IsNull()) {
      record.actionSite.reset();
    } else {
      RelayNotification::Version version;
      JSONSerialize(value, version);
      record.actionSite = version;
    }
    return;
  case Member::LocalSites:
    JSONSerializeNotification(value, "url", record.localSites);
    return;
  case Member::ExternalSites:
    JSONSerializeNotification(value, "url", record.externalSites);
    return;
  case Member::IndexedDownloads:
    JSONLoadContainer(value, record.indexedDownloads);
    return;
  case Member::DynamicDownloads:
    JSONLoadContainer(value, record.dynamicDownloads);
    return;
  case Member::Queries:
    JSONLoadContainer(value, record.queries);
    return;
  case Member::Mailboxes:
    JSONSerializeNotification(value, "computer", record.mailboxes);
    return;
  case Member::Forwarded:
    JSONLoadContainer(value, record.forwarded);
    return;
  }
}

// Fills a record from the parser's events. The mailboxes, most of a large batch, are read as their events
// pass; each forwarded command becomes a small tree read at once by the tree form and freed; every other
// member becomes a tree of its own. Nothing reaches the record before the document has parsed, and then the
// members go in the tree form's order, so a record ends as the tree form leaves it, a failure included.
class RecordReceiver final : public JSONReceiver {
public:
  explicit RecordReceiver(RelayNotification& record) : record_(record) {}

  void BeginDocument() override {}
  void EndDocument() override {}

  void BeginObject() override {
    if (depth_++ == 0) {
      rootIsObject_ = true;
      return;
    }
    StartValue(depth_ - 1, JSONValue::Kind::Object);
    if (maker_)
      maker_->BeginObject();
  }
  void EndObject() override {
    if (--depth_ == 0)
      return;
    if (maker_)
      maker_->EndObject();
    else if (mode_ == Mode::Mailboxes && depth_ == 2 && inEntry_)
      EndEntry();
    EndValue(depth_);
  }
  void BeginArray() override {
    if (depth_++ == 0)
      return;
    StartValue(depth_ - 1, JSONValue::Kind::Array);
    if (maker_)
      maker_->BeginArray();
  }
  void EndArray() override {
    if (--depth_ == 0)
      return;
    if (maker_)
      maker_->EndArray();
    EndValue(depth_);
  }

  void BeginKey() override {
    if (maker_) {
      maker_->BeginKey();
    } else if ((depth_ == 1 && rootIsObject_) || (mode_ == Mode::Mailboxes && depth_ == 3 && inEntry_)) {
      key_.clear();
      collect_ = &key_;
    }
  }
  void EndKey() override {
    if (maker_) {
      maker_->EndKey();
      return;
    }
    collect_ = nullptr;
    if (depth_ == 1 && rootIsObject_)
      BeginMember();
    else if (mode_ == Mode::Mailboxes && depth_ == 3 && inEntry_)
      field_ = key_ == "computer" ? &computer_ : key_ == "version" ? &version_ : nullptr;
  }
  void BeginString() override {
    if (StartValue(depth_, JSONValue::Kind::String) && field_ == &version_) {
      versionText_.clear();
      collect_ = &versionText_;
    }
    if (maker_)
      maker_->BeginString();
  }
  void EndString() override {
    if (maker_)
      maker_->EndString();
    collect_ = nullptr;
    EndValue(depth_);
  }
  void Receive(const UStringRef<UTF8>& text) override {
    if (maker_)
      maker_->Receive(text);
    else if (collect_ != nullptr)
      collect_->append(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
  }
  void ReceiveInteger(long long value) override {
    if (StartValue(depth_, JSONValue::Kind::Integer))
      field_->integer = value;
    if (maker_)
      maker_->ReceiveInteger(value);
    EndValue(depth_);
  }
  void ReceiveUnsignedInteger(unsigned long long value) override {
    StartValue(depth_, JSONValue::Kind::UnsignedInteger);
    if (maker_)
      maker_->ReceiveUnsignedInteger(value);
    EndValue(depth_);
  }
  void ReceiveFloatingPoint(long double value) override {
    StartValue(depth_, JSONValue::Kind::Float);
    if (maker_)
      maker_->ReceiveFloatingPoint(value);
    EndValue(depth_);
  }
  void ReceiveBool(bool value) override {
    StartValue(depth_, JSONValue::Kind::Bool);
    if (maker_)
      maker_->ReceiveBool(value);
    EndValue(depth_);
  }
  void ReceiveNull() override {
    StartValue(depth_, JSONValue::Kind::Null);
    if (maker_)
      maker_->ReceiveNull();
    EndValue(depth_);
  }

  // After the whole document has parsed.
  void Fill() {
    if (!rootIsObject_)
      throw JSONTypeMismatch();
    for (uint32_t i = 0; i < kMemberCount; ++i) {
      const Member member = static_cast<Member>(i);
      if (member == Member::Mailboxes) {
        if (!mailboxesSeen_)
          continue;
        // Entries already held stay, as the tree form keeps them.
        if (record_.mailboxes.empty())
          record_.mailboxes.swap(mailboxes_);
        else
          record_.mailboxes.merge(mailboxes_);
        ThrowFault();
      } else if (member == Member::Forwarded) {
        if (!forwardedSeen_)
          continue;
        record_.forwarded.merge(forwarded_);
        if (forwardedFault_)
          std::rethrow_exception(forwardedFault_);
      } else if (!members_[i].IsNull()) {
        ReadMember(member, members_[i], record_);
      }
    }
  }

private:
  enum class Mode : uint8_t { None, Tree, Mailboxes, Forwarded, Skip };
  enum class Fault : uint8_t { None, TypeMismatch, Missing, TooLarge };

  // The last value seen under one key of a mailbox entry; a repeated key replaces it, as in a tree.
  struct Field {
    bool present = false;
    JSONValue::Kind kind = JSONValue::Kind::Null;
    long long integer = 0;
  };

  void BeginMember() {
    mode_ = Mode::Skip;
    for (uint32_t i = 0; i < kMemberCount; ++i) {
      if (key_ != kMemberKeys[i])
        continue;
      current_ = i;
      // A repeated key: its last value counts.
      switch (static_cast<Member>(i)) {
      case Member::Mailboxes:
        mailboxesSeen_ = true;
        mailboxes_.clear();
        fault_ = Fault::None;
        mode_ = Mode::Mailboxes;
        break;
      case Member::Forwarded:
        forwardedSeen_ = true;
        forwarded_.clear();
        forwardedFault_ = nullptr;
        mode_ = Mode::Forwarded;
        break;
      default:
        members_[i] = SharingPtr<JSONValue>();
        maker_.emplace();
        mode_ = Mode::Tree;
      }
      return;
    }
  }

  // A value begins whose parent is at the level (1: a member of the root object); a container's events
  // follow. True when it is the value of a mailbox entry's key of interest.
  bool StartValue(uint32_t level, JSONValue::Kind kind) {
    if (mode_ == Mode::Mailboxes)
      return StartInMailboxes(level, kind);
    if (mode_ == Mode::Forwarded && !forwardedFault_) {
      if (level == 1 && kind != JSONValue::Kind::Array)
        forwardedFault_ = std::make_exception_ptr(JSONTypeMismatch());
      else if (level == 2 && !maker_)
        maker_.emplace();
    }
    return false;
  }

  // A value ended whose parent is at the level.
  void EndValue(uint32_t level) {
    if (mode_ == Mode::Forwarded && level == 2 && maker_)
      EndForwarded();
    if (level == 1 && mode_ != Mode::None) {
      // The member's value is complete.
      if (mode_ == Mode::Tree) {
        members_[current_] = maker_->Result();
        maker_.reset();
      }
      mode_ = Mode::None;
    }
  }

  bool StartInMailboxes(uint32_t level, JSONValue::Kind kind) {
    const bool container = kind == JSONValue::Kind::Object || kind == JSONValue::Kind::Array;
    if (level == 1) {
      if (kind != JSONValue::Kind::Array)
        SetFault(Fault::TypeMismatch);
    } else if (level == 2) {
      if (kind == JSONValue::Kind::Object && fault_ == Fault::None) {
        inEntry_ = true;
        computer_ = Field();
        version_ = Field();
        field_ = nullptr;
      } else {
        SetFault(Fault::TypeMismatch);
      }
    } else if (level == 3 && inEntry_ && field_ != nullptr) {
      *field_ = Field{true, kind, 0};
      if (!container)
        return true;
      field_ = nullptr;
    }
    return false;
  }

  void SetFault(Fault fault) {
    if (fault_ == Fault::None)
      fault_ = fault;
  }

  // The checks of the tree form, in its order.
  void EndEntry() {
    inEntry_ = false;
    if (!computer_.present)
      return SetFault(Fault::Missing);
    if (computer_.kind == JSONValue::Kind::UnsignedInteger)
      return SetFault(Fault::TooLarge);
    if (computer_.kind != JSONValue::Kind::Integer)
      return SetFault(Fault::TypeMismatch);
    if (computer_.integer < 0)
      return SetFault(Fault::TooLarge);
    if (!version_.present)
      return SetFault(Fault::Missing);
    if (version_.kind != JSONValue::Kind::String)
      return SetFault(Fault::TypeMismatch);
    const unsigned long long id = static_cast<unsigned long long>(computer_.integer);
    // Batches come in key order: the hint makes each insertion constant work. The first entry for a key wins.
    auto hint = mailboxes_.end();
    if (!mailboxes_.empty() && !(std::prev(hint)->first < id))
      hint = mailboxes_.lower_bound(id);
    if (hint != mailboxes_.end() && hint->first == id)
      return;
    const auto inserted = mailboxes_.emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(id),
                                                  std::forward_as_tuple());
    ManyVersionMaker maker;
    DataReceiver& receiver = maker(inserted->second);
    receiver.Start();
    receiver.Receive(ConstData(versionText_.data(), static_cast<uint32_t>(versionText_.size())));
    receiver.ReceiveEnd();
  }

  // One command read as the tree form reads each; its tree goes at once, while the allocator still has its
  // memory at hand. A failure stops the array.
  void EndForwarded() {
    const SharingPtr<JSONValue> element = maker_->Result();
    maker_.reset();
    try {
      ForwardedClientNotification command{};
      JSONSerialize(element, command);
      forwarded_.insert(forwarded_.end(), std::move(command));
    } catch (...) {
      forwardedFault_ = std::current_exception();
    }
  }

  void ThrowFault() const {
    switch (fault_) {
    case Fault::None:
      return;
    case Fault::TypeMismatch:
      throw JSONTypeMismatch();
    case Fault::Missing:
      throw NoSuchJSONValue();
    case Fault::TooLarge:
      throw NumeralTooLarge();
    }
  }

  RelayNotification& record_;
  uint32_t depth_ = 0;
  bool rootIsObject_ = false;
  Mode mode_ = Mode::None;
  uint32_t current_ = 0;
  std::string key_;
  std::string* collect_ = nullptr;
  // The tree of a member or of one forwarded command being built.
  std::optional<JSONValueMaker> maker_;
  SharingPtr<JSONValue> members_[kMemberCount];

  bool mailboxesSeen_ = false;
  Fault fault_ = Fault::None;
  std::map<unsigned long long, RelayNotification::Version> mailboxes_;
  bool inEntry_ = false;
  Field computer_;
  Field version_;
  Field* field_ = nullptr;
  std::string versionText_;

  bool forwardedSeen_ = false;
  std::exception_ptr forwardedFault_;
  std::set<ForwardedClientNotification> forwarded_;
};

} // namespace

void JSONSerialize(JSONNode& node, RelayNotification& record) {
  const JSONObject& object = Get<JSONObject>(JSONNodeValue(node));
  for (uint32_t i = 0; i < kMemberCount; ++i) {
    const auto found = object.members.find(EncodingCast<UStringRef<UTF8>>(kMemberKeys[i]));
    if (found != object.members.end())
      ReadMember(static_cast<Member>(i), found->second, record);
  }
}

void ParseRelayNotification(DataReader& reader, RelayNotification& record) {
  RecordReceiver receiver(record);
  JSONParser parser;
  TextEncodingDataLabeller<UTF8> labeller(parser(receiver));
  ReadReader(reader, labeller);
  receiver.Fill();
}

void ParseRelayNotification(const UStringRef<UTF8>& text, RelayNotification& record) {
  ConstDataReader reader(EncodingCast<ConstData>(text));
  ParseRelayNotification(reader, record);
}
