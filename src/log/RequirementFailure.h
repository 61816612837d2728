#pragma once

// Internal assumptions tested in place. A failed one stops the operation at hand, not the process: it is
// logged at "critical" and RequirementFailure is thrown for the surrounding task or handler to catch.
// Also the computer's host name, which several components put into what they send or store.

#include "core/Text.h"
#include "core/UString.h"
#include "text/Exceptions.h"

class RequirementFailure : public ExceptionPL {
public:
  explicit RequirementFailure(const UStringRef<UTF8>& message) : ExceptionPL(message) {}
};

// Logs "REQUIREMENT FAILURE: <condition> (<file's base name>:<line>)" at "critical" when that is logged,
// then throws RequirementFailure "Requirement failure at <base name>: <line> (<condition>)". The base
// name is the part after the last "/" or "\".
[[noreturn]] void ShowRequirementFailure(const char* file, unsigned long line, const char* condition);
// The logging step alone.
void LogAssertionFailure(const char* file, unsigned long line, const char* condition);

// This computer's host name as UTF-8; empty when it cannot be read.
class ComputerName {
public:
  ComputerName();

  UStringRef<UTF8> Ref() const { return name_.Ref(); }
  operator UStringRef<UTF8>() const { return name_.Ref(); } // NOLINT: implicit by design

private:
  CopiedUString<UTF8> name_;
};
