#include "net/AuditLog.h"

AutoUString<UTF8> AuditAddressText(const NullOr<IPAddressUnified>& address) {
  if (address.IsNull())
    return AutoUString<UTF8>();
  const auto text = IPAddressToText(address.Value(), false, IPAddressTextCompressed, 0, false, 0);
  return MakeUString(EncodingCast<UStringRef<UTF8>>(text.AsConstData()));
}

AuditLogStreamHandler::AuditLogStreamHandler(const UStringRef<UTF8>& name, AuditMessageVersion version,
                                             AuditMessagePriority priority, const UStringRef<UTF8>& user,
                                             AuditEventSource source, AuditEventLabel label,
                                             AuditEventType type, const NullOr<IPAddressUnified>& address,
                                             const UStringRef<UTF8>& folder)
    : LogStreamHandler(name, version, priority, user, source, label, type, AuditAddressText(address).Ref(),
                       folder) {}
