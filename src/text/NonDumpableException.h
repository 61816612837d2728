#pragma once

// The marker of exceptions that stand for expected failures (a request that names no such parameter, an
// upload the parent rejected): handlers report them like any other error, without the crash diagnostics
// they gather for faults.

#include "text/Exceptions.h"

class NonDumpableException {
public:
  virtual ~NonDumpableException() = default;
};

class NonDumpableExceptionPL : public ExceptionPL, public NonDumpableException {
public:
  using ExceptionPL::ExceptionPL;
};
