#include "config/InstallDirectories.h"

#include <mutex>

#include "config/ConfigurationString.h"
#include "platform/WellKnownNames.h"

namespace {

std::mutex pinnedMutex;
FileLocation pinnedStorage;

FileLocation DirectorySetting(const UStringRef<UTF8>& application, const UStringRef<UTF8>& section,
                              const UStringRef<UTF8>& name, const UStringRef<UTF8>& missing) {
  const ConfigurationString setting(ConfigurationTypeNative, application, section, name, U8(""));
  if (setting.Value().IsEmpty())
    throw MissingRegistrySetting(missing);
  return FileLocation(setting.Value());
}

FileLocation ClientKeyStorageFile(const UStringRef<UTF8>& name) {
  try {
    return ClientKeyStorageDirectory().Child(FileName(name));
  } catch (const MissingRegistrySetting&) {
    // Callers take the empty location as a missing file.
    return FileLocation();
  }
}

} // namespace

FileLocation ServerInstallDirectory() {
  return DirectorySetting(U8("Razedaredu Riraro"), U8(""), U8("RazedareduRiraroFolder"),
                          U8("Razedaredu Riraro/RazedareduRiraroFolder regkey missing"));
}

FileLocation StorageDirectory() {
  {
    const std::lock_guard<std::mutex> lock(pinnedMutex);
    if (!pinnedStorage.IsEmpty())
      return pinnedStorage;
  }
  return DirectorySetting(U8("Razedaredu Riraro"), U8("GlobalOptions"), U8("StoragePath"),
                          U8("Razedaredu Riraro/StoragePath regkey missing"));
}

void PinStorageDirectory(const FileLocation& directory) {
  const std::lock_guard<std::mutex> lock(pinnedMutex);
  pinnedStorage = directory;
}

FileLocation ClientStorageDirectory() {
  return DirectorySetting(U8("ZuzederidoZaziza"), U8("GlobalOptions"), U8("StoragePath"),
                          U8("ZuzederidoZaziza/StoragePath regkey missing"));
}

FileLocation ClientInstallDirectory() {
  return DirectorySetting(U8("ZuzederidoZaziza"), U8(""), U8("ZuzederidoZazizaFolder"),
                          U8("ZuzederidoZaziza/InstallPath regkey missing"));
}

FileLocation ServerReferenceDirectory() {
  return ServerInstallDirectory().Child(FileName(U8("Reference")));
}

FileLocation ClientKeyStorageDirectory() {
  return ClientStorageDirectory().Child(FileName(cRESERVED_CLIENT_KEYSTORAGE_DIR));
}

FileLocation ClientCertificateLocation() {
  return ClientKeyStorageFile(cRESERVED_CLIENT_KEYSTORAGE_CLIENT_CERTIFICATE);
}

FileLocation ClientCACertificateLocation() {
  return ClientKeyStorageFile(cRESERVED_CLIENT_KEYSTORAGE_CLIENTCA_CERTIFICATE);
}

FileLocation ClientCertificateLegacyLocation() {
  return ClientKeyStorageFile(cRESERVED_CLIENT_KEYSTORAGE_CLIENT_CERTIFICATE_LEGACY);
}

FileLocation ClientCACertificateLegacyLocation() {
  return ClientKeyStorageFile(cRESERVED_CLIENT_KEYSTORAGE_CLIENTCA_CERTIFICATE_LEGACY);
}

FileLocation ClientKeyLocation() {
  return ClientKeyStorageFile(cRESERVED_CLIENT_KEYSTORAGE_KEY);
}
