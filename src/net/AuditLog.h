#pragma once

// Audit lines with the client address as the address types hold it. The named logs sit below the address
// types and take the address as text; this is where an address becomes that text.

#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "log/NamedLog.h"
#include "net/IPAddress.h"

// The compressed text form with no zone ("192.0.2.1", "2001:db8::1"); empty when there is no address.
AutoUString<UTF8> AuditAddressText(const NullOr<IPAddressUnified>& address);

// An audit line for a named log; queued when it goes, like any LogStreamHandler.
class AuditLogStreamHandler : public LogStreamHandler {
public:
  AuditLogStreamHandler(const UStringRef<UTF8>& name, AuditMessageVersion version,
                        AuditMessagePriority priority, const UStringRef<UTF8>& user, AuditEventSource source,
                        AuditEventLabel label, AuditEventType type, const NullOr<IPAddressUnified>& address,
                        const UStringRef<UTF8>& folder);
};
