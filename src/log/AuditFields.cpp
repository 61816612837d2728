#include "log/AuditFields.h"

namespace AuditEnum {

UStringRef<UTF8> ToUTF8Ref(AuditMessageVersion value) {
  return value == AuditMessageVersion1 ? U8("1") : U8("");
}

UStringRef<UTF8> ToUTF8Ref(AuditMessagePriority value) {
  switch (value) {
  case AuditPriorityEmergency:
    return U8("EMERG");
  case AuditPriorityError:
    return U8("ERROR");
  case AuditPriorityWarning:
    return U8("WARN");
  case AuditPriorityInfo:
  default:
    return U8("INFO");
  }
}

UStringRef<UTF8> ToUTF8Ref(AuditEventSource value) {
  switch (value) {
  case AuditSourceConsole:
    return U8("CONSOLE");
  case AuditSourceRestAPI:
    return U8("RESTAPI");
  case AuditSourceWebUI:
    return U8("WEBUI");
  case AuditSourceWebLedgers:
    return U8("WEBLEDGERS");
  }
  return U8("");
}

UStringRef<UTF8> ToUTF8Ref(AuditEventLabel value) {
  switch (value) {
  case AuditLabelAction:
    return U8("ACTION");
  case AuditLabelAuthorization:
    return U8("AUTHZ");
  case AuditLabelComputer:
    return U8("COMPUTER");
  case AuditLabelRole:
    return U8("ROLE");
  case AuditLabelSite:
    return U8("SITE");
  case AuditLabelUser:
    return U8("USER");
  }
  return U8("");
}

UStringRef<UTF8> ToUTF8Ref(AuditEventType value) {
  switch (value) {
  case AuditTypeLogin:
    return U8("LOGIN");
  case AuditTypeLogout:
    return U8("LOGOUT");
  case AuditTypeCreate:
    return U8("CREATE");
  case AuditTypeDelete:
    return U8("DELETE");
  case AuditTypeUpdate:
    return U8("UPDATE");
  }
  return U8("");
}

} // namespace AuditEnum
