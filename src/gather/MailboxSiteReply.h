#pragma once

// The site request's answer for a mailbox site: the computer's signed mailbox directory list from the
// relay's mailbox store, plain or in the compressed wrapper, or a first gather queued when the relay holds
// no version of that mailbox yet.

#include <cstdint>
#include <functional>
#include <optional>

#include "core/UString.h"
#include "gather/GatherOptionsManager.h"
#include "gather/QRNGatherMirrorPlugInCommands.h"
#include "httpserver/ClientWriter.h"
#include "mailbox/MailboxState.h"
#include "net/IPAddress.h"
#include "registration/ClientRegistration.h"

// Who asked. A version the requester reports in "x-kelvar-client-site-many-version" is passed to the
// mailbox service only when it comes from that computer or from the child relay it is registered through:
// any other host could otherwise tell the relay what a computer holds.
struct MailboxSiteRequester {
  const ClientRegistrationList& registrations;
  IPAddressUnified address;
  // The computer a verified client certificate names; empty or nullopt without one.
  std::function<std::optional<uint64_t>()> certifiedComputer;
};

// A loopback peer, the computer's registered address or its certificate, or those of the child relay the
// computer is registered through.
bool MaySpeakForComputer(const MailboxSiteRequester& requester, uint64_t computerID);

// The whole reply is built before a byte is written, so an error of the store or of the compression (which
// passes to the caller) leaves out untouched.
void WriteMailboxSiteReply(ClientWriter& out, uint64_t siteNumber, const UStringRef<UTF8>& manyVersionSHA1,
                           MailboxState& mailbox, GatherOptionsManager& options,
                           const QRNGatherHeaders& headers, const MailboxSiteRequester& requester);
