/*
 * Writes relay-chain nodes as text, each with the host name fixed at construction.
 */
#include "registration/RegistrationProtocol.h"

#include <string>

#include "log/RequirementFailure.h"

RelayChainMessage::RelayChainMessage() : computerName_(ComputerName().Ref()) {}

// The tag "r", the ID 42 and the host name "alpha" give "r:42(alpha)"; no part is escaped.
AutoUString<UTF8> RelayChainMessage::RelayChainNode(const UStringRef<UTF8>& tag, uint64_t computerID) const {
  using namespace RegistrationProtocol;
  std::string node = EncodingCast<std::string>(tag);
  node += RELAYCHAIN_DIVIDER_NODE;
  node += std::to_string(computerID);
  node += RELAYCHAIN_COMPUTER_NAME_OPEN;
  node += EncodingCast<std::string>(computerName_.Ref());
  node += RELAYCHAIN_COMPUTER_NAME_CLOSE;
  return MakeUString(EncodingCast<UStringRef<UTF8>>(node));
}
