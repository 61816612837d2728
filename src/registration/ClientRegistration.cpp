#include "registration/ClientRegistration.h"

#include <set>
#include <string>

#include "config/ConfigurationRegistry.h"
#include "core/Ascii.h"
#include "core/TextView.h"
#include "relay/LocalClientSettings.h"

namespace {

// Items between "_", each trimmed of ASCII white space; empty items stay.
std::set<std::string> MACListItems(const UStringRef<UTF8>& text) {
  const std::string all = EncodingCast<std::string>(text);
  std::set<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = all.find('_', start);
    const std::string item = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    items.insert(MakeString(Trim(TextView::Bytes(item), Ascii::CWhiteSpace())));
    if (end == std::string::npos)
      return items;
    start = end + 1;
  }
}

// A peer's text longer than the limit is not kept.
NullOr<CopiedUString<UTF8>> KeptText(const CopiedUString<UTF8>& text) {
  if (text.Ref().IsEmpty() || text.Ref().SizeInUnits() > kMaxRegistrationHeaderText)
    return {};
  return CopiedUString<UTF8>(text.Ref());
}

bool SameText(const NullOr<CopiedUString<UTF8>>& a, const NullOr<CopiedUString<UTF8>>& b) {
  if (a.IsNull() || b.IsNull())
    return a.IsNull() == b.IsNull();
  return a->Ref() == b->Ref();
}

template <class T>
bool SameValue(const NullOr<T>& a, const NullOr<T>& b) {
  if (a.IsNull() || b.IsNull())
    return a.IsNull() == b.IsNull();
  return a.Value() == b.Value();
}

} // namespace

bool SameSubnet(const NullOr<IPSubnetUnified>& a, const NullOr<IPSubnetUnified>& b) {
  if (a.IsNull() || b.IsNull())
    return a.IsNull() == b.IsNull();
  return a->Address() == b->Address() && a->PrefixLength() == b->PrefixLength();
}

ClientRegistration::ClientRegistration(const RegisterMeRequest& request, const IPAddressUnified& address,
                                       Instant time)
    : ComputerID(request.ComputerID), ParentID(request.ParentID), IsRelay(request.IsRelay),
      IsProxyDevice(request.RequiresProxy), HardwareTypeOne(request.HardwareTypeOne), IPAddress(address),
      ClientVersion(request.ClientVersion), RelayVersion(request.RelayVersion), RegistrationTime(time),
      SequenceNumber(request.SequenceNumber) {
  const NullOrConstRef<WakeOnLANAdapterInfo> adapter = request.ChosenAdapter();
  if (adapter) {
    IsWakeOnLANForwarder = adapter->flag;
    Subnet = adapter->subnet;
    MACAddress = adapter->mac;
  }
  MACAddressList = KeptText(request.MACList);
  HardwareInfo = KeptText(request.HardwareInfo);
  const UStringRef<UTF8> persistent = request.PersistentAddress.Ref();
  if (!persistent.IsEmpty() && IPAddressUnified::isThisAnIPAddress(EncodingCast<ConstData>(persistent))) {
    IPAddressUnified p = UTextToIPAddress(persistent);
    if (p.isIPv4Mapped())
      p.unmapToIPV4();
    PersistentIPAddress = p;
  }
  if (!request.PersistentSubnet.Ref().IsEmpty()) {
    PersistentSubnet = UTextToIPSubnet(request.PersistentSubnet.Ref());
  } else {
    const NullOrConstRef<WakeOnLANAdapterInfo> persistentAdapter = request.ChosenPersistentAdapter();
    if (persistentAdapter)
      PersistentSubnet = persistentAdapter->subnet;
  }
}

bool ClientRegistration::MACAddressListsAreEqual(const NullOr<CopiedUString<UTF8>>& other) const {
  if (MACAddressList.IsNull() || other.IsNull())
    return MACAddressList.IsNull() && other.IsNull();
  return MACListItems(MACAddressList->Ref()) == MACListItems(other->Ref());
}

bool ClientRegistration::CorrelationAttributesAreEqual(const ClientRegistration& other) const {
  return HardwareTypeOne == other.HardwareTypeOne && MACAddressListsAreEqual(other.MACAddressList) &&
         SameText(HardwareInfo, other.HardwareInfo);
}

bool operator==(const ClientRegistration& a, const ClientRegistration& b) {
  return a.ComputerID == b.ComputerID && a.ParentID == b.ParentID && a.IsRelay == b.IsRelay &&
         a.IsProxyDevice == b.IsProxyDevice && a.IsWakeOnLANForwarder == b.IsWakeOnLANForwarder &&
         a.IPAddress == b.IPAddress && SameSubnet(a.Subnet, b.Subnet) &&
         SameValue(a.MACAddress, b.MACAddress) && a.ClientVersion == b.ClientVersion &&
         a.RelayVersion == b.RelayVersion && a.RegistrationTime == b.RegistrationTime &&
         a.SequenceNumber == b.SequenceNumber;
}

ClientRoutes ClientRegistrationList::RouteFastQuestion(const std::set<uint32_t>& targets) const {
  ClientRoutes routes;
  for (uint32_t target : targets) {
    const ClientRoute route = FirstHopTo(target);
    if (route.Type == ClientRoute::Direct)
      routes.Clients.push_back(route.ComputerID);
    else if (route.Type == ClientRoute::ViaRelay || route.Type == ClientRoute::ViaProxy)
      routes.Routes.push_back(route);
  }
  return routes;
}

uint64_t ClientRegistrationList::LocalComputerID() const {
  if (override_)
    return *override_;
  ReparseConfigFile();
  return LocalComputerIDAt(ConfigurationGeneration());
}

uint64_t ClientRegistrationList::LocalComputerIDAt(uint64_t generation) const {
  if (override_)
    return *override_;
  {
    std::scoped_lock lock(localIDMutex_);
    if (localID_ && localID_->first == generation)
      return localID_->second;
  }
  const uint64_t id = ReadLocalClientComputerID();
  std::scoped_lock lock(localIDMutex_);
  localID_.emplace(generation, id);
  return id;
}
