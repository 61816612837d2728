#pragma once

// One registration request as the registration endpoint reads it from the query and the agent headers, and
// the query by which the relay passes it to its parent. Reading never fails on the requester's data: a
// number that is not a decimal numeral reads as 0, an adapter that does not read is logged and skipped.

#include <cstdint>
#include <vector>

#include "core/Holders.h"
#include "core/UString.h"
#include "httpserver/CGIUtility.h"
#include "net/HTTPHeaders.h"
#include "net/IPAddress.h"
#include "net/URL.h"
#include "net/URLEncoder.h"
#include "net/WakeOnLANAdapter.h"
#include "text/WinVersion.h"

// Peer texts kept in memory longer than this are dropped (read as absent).
inline constexpr std::size_t kMaxRegistrationHeaderText = 4096;

struct RegisterMeRequest {
  RegisterMeRequest() = default;
  RegisterMeRequest(const URL& url, const HTTPHeaders& headers);
  // From the query's pairs in arrival order (CGIUtility::GetNameValuePairs), when the caller read them.
  RegisterMeRequest(const std::vector<URLQueryParameter>& query, const HTTPHeaders& headers);

  URLEncodedString ForwardingQuery() const;

  void ChooseAdapter(const NullOr<WakeOnLANAdapterInfo>& adapter);
  void ChoosePersistentAdapter(const NullOr<WakeOnLANAdapterInfo>& adapter);
  NullOrConstRef<WakeOnLANAdapterInfo> ChosenAdapter() const;
  NullOrConstRef<WakeOnLANAdapterInfo> ChosenPersistentAdapter() const;

  uint64_t ComputerID = 0;
  uint32_t SequenceNumber = 0;
  WinVersion ClientVersion;
  bool RequiresProxy = false;
  bool HardwareTypeOne = false;
  bool InvalidateAndReRegister = false;
  uint32_t DeploymentSerialNumber = 0;
  CopiedUString<UTF8> RegisterSignature;
  CopiedUString<UTF8> MACList;
  CopiedUString<UTF8> HardwareInfo;
  bool WantsPersistentConnection = false;
  CopiedUString<UTF8> PersistentAddress;
  CopiedUString<UTF8> PersistentSubnet;
  bool HasRelayChain = false;
  uint64_t ParentID = 0;
  bool IsRelay = false;
  WinVersion RelayVersion;
  std::vector<WakeOnLANAdapterInfo> Adapters;
  std::vector<WakeOnLANAdapterInfo> PersistentAdapters;
  WinVersion MinRelayVersion;
  uint32_t MinHops = 0;
  uint32_t MaxHops = 0;
  URL Root;
  uint32_t MaxChildren = 0;
  uint32_t MaxRelayChildren = 0;
  bool IsLocalClient = false;
};
