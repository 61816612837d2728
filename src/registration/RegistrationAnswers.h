#pragma once

// How a registration answer of the parent is read and rewritten on its way down to the computer that
// registered: the parent's choice of computer ID and wake-on-LAN adapter, the UDP port that the answer names
// (it must become this relay's, since this relay is the one that sends that computer its messages) and the
// relay chain, which grows by this relay's node. Free of the endpoint's state, so the parent's arbitrary
// answers can be driven through it by themselves.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/Holders.h"
#include "core/UString.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPResponse.h"
#include "net/WakeOnLANAdapter.h"

namespace RegistrationAnswers {

// The comma-separated fields of the value, trimmed, the empty ones dropped, the third (when there are three)
// replaced by the port, joined by "," again.
AutoUString<UTF8> ReplaceUDPPortInHeader(const UStringRef<UTF8>& value, uint32_t port);
// The same over CR LF lines and the fourth line: the result has no empty line and no final CR LF.
AutoUString<UTF8> ReplaceUDPPortInBody(const UStringRef<UTF8>& body, uint32_t port);

// The text before the first "," of "x-kelvar-itclient-computerid"; NotANumeral or NumeralTooLarge when it
// is no unsigned 64-bit decimal.
uint64_t ChosenComputerID(const HTTPResponse& parent);
// "x-qrn-wakeonlan-adapterinfo", or none when empty; the adapter reader's error (NotAWakeOnLANAdapterInfo, or
// that of its MAC, address or subnet part) when it does not read.
NullOr<WakeOnLANAdapterInfo> ChosenAdapter(const HTTPResponse& parent);

// The source's first value of the name, when not empty, added to the target.
void CopyHeader(const HTTPResponse& source, HTTPHeaders& target, const UStringRef<UTF8>& name);
// "{source's first value}{divider}{new value}" when the source has a non-empty value; else nothing, so a
// chain is only ever extended.
void ConcatenateHeader(const HTTPResponse& source, HTTPHeaders& target, const UStringRef<UTF8>& name,
                       const UStringRef<UTF8>& newValue, const UStringRef<UTF8>& divider);

// Whether a field of the parent's answer is one that the functions here read (ASCII case ignored): the
// endpoint keeps only those of an answer, since every field kept costs the registration allocations.
bool ReadsField(const UStringRef<UTF8>& name);

// What a relayed answer carries before the endpoint's common headers are put under it.
struct RelayedAnswer {
  CopiedUString<UTF8> body;
  HTTPHeaders headers;
};
// An accepted registration: port rewritten in the computer ID header and in the body, the chain extended.
RelayedAnswer RelayedSuccess(const HTTPResponse& parent, uint32_t port, const UStringRef<UTF8>& relayNode);
// The same fields as (name, value) pairs in the order RelayedSuccess adds them, each name once: the endpoint
// sends them without building a field collection.
struct RelayedFields {
  AutoUString<UTF8> body;
  std::vector<std::pair<std::string, std::string>> fields;
};
RelayedFields RelayedSuccessFields(const HTTPResponse& parent, uint32_t port,
                                   const UStringRef<UTF8>& relayNode);
// A refusal: the parent's body unchanged, its counts of children kept, the chain extended.
RelayedAnswer RelayedRefusal(const HTTPResponse& parent, const UStringRef<UTF8>& relayNode);

} // namespace RegistrationAnswers
