/*
 * Turns the query and headers of a registration request into plain fields and writes the part
 * meant for a parent back out as a query. The URL constructor splits the query and delegates to
 * the other one, which takes the headers first and then the pairs. A caller may narrow the
 * adapters between reading and forwarding, since ForwardingQuery writes whatever Adapters holds at
 * that moment. PersistentAdapters starts as a copy of that list and is then chosen from
 * separately.
 */
#include "registration/RegisterMeRequest.h"

#include <charconv>
#include <string>
#include <string_view>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "httpserver/CGIUtility.h"
#include "log/NamedLog.h"
#include "net/URLInfo.h"
#include "net/URLQueryBuilder.h"
#include "registration/RegistrationProtocol.h"
#include "text/LogEscaping.h"
#include "text/PercentEncoding.h"

using namespace RegistrationProtocol;

namespace {

using TextView::Ref;
using TextView::StdView;

// Used for parameter names and for the request type's value, so both match in any letter case.
bool Is(const UStringRef<UTF8>& name, const char* key) {
  return EqualIgnoringCase<UTF8>(name, Ref(key));
}

// An unreadable number and a sent 0 look the same afterwards; code that uses these fields cannot
// tell them apart.
uint64_t Decimal64(const UStringRef<UTF8>& text) {
  return ReadAsciiDecimalNumeral64WithDefault(EncodingCast<ConstData>(text), 0);
}

uint32_t Decimal32(const UStringRef<UTF8>& text) {
  return ReadAsciiDecimalNumeral32WithDefault(EncodingCast<ConstData>(text), 0);
}

// name "=" value, the value as it is: the names are plain words, and so are the fixed values, and a number's
// digits are what URLQueryBuilder::Encode would leave.
void AddPair(std::string& query, const char* name, std::string_view value) {
  if (!query.empty())
    query += '&';
  query += name;
  query += '=';
  query += value;
}

void AddPair(std::string& query, const char* name, const char* value) {
  AddPair(query, name, std::string_view(value));
}

// The encoded text is a temporary that lives until the end of this statement; AddPair has copied
// it into the query by then.
void AddEncoded(std::string& query, const char* name, const UStringRef<UTF8>& value) {
  AddPair(query, name, StdView(URLQueryBuilder::Encode(value).Data().Text()));
}

std::vector<URLQueryParameter> QueryOf(const URL& url) {
  const URLInfo info(url);
  if (!info.HasQuery())
    return {};
  return CGIUtility::GetNameValuePairs(info.Query());
}

// The largest 64-bit value, 18446744073709551615, has 20 digits, so the buffer always suffices and
// the conversion's error code needs no check.
void AddNumber(std::string& query, const char* name, uint64_t value) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  AddPair(query, name, std::string_view(digits, static_cast<std::size_t>(end.ptr - digits)));
}

} // namespace

RegisterMeRequest::RegisterMeRequest(const URL& url, const HTTPHeaders& headers)
    : RegisterMeRequest(QueryOf(url), headers) {}

RegisterMeRequest::RegisterMeRequest(const std::vector<URLQueryParameter>& query,
                                     const HTTPHeaders& headers) {
  // The first value of each field read, in one walk over the fields instead of a look-up for each name.
  enum Field { Serial, Signature, MAC, Hardware, HardwareType, Persistent, Address, Subnet, Chain, Fields };
  // Must stay in the order of the enum, because names, values and seen share its index. Fields
  // comes last there and so gives the count.
  static constexpr std::string_view names[Fields] = {DEPLOYMENTSERIALNUM_HEADER,
                                                     SIGNATURE_HEADER,
                                                     DATA_MAC_HEADER,
                                                     HARDWARE_INFO_HEADER,
                                                     HARDWARE_TYPE_HEADER,
                                                     PERSISTENTCONNECTION_HEADER,
                                                     PERSISTENTCONNECTION_ADDRESS,
                                                     PERSISTENTCONNECTION_SUBNET,
                                                     RELAYCHAIN_HEADER};
  UStringRef<UTF8> values[Fields];
  bool seen[Fields] = {};
  for (auto it = headers.begin(); !(it == headers.end()); ++it)
    for (int f = 0; f < Fields; ++f)
      if (!seen[f] && EqualIgnoringCase<UTF8>(it.Name(), Ref(names[f]))) {
        // Marked by sight and not by content: a first header with an empty value still shuts out a
        // later one of the same name.
        seen[f] = true;
        values[f] = it.Value();
        break;
      }
  if (!values[Serial].IsEmpty())
    DeploymentSerialNumber = Decimal32(values[Serial]);
  RegisterSignature = values[Signature];
  MACList = values[MAC];
  HardwareInfo = PercentDecodeUTF8(values[Hardware]);
  // Just the exact text "1" counts here, whereas RequiresProxy and IsRelay accept any number but
  // 0.
  HardwareTypeOne = values[HardwareType] == U8("1");
  // Any text asks for the connection, even "0"; an absent and an empty header both mean no.
  WantsPersistentConnection = !values[Persistent].IsEmpty();
  PersistentAddress = values[Address];
  PersistentSubnet = values[Subnet];
  HasRelayChain = !values[Chain].IsEmpty();

  // Unlike the headers, a repeated parameter takes its last value: parent IDs 5 and then 9 leave
  // 9. Adapters are the exception and add up. Unknown names are passed over.
  for (const URLQueryParameter& pair : query) {
    const UStringRef<UTF8> name = pair.name.Ref();
    const UStringRef<UTF8> value = pair.value.Ref();
    if (Is(name, REQUESTTYPE_STRING))
      InvalidateAndReRegister = Is(value, INVALIDATEANDREREGISTERME_STRING);
    else if (Is(name, CLIENTVERSION_STRING))
      ClientVersion = WinVersionFromString(value);
    else if (Is(name, RELAYVERSION_STRING))
      RelayVersion = WinVersionFromString(value);
    else if (Is(name, MINRELAYVERSION_STRING))
      MinRelayVersion = WinVersionFromString(value);
    else if (Is(name, BODY_STRING))
      ComputerID = Decimal64(value);
    else if (Is(name, PARENTID_STRING))
      ParentID = Decimal64(value);
    else if (Is(name, SEQUENCE_NUMBER))
      SequenceNumber = Decimal32(value);
    else if (Is(name, MINHOPS_STRING))
      MinHops = Decimal32(value);
    else if (Is(name, MAXHOPS_STRING))
      MaxHops = Decimal32(value);
    else if (Is(name, MAXCHILDREN_STRING))
      MaxChildren = Decimal32(value);
    else if (Is(name, MAXRELAYCHILDREN_STRING))
      MaxRelayChildren = Decimal32(value);
    else if (Is(name, REQUIRESPROXY_STRING))
      RequiresProxy = Decimal32(value) != 0;
    else if (Is(name, ISRELAY_STRING))
      IsRelay = Decimal32(value) != 0;
    else if (Is(name, ROOT_STRING))
      Root = URL(value);
    else if (Is(name, ADAPTER_INFO) || Is(name, ADAPTER_INFO_IPV6)) {
      // Caught per adapter, so one bad text neither fails the request nor drops the adapters
      // around it. Both parameter names feed the same list in arrival order.
      try {
        Adapters.push_back(TextToWakeOnLANAdapterInfo(value));
      } catch (const std::exception&) {
        // The level is checked first, which spares escaping the text when nobody logs it.
        if (IsLogging(U8("debug")))
          LogStreamHandler(U8("debug"), U8("")) << "Invalid wake-on-LAN adapter info: " + EscapeForLog(value);
      }
    }
  }
  // A copy, so that ChooseAdapter and ChoosePersistentAdapter can settle on different adapters.
  PersistentAdapters = Adapters;
}

// Values taken from the headers are not written, nor are the hop limits, MinRelayVersion and Root;
// a parent that needs one of them must get it another way.
URLEncodedString RegisterMeRequest::ForwardingQuery() const {
  std::string query;
  query.reserve(160);
  AddPair(query, REQUESTTYPE_STRING,
          InvalidateAndReRegister ? INVALIDATEANDREREGISTERME_STRING : REGISTERME60_STRING);
  AddEncoded(query, CLIENTVERSION_STRING, ClientVersion.AsUString().Ref());
  AddNumber(query, BODY_STRING, ComputerID);
  AddNumber(query, SEQUENCE_NUMBER, SequenceNumber);
  // From here on a value equal to its default is left out, because the reading constructor arrives
  // at the same default: no parent ID in the query reads back as 0.
  if (RequiresProxy)
    AddPair(query, REQUIRESPROXY_STRING, "1");
  if (ParentID != 0)
    AddNumber(query, PARENTID_STRING, ParentID);
  if (MaxChildren != 0)
    AddNumber(query, MAXCHILDREN_STRING, MaxChildren);
  if (MaxRelayChildren != 0)
    AddNumber(query, MAXRELAYCHILDREN_STRING, MaxRelayChildren);
  if (IsRelay)
    AddPair(query, ISRELAY_STRING, "1");
  if (RelayVersion != WinVersion())
    AddEncoded(query, RELAYVERSION_STRING, RelayVersion.AsUString().Ref());
  // Adapters that arrived under the IPv6 name go out under ADAPTER_INFO too, as the list does not
  // record which name they had.
  for (const WakeOnLANAdapterInfo& adapter : Adapters)
    AddEncoded(query, ADAPTER_INFO,
               EncodingCast<UStringRef<UTF8>>(WakeOnLANAdapterInfoToText(adapter).AsConstData()));
  return URLEncodedString(Ref(query));
}

// Replaces the whole list. A null choice empties it, and ForwardingQuery then sends no adapter.
void RegisterMeRequest::ChooseAdapter(const NullOr<WakeOnLANAdapterInfo>& adapter) {
  Adapters.clear();
  if (adapter)
    Adapters.push_back(adapter.Value());
}

void RegisterMeRequest::ChoosePersistentAdapter(const NullOr<WakeOnLANAdapterInfo>& adapter) {
  PersistentAdapters.clear();
  if (adapter)
    PersistentAdapters.push_back(adapter.Value());
}

// Before any choice is made this is the first readable adapter of the query.
NullOrConstRef<WakeOnLANAdapterInfo> RegisterMeRequest::ChosenAdapter() const {
  if (Adapters.empty())
    return {};
  return Adapters.front();
}

NullOrConstRef<WakeOnLANAdapterInfo> RegisterMeRequest::ChosenPersistentAdapter() const {
  if (PersistentAdapters.empty())
    return {};
  return PersistentAdapters.front();
}
