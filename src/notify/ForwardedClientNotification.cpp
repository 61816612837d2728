/*
 * Reads and writes a client command together with its optional destination computer and a path of
 * IDs, in two forms: a URL query and a JSON object. The query constructor is the counterpart of
 * MakeQuery, and the two JSONSerialize overloads are each other's. Both readers keep IDs within 63
 * bits and apply the makers' size limits to wake-on-LAN payloads and push texts, so a command that
 * arrives is held to the same bounds as one made here. An absent destination stands for all
 * clients. The comparison operators cover destination, path and command.
 */
#include "notify/ForwardedClientNotification.h"

#include <limits>

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "core/UStringAppender.h"
#include "net/IPSubnet.h"
#include "net/URLQueryBuilder.h"
#include "notify/ClientNotificationMaker.h"
#include "text/StringUtilities.h"
#include "text/Transcode.h"

namespace {

using TextView::Ref;

// 9223372036854775807, the largest value that still fits the signed integer SaveID hands to the
// JSON writer.
constexpr unsigned long long kLargestID =
    static_cast<unsigned long long>(std::numeric_limits<long long>::max());

// Base64 of 20 addresses of six bytes.
constexpr std::size_t kMaxWakeOnLANPayload =
    (ClientNotificationMaker::kMaxWakeOnLANAddresses * 6 + 2) / 3 * 4;

// The limit works out as (20 * 6 + 2) / 3 * 4 = 160 characters. Only the length is checked here,
// not whether the text is Base64.
void CheckWakeOnLANPayload(const UStringRef<UTF8>& payload) {
  if (payload.SizeInBytes() > kMaxWakeOnLANPayload)
    throw ExceptionPL(U8("WakeOnLAN payload contains too many MAC addresses"));
}

// Query values are bytes; the texts a command carries on must be UTF-8, or its JSON form would not parse.
UStringRef<UTF8> CheckedText(const UStringRef<UTF8>& text) {
  if (!IsUTF8(UStringRef<Binary8Bit>(text.begin(), text.end())))
    throw InvalidTextEncoding();
  // This is the caller's own view, not a copy; the constructor copies it into the command before
  // the parameters can go away.
  return text;
}

// Name and value are both encoded before they are joined, since a push text or a Base64 payload
// can hold "=", "+" or "&", which have a meaning of their own in a query.
void Add(URLQueryBuilder& query, const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
  query.Add(URLQueryBuilder::Encode(name).Data(), URLQueryBuilder::Encode(value).Data());
}

void AddNumber(URLQueryBuilder& query, const UStringRef<UTF8>& name, unsigned long long value) {
  Add(query, name, Ref(MakeAsciiDecimalNumeral64(value, 1)));
}

// Says only that the key is there; its value may still be null, which the loaders below treat as
// absent.
bool Has(const JSONObject& object, const char* key) {
  return object.members.find(EncodingCast<UStringRef<UTF8>>(key)) != object.members.end();
}

// An integer of at least 0 that can be written back.
unsigned long long LoadID(JSONNode& node) {
  // The unsigned kind is refused before a JSONInteger is asked for, so it ends in the same error
  // as a negative number.
  if (JSONNodeValue(node).GetKind() == JSONValue::Kind::UnsignedInteger)
    throw NumeralTooLarge();
  const long long stored = Get<JSONInteger>(JSONNodeValue(node)).value;
  if (stored < 0)
    throw NumeralTooLarge();
  return static_cast<unsigned long long>(stored);
}

// The check has to precede the cast: 9223372036854775808 would be written as a negative number,
// which LoadID refuses.
void SaveID(JSONWriter& writer, unsigned long long id) {
  if (id > kLargestID)
    throw NumeralTooLarge();
  writer.WriteInteger(static_cast<long long>(id));
}

// Null gives an absent value, not zero, so the command compares equal to one whose key was left
// out.
std::optional<uint32_t> LoadOptionalNumber(JSONNode& node) {
  if (JSONNodeValue(node).IsNull())
    return std::nullopt;
  uint32_t value = 0;
  JSONLoadInteger(node, value);
  return value;
}

// Null gives an absent text, while an empty string gives a present, empty one; Compare keeps these
// two apart.
std::optional<CopiedUString<UTF8>> LoadOptionalText(JSONNode& node) {
  if (JSONNodeValue(node).IsNull())
    return std::nullopt;
  CopiedUString<UTF8> text;
  JSONSerialize(node, text);
  return text;
}

} // namespace

// The separator stands before, between and after the IDs: 5 and 17 give "!5!17!". An empty path
// gives "!", though MakeQuery leaves the parameter out in that case.
AutoUString<UTF8> RelayPathToText(const std::vector<unsigned long long>& path) {
  std::string text = "!";
  for (unsigned long long id : path) {
    const USAsciiStringOfCapacity<20u> numeral = MakeAsciiDecimalNumeral64(id, 1);
    text.append(numeral.CString(), numeral.Length());
    text += '!';
  }
  return MakeUString<UTF8>(EncodingCast<UStringRef<UTF8>>(text));
}

// Splits at "!", trims each piece and appends those that are IDs, in order; the rest are skipped
// without an error. "!5! 17 !x!" has the pieces "", "5", " 17 ", "x" and "", and appends 5 and 17.
// What the vector already held stays in front.
void TextToRelayPath(const UStringRef<UTF8>& text, std::vector<unsigned long long>& path) {
  const unsigned char* p = text.begin();
  const unsigned char* end = text.end();
  // Equality is allowed so that a text ending in "!" still yields its last, empty piece; an empty
  // text is one such piece and adds nothing.
  while (p <= end) {
    const unsigned char* stop = p;
    while (stop != end && *stop != '!')
      ++stop;
    const unsigned char* first = p;
    const unsigned char* last = stop;
    while (first != last && Ascii::WhiteSpace().Contains(*first))
      ++first;
    while (last != first && Ascii::WhiteSpace().Contains(last[-1]))
      --last;
    unsigned long long value = 0;
    // Computer IDs are 63-bit: a larger number could not be passed on, so it is skipped like any other
    // piece that is no ID.
    if (first != last &&
        TryReadAsciiDecimalNumeral(ConstData(first, last), value) == ReadNumeralResult::Read &&
        value <= kLargestID)
      path.push_back(value);
    // Without this exit the step below would move past the end of the text, as there is no
    // separator left to skip.
    if (stop == end)
      break;
    p = stop + 1;
  }
}

// Throws on unusable input, so a constructed object has passed the checks below. The command has
// to be known before the arguments are read, because it decides which parameters count.
ForwardedClientNotification::ForwardedClientNotification(const CGIParameterMgr& parameters) {
  const UStringRef<UTF8> requestType = parameters.GetSingleValueString(U8("RequestType"));
  // The letter case is ignored. Any other request type leaves the destination unset, even when a
  // ComputerID is present, and MakeQuery then writes NotifyAllClients.
  if (EqualIgnoringCase<UTF8>(requestType, U8("NotifyClient"))) {
    // Computer IDs are 63-bit: a negative one could not be passed on.
    const int64_t id = parameters.GetSingleValueInt64(U8("ComputerID"));
    if (id < 0)
      throw NumeralTooLarge();
    dest = static_cast<unsigned long long>(id);
  }
  if (parameters.ExistsParam(U8("RelayPath")))
    TextToRelayPath(parameters.GetSingleValueString(U8("RelayPath")), path);
  notification.command = TextToCommandID(parameters.GetSingleValueString(U8("Body")));

  if (notification.command == ClientCommand::WakeOnLanForward) {
    notification.subnet = UTextToIPSubnet(parameters.GetSingleValueString(U8("WOLSubnet")));
    const UStringRef<UTF8> payload = CheckedText(parameters.GetSingleValueString(U8("WOLPayload")));
    CheckWakeOnLANPayload(payload);
    notification.payload = CopiedUString<UTF8>(payload);
    // A wake-on-LAN forward is complete with subnet and payload; argument parameters in the query
    // are not looked at.
    return;
  }
  // Argument1MV wins over Argument, since MakeQuery sends both, with a 0 in Argument. A
  // GatherAction body with Argument=0 and Argument1MV=77 becomes GatherActionMV with arg1 77.
  if (IsMVCommand(notification.command) && parameters.ExistsParam(U8("Argument1MV"))) {
    notification.arg1 = parameters.GetSingleValueUInt(U8("Argument1MV"));
    notification.command = notification.command == ClientCommand::GatherAction ? ClientCommand::GatherActionMV
                                                                               : ClientCommand::GatherHashMV;
  } else if (parameters.ExistsParam(U8("Argument"))) {
    notification.arg1 = parameters.GetSingleValueUInt(U8("Argument"));
  }
  if (parameters.ExistsParam(U8("Argument2")))
    notification.arg2 = parameters.GetSingleValueUInt(U8("Argument2"));

  if (notification.command == ClientCommand::PushNotification) {
    const UStringRef<UTF8> type = CheckedText(parameters.GetSingleValueString(U8("PushNotifyType")));
    const UStringRef<UTF8> payload = CheckedText(parameters.GetSingleValueString(U8("PushNotifyPayload")));
    ClientNotificationMaker::CheckPushTexts(type, payload);
    notification.pushNotifyType = CopiedUString<UTF8>(type);
    notification.pushNotifyPayload = CopiedUString<UTF8>(payload);
    // The lengths are taken from the texts themselves and replace whatever Argument and Argument2
    // held, as PushNotification would set them. This must therefore stay after the arguments are
    // read.
    notification.arg1 = static_cast<uint32_t>(type.SizeInBytes());
    notification.arg2 = static_cast<uint32_t>(payload.SizeInBytes());
  }
}

// Writes what the constructor reads back. Absent members add no parameter, so the reader can tell
// them from zero or empty ones.
URLEncodedString ForwardedClientNotification::MakeQuery() const {
  const ClientCommandID command = notification.command;
  // Older readers know the many-part commands by their plain names; the value travels in Argument1MV.
  const bool many = command == ClientCommand::GatherActionMV || command == ClientCommand::GatherHashMV;
  const ClientCommandID named = command == ClientCommand::GatherActionMV ? ClientCommand::GatherAction
                                : command == ClientCommand::GatherHashMV ? ClientCommand::GatherHash
                                                                         : command;
  const UStringRef<UTF8> body = CommandIDToText(named);

  URLQueryBuilder query;
  Add(query, U8("RequestType"), dest ? U8("NotifyClient") : U8("NotifyAllClients"));
  Add(query, U8("Body"), body);
  if (dest)
    AddNumber(query, U8("ComputerID"), *dest);
  if (!path.empty())
    Add(query, U8("RelayPath"), RelayPathToText(path).Ref());
  if (notification.arg1) {
    if (many) {
      // The constructor does not use this 0, because it finds Argument1MV beside it.
      Add(query, U8("Argument"), U8("0"));
      AddNumber(query, U8("Argument1MV"), *notification.arg1);
    } else {
      AddNumber(query, U8("Argument"), *notification.arg1);
    }
  }
  if (notification.arg2)
    AddNumber(query, U8("Argument2"), *notification.arg2);
  if (notification.subnet)
    Add(query, U8("WOLSubnet"), Ref(IPSubnetToText(*notification.subnet)));
  if (notification.payload)
    Add(query, U8("WOLPayload"), notification.payload->Ref());
  if (notification.pushNotifyType)
    Add(query, U8("PushNotifyType"), notification.pushNotifyType->Ref());
  if (notification.pushNotifyPayload)
    Add(query, U8("PushNotifyPayload"), notification.pushNotifyPayload->Ref());
  return URLEncodedString(query.Result());
}

bool ForwardedClientNotification::PathContains(unsigned long long id) const noexcept {
  for (unsigned long long element : path)
    if (element == id)
      return true;
  return false;
}

bool operator==(const ForwardedClientNotification& a, const ForwardedClientNotification& b) {
  return a.dest == b.dest && a.path == b.path && a.notification == b.notification;
}

// A command for one computer sorts before one for all, then the lower ID comes first. Paths
// compare element by element with a prefix first: 5 before 5, 2 before 6. The members are those
// operator== compares, so two values are equal exactly when neither is less.
bool operator<(const ForwardedClientNotification& a, const ForwardedClientNotification& b) {
  if (a.dest != b.dest) {
    if (a.dest && b.dest)
      return *a.dest < *b.dest;
    return a.dest.has_value();
  }
  if (a.path != b.path)
    return a.path < b.path;
  return a.notification < b.notification;
}

// An absent member, like an empty path, writes no key. An ID above the limit throws from SaveID
// with the object still open, so the output written so far is not a complete JSON value.
void JSONSerialize(JSONWriter& writer, const ForwardedClientNotification& forwarded) {
  const ClientNotification& n = forwarded.notification;
  writer.BeginObject();
  writer.AddKey(U8("command"));
  // Only the low byte is written, to match the uint8_t the reader loads into.
  writer.WriteInteger(n.command & 0xFFu);
  if (n.arg1) {
    writer.AddKey(U8("arg1"));
    writer.WriteInteger(*n.arg1);
  }
  if (n.arg2) {
    writer.AddKey(U8("arg2"));
    writer.WriteInteger(*n.arg2);
  }
  if (n.subnet) {
    writer.AddKey(U8("subnet"));
    writer.WriteString(Ref(IPSubnetToText(*n.subnet)));
  }
  if (n.payload) {
    writer.AddKey(U8("payload"));
    writer.WriteString(n.payload->Ref());
  }
  if (!forwarded.path.empty()) {
    writer.AddKey(U8("path"));
    writer.BeginArray();
    // The order of the IDs is kept, which matters because paths are compared in order.
    for (unsigned long long id : forwarded.path)
      SaveID(writer, id);
    writer.EndArray();
  }
  if (forwarded.dest) {
    writer.AddKey(U8("dest"));
    SaveID(writer, *forwarded.dest);
  }
  if (n.pushNotifyType) {
    writer.AddKey(U8("pushNotifyType"));
    writer.WriteString(n.pushNotifyType->Ref());
  }
  if (n.pushNotifyPayload) {
    writer.AddKey(U8("pushNotifyPayload"));
    writer.WriteString(n.pushNotifyPayload->Ref());
  }
  writer.EndObject();
}

// Expects a fresh object: a key that is missing leaves its member as it was, and path elements are
// appended to those already there. Members are filled as they are read and the limits are checked
// last, so after an exception the object may be partly filled and must not be used.
void JSONSerialize(JSONNode& node, ForwardedClientNotification& forwarded) {
  const JSONObject& object = Get<JSONObject>(JSONNodeValue(node));
  ClientNotification& n = forwarded.notification;
  uint8_t command = 0;
  // The one member read without asking Has first, since a command cannot do without its number.
  JSONLoadInteger(JSONMember(node, U8("command")), command);
  n.command = command;
  if (Has(object, "arg1"))
    n.arg1 = LoadOptionalNumber(JSONMember(node, U8("arg1")));
  if (Has(object, "arg2"))
    n.arg2 = LoadOptionalNumber(JSONMember(node, U8("arg2")));
  if (Has(object, "subnet")) {
    CopiedUString<UTF8> text;
    JSONSerialize(JSONMember(node, U8("subnet")), text);
    n.subnet = UTextToIPSubnet(text.Ref());
  }
  if (Has(object, "payload"))
    n.payload = LoadOptionalText(JSONMember(node, U8("payload")));
  if (Has(object, "path")) {
    const JSONArray& array = Get<JSONArray>(JSONNodeValue(JSONMember(node, U8("path"))));
    for (const SharingPtr<JSONValue>& element : array.elements)
      forwarded.path.push_back(LoadID(element));
  }
  if (Has(object, "dest")) {
    JSONNode& dest = JSONMember(node, U8("dest"));
    // Null is taken like a missing key and means all clients, so it must not reach LoadID, which
    // wants an integer.
    if (JSONNodeValue(dest).IsNull())
      forwarded.dest.reset();
    else
      forwarded.dest = LoadID(dest);
  }
  if (Has(object, "pushNotifyType"))
    n.pushNotifyType = LoadOptionalText(JSONMember(node, U8("pushNotifyType")));
  if (Has(object, "pushNotifyPayload"))
    n.pushNotifyPayload = LoadOptionalText(JSONMember(node, U8("pushNotifyPayload")));
  // The limits of the makers hold for commands from a parent too.
  if (n.command == ClientCommand::WakeOnLanForward && n.payload)
    CheckWakeOnLANPayload(n.payload->Ref());
  // Applies whatever the command number is, as soon as either text is present. A missing text is
  // passed as an empty one, which is within both limits.
  if (n.pushNotifyType || n.pushNotifyPayload)
    ClientNotificationMaker::CheckPushTexts(n.pushNotifyType ? n.pushNotifyType->Ref() : UStringRef<UTF8>(),
                                            n.pushNotifyPayload ? n.pushNotifyPayload->Ref()
                                                                : UStringRef<UTF8>());
}
