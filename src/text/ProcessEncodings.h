#pragma once

// The three process-wide text encodings: the content-file ("VDF") encoding of the deployment, the local
// encoding of the C library's locale and UTF-8. InitializeEncoding sets the first two once at start-up, on
// the main thread, before anything reads them; afterwards they are read from every thread without a lock.

#include <functional>
#include <set>
#include <string>

#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileLocation.h"
#include "text/NamedEncoding.h"

// Whether the name is one of the 14 encodings a deployment may choose ("windows-1250" ... "windows-950");
// exact bytes, so case matters.
bool IsValidEncoding(const UStringRef<UTF8>& name);
// Replaces out with the 14 names.
void GetValidEncodings(std::set<CopiedUString<UTF8>>& out);

// Content-file encoding: the standard name of the character set ICU opens for name, or the default
// converter's name when it cannot open it. Local encoding: the default converter's standard name, or
// "utf-8" when useUTF8Locale is set and the locale "en_US.UTF-8" could be set for all categories.
void InitializeEncoding(const std::string& name, bool useUTF8Locale);

// "US-ASCII" until InitializeEncoding has run.
const std::string& GetVDFEncodingName();
const IANANamedTextEncoding& GetVDFNamedTextEncoding();
const std::string& GetLocalEncodingName();
const IANANamedTextEncoding& GetLocalEncoding();
// Always "UTF-8".
const std::string& GetUTF8EncodingName();
const IANANamedTextEncoding& GetUTF8Encoding();

// The name to give InitializeEncoding for the content-file encoding; never empty. In order: the masthead's
// "x-qrn-vdf-charset" (a null location means the deployment masthead), then the client setting
// "VdfEncoding"/"IANAName", then "DeploymentEncoding"/"IANAName" of "QRNClient", then the default converter's
// name. Every failure to find, read or verify the masthead is dropped. Before the crypto library is set up
// the masthead cannot be verified: its value is then taken only when it names a valid deployment encoding
// or UTF-8, so that an unsigned file cannot choose an arbitrary converter for the whole process.
// The sources are the system's own services at start-up (StandardDeploymentEncodingSources, relay/startup),
// which live above the text layer; tests substitute them.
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
