#pragma once

// Where the installations and storage of the relay and of the agent on the same machine lie. Each directory
// is a setting, read afresh on every call (an operator may move storage while the relay runs); the agent's
// certificate, CA certificate and key files lie in its key-storage directory under fixed names.

#include "platform/FileLocation.h"
#include "text/Exceptions.h"

// An empty or absent directory setting; the message names the key.
class MissingRegistrySetting : public ExceptionPL {
public:
  explicit MissingRegistrySetting(const UStringRef<UTF8>& message) : ExceptionPL(message) {}
};

// Each throws MissingRegistrySetting when its setting is empty or absent.
FileLocation ServerInstallDirectory();
// Once pinned, the pinned directory: the process that holds the instance lock of a storage directory must not
// follow a changed setting into another relay's storage. Unpinned, the setting.
FileLocation StorageDirectory();
// Pins StorageDirectory() for the rest of the process; an empty location unpins it.
void PinStorageDirectory(const FileLocation& directory);
FileLocation ClientStorageDirectory();
FileLocation ClientInstallDirectory();

// ServerInstallDirectory()/"Reference".
FileLocation ServerReferenceDirectory();
// ClientStorageDirectory()/"KeyStorage".
FileLocation ClientKeyStorageDirectory();

// Files of the key-storage directory; the empty location when the client storage setting is missing.
FileLocation ClientCertificateLocation();
FileLocation ClientCACertificateLocation();
FileLocation ClientCertificateLegacyLocation();
FileLocation ClientCACertificateLegacyLocation();
FileLocation ClientKeyLocation();
