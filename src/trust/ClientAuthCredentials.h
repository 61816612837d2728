#pragma once

// The local agent's TLS client identity, with which the relay authenticates to its parent: the certificate
// the deployment issued to this computer, the deployment's client CA certificate and the computer's private
// key, all in the agent's key-storage directory.

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "crypto/OpenSSLHolders.h"
#include "platform/FileLocation.h"

struct ClientAuthCredentials {
  AutoX509 certificate;
  AutoX509 caCertificate;
  AutoEVP_PKEY privateKey;
};

// Null when any of the three files is missing; a file that exists but does not parse raises its reader's
// error (nothing is kept of a partly read set).
std::unique_ptr<ClientAuthCredentials> LoadClientAuthCredentials();
// The older certificate pair when both of its files exist, else the current pair; always the current key.
std::unique_ptr<ClientAuthCredentials> LoadLegacyClientAuthCredentials();
// The current set for a user that works without credentials as well: a file that does not parse gives one
// critical line naming the file and the reason, and counts as no credentials.
std::unique_ptr<ClientAuthCredentials> LoadUsableClientAuthCredentials();

// The usable loads, kept between calls: the files are parsed again only when one of them changed (another
// inode, size, modification or change time) or appeared or went, so a damaged file is logged once and counts
// as no credentials until it is replaced. Shared, immutable results, so that a connection can hold the set it
// was opened with while a newer one is loaded.
class ClientAuthCredentialsCache {
public:
  // The five files of the key-storage directory, as the settings name them now.
  struct Files {
    Files();
    FileLocation certificate, caCertificate, key, legacyCertificate, legacyCACertificate;
  };

  std::shared_ptr<const ClientAuthCredentials> Current();
  std::shared_ptr<const ClientAuthCredentials> Legacy();
  // The same for files located before, which saves reading the directory setting per call.
  std::shared_ptr<const ClientAuthCredentials> Current(const Files& files);
  std::shared_ptr<const ClientAuthCredentials> Legacy(const Files& files);

  // What a set of three files looked like when it was read.
  struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    bool operator==(const FileStamp& other) const noexcept;
  };

private:
  struct Entry {
    bool loaded = false;
    FileLocation files[3];
    FileStamp stamps[3];
    std::shared_ptr<const ClientAuthCredentials> credentials;
  };
  std::shared_ptr<const ClientAuthCredentials> Get(Entry& entry, const FileLocation (&files)[3]);

  std::mutex mutex_;
  Entry current_;
  Entry legacy_;
};
