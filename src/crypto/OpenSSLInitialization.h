#pragma once

// Whether the crypto library's set-up has completed. The set-up itself (InitializeOpenSSL) belongs to the
// crypto binding, which sets the flag through MarkOpenSSLInitialized when it has finished; code that builds
// TLS contexts or keys asks CheckOpenSSLInitialized first.

#include "core/DebuggableException.h"

// The crypto library was used before its set-up completed.
class OpenSSLNotInitialized : public DebuggableException {};

// Reads the flag under the set-up mutex.
bool IsOpenSSLInitialized();

// Throws OpenSSLNotInitialized unless the set-up has completed.
void CheckOpenSSLInitialized();

// Called by the set-up once it has completed; never cleared.
void MarkOpenSSLInitialized();
