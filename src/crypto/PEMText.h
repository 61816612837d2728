#pragma once

// Keys, certificates and stacks of certificates as PEM text and back. Text made here is exactly the bytes
// the crypto library wrote (lines ended by LF); text read here is laid under a read-only memory BIO without
// being copied, so its bytes must outlive the call.

#include <string>
#include <utility>

#include "core/Bytes.h"
#include "crypto/BIO.h"
#include "crypto/OpenSSLHolders.h"
#include "crypto/X509Stack.h"

// Writes one certificate: PEMWriteX509 (the block alone) or PEMWriteX509WithText (a dump, then the block).
using X509Writer = void (*)(BIO*, X509*);

// The certificates [first, last) of a stack, each followed by one LF. A negative first counts as 0, a
// negative last as the count, a last beyond the count is cut to it; an empty selection writes nothing.
using X509IndexRange = std::pair<int, int>;

// These two have no set-up check: the clear PKCS#8 block (label PRIVATE KEY), and the first PEM private key
// of the bytes, read with an empty pass phrase (so an encrypted one raises ReadPrivateKeyFailed).
std::string WritePrivateKeyString(EVP_PKEY* key);
AutoEVP_PKEY ReadPrivateKeyString(ConstData bytes);

// Each raises OpenSSLNotInitialized before set-up, before anything else happens.
std::string PEMWritePublicKeyString(EVP_PKEY* key);
AutoEVP_PKEY PEMReadPublicKeyString(ConstData bytes);
std::string PEMWriteX509String(X509* certificate);
std::string PEMWriteX509WithTextString(X509* certificate);
std::string PEMWriteX509StackString(STACK_OF(X509) * stack, X509Writer writer, const X509IndexRange& range);
std::string PEMWriteX509StackString(STACK_OF(X509) * stack, const X509IndexRange& range);
std::string PEMWriteX509WithTextString(STACK_OF(X509) * stack, const X509IndexRange& range);
// One or more certificates, up to the first block that cannot be read; PEMReadX509Failed for none.
AutoX509Stack PEMReadMultipleX509FromString(ConstData bytes);
// The first certificate; what follows it is not read.
AutoX509 PEMReadX509String(ConstData bytes);

// No set-up check. A separator the BIO refuses raises PEMWriteX509Failed.
void PEMWriteX509Stack(BIO* bio, STACK_OF(X509) * stack, X509Writer writer, X509IndexRange range);
