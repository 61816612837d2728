#pragma once

// The choice of the deployment's content-file encoding at start-up (text/ProcessEncodings.h holds the
// process's encodings it is given to).

#include <functional>
#include <string>

#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileLocation.h"

// The name to give InitializeEncoding for the content-file encoding; never empty. In order: the masthead's
// "x-qrn-vdf-charset" (a null location means the deployment masthead), then the client setting
// "VdfEncoding"/"IANAName", then "DeploymentEncoding"/"IANAName" of "QRNClient", then the default converter's
// name. Every failure to find, read or verify the masthead is dropped. Before the crypto library is set up
// the masthead cannot be verified: its value is then taken only when it names a valid deployment encoding
// or UTF-8, so that an unsigned file cannot choose an arbitrary converter for the whole process.
// The sources are the system's own services at start-up (StandardDeploymentEncodingSources, startup),
// which live above the platform layer; tests substitute them.
struct DeploymentEncodingSources {
  std::function<FileLocation()> mastheadLocation;
  std::function<bool()> cryptoInitialized;
  // The "x-qrn-vdf-charset" value of the masthead read without, and with, verification.
  std::function<std::string(const FileLocation&)> unverifiedVdfCharset;
  std::function<std::string(const FileLocation&)> verifiedVdfCharset;
  // The client setting (section, "IANAName") of "QRNClient", or the default when absent.
  std::function<CopiedUString<UTF8>(const UStringRef<UTF8>& section, const UStringRef<UTF8>& defaultValue)>
      clientSetting;
  std::function<std::string()> defaultName;
};
std::string GetDeploymentEncodingName(NullOr<FileLocation> mastheadLocation,
                                      const DeploymentEncodingSources& sources);
