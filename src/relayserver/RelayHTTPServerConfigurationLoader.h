#pragma once

// Reads the relay's "HTTPServer" settings over an HTTPServerConfiguration that already holds its defaults.
// Each key's default is the value the record holds when it is read, so an absent setting changes nothing and
// the loader never needs to know the built-in values. The loader adds no checks of its own: a port of 0 or a
// percentage above 100 is stored as read.

#include <cstdint>

#include "core/Holders.h"
#include "core/Time.h"
#include "core/UString.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "platform/FileLocation.h"

class RelayHTTPServerConfigurationLoader {
public:
  // The settings are those of the application ("QRNRelay" in the relay), section "HTTPServer".
  explicit RelayHTTPServerConfigurationLoader(const UStringRef<UTF8>& application);

  // The 25 keys, in their fixed order; then the file of the generated TLS credentials, in the storage
  // directory (left empty without its setting).
  void LoadImplementation(HTTPServerConfiguration& configuration) const;

  uint32_t GetConfigurationNumber(const UStringRef<UTF8>& key, uint32_t defaultValue) const;
  AutoUString<UTF8> GetConfigurationString(const UStringRef<UTF8>& key,
                                           const UStringRef<UTF8>& defaultValue) const;
  // Whole seconds; the default is cut to whole seconds first.
  TimeInterval GetConfigurationInterval(const UStringRef<UTF8>& key, const TimeInterval& defaultValue) const;
  FileLocation GetConfigurationFile(const UStringRef<UTF8>& key, const FileLocation& defaultValue) const;
  // Empty or absent: none.
  NullOr<FileLocation> GetNullOrConfigurationFile(const UStringRef<UTF8>& key) const;

private:
  CopiedUString<UTF8> application_;
};
