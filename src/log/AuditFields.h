#pragma once

// The fields of an audit line and their texts. Audit lines carry who did what from where; the writers that
// store them put these texts between "|" separators. Values without a text are passed by callers on purpose
// (they give the empty field), so the enumerations are plain 32-bit values rather than closed enum classes.

#include <cstdint>

#include "core/Text.h"

enum AuditMessageVersion : uint32_t { AuditMessageVersion1 = 0 };

enum AuditMessagePriority : uint32_t {
  AuditPriorityEmergency = 0,
  AuditPriorityError = 1,
  AuditPriorityInfo = 2,
  AuditPriorityWarning = 3,
};

enum AuditEventSource : uint32_t {
  AuditSourceConsole = 0,
  AuditSourceRestAPI = 1,
  AuditSourceWebUI = 2,
  AuditSourceWebLedgers = 3,
};

enum AuditEventLabel : uint32_t {
  AuditLabelAction = 0,
  AuditLabelAuthorization = 1,
  AuditLabelComputer = 2,
  AuditLabelRole = 3,
  AuditLabelSite = 4,
  AuditLabelUser = 5,
};

enum AuditEventType : uint32_t {
  AuditTypeLogin = 0,
  AuditTypeLogout = 1,
  AuditTypeCreate = 2,
  AuditTypeDelete = 3,
  AuditTypeUpdate = 4,
};

namespace AuditEnum {
// The field text; the empty text for a value without one, except that every unknown priority reads "INFO".
UStringRef<UTF8> ToUTF8Ref(AuditMessageVersion value);
UStringRef<UTF8> ToUTF8Ref(AuditMessagePriority value);
UStringRef<UTF8> ToUTF8Ref(AuditEventSource value);
UStringRef<UTF8> ToUTF8Ref(AuditEventLabel value);
UStringRef<UTF8> ToUTF8Ref(AuditEventType value);
} // namespace AuditEnum
