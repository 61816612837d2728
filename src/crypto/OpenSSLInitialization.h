#pragma once

// Whether the crypto library's set-up has completed. The set-up itself (InitializeOpenSSL) belongs to the
// crypto binding, which sets the flag through MarkOpenSSLInitialized when it has finished.

// Reads the flag under the set-up mutex.
bool IsOpenSSLInitialized();

// Called by the set-up once it has completed; never cleared.
void MarkOpenSSLInitialized();
