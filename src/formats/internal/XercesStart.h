#pragma once

// The steps of InitializeXerces around the library call, so that its failure paths can be driven without a
// library that fails.

#include "core/Holders.h"
#include "formats/XercesInitialization.h"

namespace XercesInternal {
// Calls initialize; on success the owner terminates the library, on failure the critical line is written and
// the failure continues: a XercesPanicError as a copy, another standard exception as a plain std::exception
// of its text, anything else unchanged.
OwnedFunctionInvocation<DisposeByTerminate> StartWith(void (*initialize)());
} // namespace XercesInternal
