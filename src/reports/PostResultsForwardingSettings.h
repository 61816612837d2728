#pragma once

// What the two report forwarders need to know: how often and how much they send, where to, with which
// time-out, and whom to encrypt for (and whether they must be). Only the configuration implements it.

#include <openssl/evp.h>

#include <cstdint>

#include "core/Time.h"
#include "core/UString.h"
#include "crypto/OpenSSLHolders.h"

class PostResultsForwardingSettings {
public:
  virtual ~PostResultsForwardingSettings() = default;

  virtual TimeInterval ForwardingInterval() const = 0;
  virtual uint64_t ForwardingSizeLimit() const = 0;
  virtual uint64_t FastQuestionForwardingSizeLimit() const = 0;
  virtual CopiedUString<UTF8> ForwardingURL() const = 0;
  virtual TimeInterval ForwardingTimeout() const = 0;
  // An owned copy; null when reports go unencrypted.
  virtual AutoX509 EncryptionRecipient() const = 0;
  virtual const EVP_CIPHER* EncryptionCipher() const = 0;
  // Whether reports must leave encrypted, so that without a recipient they are held back: true while the
  // relay holds report decryption keys, since it then decrypts its children's reports.
  virtual bool EncryptionRequired() const = 0;
};
