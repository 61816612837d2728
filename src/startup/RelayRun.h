#pragma once

// The relay's main routine: it checks the environment and sets up the crypto library, takes the storage
// directory and the single-instance lock before anything opens stored state, builds the long-lived
// components, serves until the stop event and tears down in reverse order. Every component is a local of
// RelayRun, so it lives exactly as long as the call, however the call ends.

#include <cstdint>

#include "httpserver/HTTPServerConfiguration.h"

enum class RelayRunResult : uint32_t {
  // Served until the stop event, then shut down.
  Served,
  // An orderly start failure: one critical line ending "Exiting." or naming the missing crypto library.
  StartFailed,
  // Another relay holds the storage directory.
  AnotherInstance,
  // Started, but could not serve (authenticating mode without client certificates); shut down in order.
  CannotServe,
};

// Exceptions other than the orderly start failures pass to the caller.
RelayRunResult RelayRun(HTTPServerConfiguration& settings);

// Raises the soft limit of open files to the hard limit (the server alone may hold thousands of
// connections); the soft limit afterwards, or false when it cannot be read.
bool RaiseOpenFileLimit(uint64_t& softLimit);
