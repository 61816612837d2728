/*
 * Holds the texts that registration requests and answers are made of, and the small class that
 * formats one node of the relay chain from them. The texts are what the other side compares with,
 * so changing a letter changes the protocol and not just a name in the program. RelayChainMessage
 * keeps one host name and puts it into each node it formats.
 */
#pragma once

// The words of the registration protocol: query keys, request types, status words, header names and the
// marks of the relay chain. Constant texts, so every unit sees them from before main on.

#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"

namespace RegistrationProtocol {

// Query keys; compared ignoring case.
inline constexpr char REQUESTTYPE_STRING[] = "RequestType";
inline constexpr char BODY_STRING[] = "Body";
inline constexpr char ARGUMENT_STRING[] = "Argument";
inline constexpr char ARGUMENT1MV_STRING[] = "Argument1MV";
inline constexpr char ARGUMENT2_STRING[] = "Argument2";
inline constexpr char COMPUTERID_STRING[] = "ComputerID";
inline constexpr char PARENTID_STRING[] = "ParentID";
inline constexpr char SEQUENCE_NUMBER[] = "SequenceNumber";
inline constexpr char RELAYPATH_STRING[] = "RelayPath";
inline constexpr char CLIENTVERSION_STRING[] = "ClientVersion";
inline constexpr char MAXCHILDREN_STRING[] = "MaxChildren";
inline constexpr char MAXRELAYCHILDREN_STRING[] = "MaxRelayChildren";
inline constexpr char ISRELAY_STRING[] = "IsRelay";
inline constexpr char MINHOPS_STRING[] = "MinHops";
inline constexpr char MAXHOPS_STRING[] = "MaxHops";
inline constexpr char ROOT_STRING[] = "Root";
inline constexpr char ADAPTER_INFO[] = "AdapterInfo";
inline constexpr char ADAPTER_INFO_IPV6[] = "AdapterIpv6";
inline constexpr char MINRELAYVERSION_STRING[] = "MinRelayVersion";
inline constexpr char WOLSUBNET_STRING[] = "WOLSubnet";
inline constexpr char WOLPAYLOAD_STRING[] = "WOLPayload";
inline constexpr char REQUIRESPROXY_STRING[] = "RequiresProxy";
inline constexpr char RELAYVERSION_STRING[] = "RelayVersion";
inline constexpr char PUSHNOTIFICATION_TYPE_STRING[] = "PushNotifyType";
inline constexpr char PUSHNOTIFICATION_PAYLOAD_STRING[] = "PushNotifyPayload";

// Request types.
inline constexpr char NOTIFYALLCLIENTS_STRING[] = "NotifyAllClients";
// This type and NotifyAllClients are the news queries:
// RegistrationNotifications::QueueNotificationQuery puts them on the incoming queue.
inline constexpr char NOTIFYCLIENT_STRING[] = "NotifyClient";
inline constexpr char REGISTERME_STRING[] = "RegisterMe";
// "RegisterMe" is the beginning of this word, so the two can be told apart only by comparing the
// whole text; a test of the prefix would take one for the other.
inline constexpr char REGISTERME60_STRING[] = "RegisterMe60";
inline constexpr char VERSION_STRING[] = "Version";
inline constexpr char GETCOMPUTERID_STRING[] = "GetComputerID";
inline constexpr char ISDESCENDANT_STRING[] = "IsDescendant";
inline constexpr char INVALIDATEANDREREGISTERME_STRING[] = "InvalidateAndReRegisterMe";
inline constexpr char FETCHCOMMANDS_STRING[] = "FetchCommands";

// Status words.
inline constexpr char SUCCESS_STRING[] = "Success";
// Some status words contain blanks and others are run together. Both forms are the literal text,
// so they must not be brought to one style.
inline constexpr char INVALIDSEQUENCENUMBER_STRING[] = "Invalid Sequence Number";
inline constexpr char RELAYREJECTCLIENT_STRING[] = "RelayRejectClient";
inline constexpr char TOOMANYCHILDRELAYS_STRING[] = "TooManyChildRelays";
inline constexpr char TOOMANYCHILDREN_STRING[] = "TooManyChildren";
inline constexpr char MISSINGSIGNATURE_STRING[] = "Client Signature Required";
inline constexpr char INVALIDSIGNATURE_STRING[] = "Invalid Registration Signature";

// Header names.
inline constexpr char REGISTRATIONHEADER_PREFIX[] = "x-kelvar-itclient";
// The prefix above begins the names of the "x-kelvar-itclient-" group, the relay chain's among
// them, but not the "x-qrn-" names; a selection of fields by that prefix alone leaves the latter
// out.
inline constexpr char DEPLOYMENTSERIALNUM_HEADER[] = "x-kelvar-itclient-deployment-serial-number";
inline constexpr char SIGNATURE_HEADER[] = "x-kelvar-itclient-register-signature";
inline constexpr char DATA_MAC_HEADER[] = "x-kelvar-itclient-register-mac-list";
inline constexpr char HARDWARE_INFO_HEADER[] = "x-kelvar-itclient-register-hardware-info";
inline constexpr char HARDWARE_TYPE_HEADER[] = "x-kelvar-itclient-register-hardware-type";
inline constexpr char GETCOMPUTERIDRESULT_HEADER[] = "x-kelvar-itclient-getcomputerid-result";
inline constexpr char ISDESCENDANTRESULT_HEADER[] = "x-kelvar-itclient-isdescendant-result";
inline constexpr char REGISTERCOMMAND_HEADER[] = "x-qrn-command-register";
inline constexpr char REFRESHCOMMAND_HEADER[] = "x-qrn-command-forcerefresh";
inline constexpr char RESENDCOMMAND_HEADER[] = "x-qrn-command-resendreport";
inline constexpr char HASITEVERSION_HEADER[] = "x-qrn-command-hasiteversion";
inline constexpr char PERSISTENTCONNECTION_HEADER[] = "x-qrn-persistent-connection";
inline constexpr char PERSISTENTCONNECTION_ADDRESS[] = "x-qrn-persistent-address";
inline constexpr char PERSISTENTCONNECTION_SUBNET[] = "x-qrn-persistent-subnet";
inline constexpr char RELAYCHAIN_HEADER[] = "x-kelvar-itclient-relay-chain";
// The ending "-header" is part of the name itself.
inline constexpr char DMZPERSISTENT_HEADER[] = "x-qrn-dmz-persistent-header";
inline constexpr char REALADDRDMZPERSISTENT_HEADER[] = "x-qrn-dmz-address";

// Relay-chain marks.
inline constexpr char RELAYCHAIN_DIVIDER[] = " - ";
// Stands between tag and ID inside a node, while " - " stands between nodes: "s:1(alpha) -
// r:42(beta)" is a chain of two.
inline constexpr char RELAYCHAIN_DIVIDER_NODE[] = ":";
inline constexpr char RELAYCHAIN_COMPUTER_NAME_OPEN[] = "(";
inline constexpr char RELAYCHAIN_COMPUTER_NAME_CLOSE[] = ")";
// The one-letter tags are what RelayChainNode takes as its tag, the first part of a node.
inline constexpr char RELACHAIN_NODE_SERVER[] = "s";
inline constexpr char RELACHAIN_NODE_RELAY[] = "r";
inline constexpr char RELACHAIN_NODE_CLIENT[] = "c";

} // namespace RegistrationProtocol

// Formats nodes of the relay chain with this computer's host name, taken when the object is built.
class RelayChainMessage {
public:
  // A host name changed later is not noticed: nodes carry the old one until a new object is built.
  RelayChainMessage();
  // For tests: a given host name.
  explicit RelayChainMessage(const UStringRef<UTF8>& computerName) : computerName_(computerName) {}

  // "{tag}:{computerID}({host name})".
  AutoUString<UTF8> RelayChainNode(const UStringRef<UTF8>& tag, uint64_t computerID) const;

private:
  // Set by the constructors and only read by RelayChainNode, so all nodes of one object name the
  // same host.
  CopiedUString<UTF8> computerName_;
};
