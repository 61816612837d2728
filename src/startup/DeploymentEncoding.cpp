/*
 * Binds the choice of the deployment's content-file encoding to the relay's real sources. Each
 * source is a callable that does its lookup only when the selection calls it, so building the set
 * reads nothing. The one-argument overload passes that set to the two-argument one.
 */
#include "startup/DeploymentEncoding.h"

#include "config/ConfigurationString.h"
#include "crypto/OpenSSLInitialization.h"
#include "relay/DeploymentMastheadLocation.h"
#include "text/CharacterSetNames.h"
#include "trust/MastheadHeaders.h"

DeploymentEncodingSources StandardDeploymentEncodingSources() {
  DeploymentEncodingSources sources;
  sources.mastheadLocation = [] { return GetDeploymentMastheadLocation(); };
  sources.cryptoInitialized = [] { return IsOpenSSLInitialized(); };
  sources.unverifiedVdfCharset = [](const FileLocation& location) {
    std::string ignored, vdf;
    // The reader yields two names from one call; the selection wants the second, so the first is
    // dropped.
    GetEncodingNamesFromMasthead(location, ignored, vdf);
    return vdf;
  };
  sources.verifiedVdfCharset = [](const FileLocation& location) {
    AutoUString<UTF8> value = LoadVerifiedMastheadHeaderField(
        location, MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite, U8("x-qrn-vdf-charset"));
    return EncodingCast<std::string>(value.Ref());
  };
  sources.clientSetting = [](const UStringRef<UTF8>& section, const UStringRef<UTF8>& defaultValue) {
    ConfigurationString setting(ConfigurationTypeClient, U8("QRNClient"), section, U8("IANAName"),
                                defaultValue);
    // Copied into a string that owns its text, so the result does not depend on the local setting
    // object, which ends with this call.
    return CopiedUString<UTF8>(setting.Value());
  };
  sources.defaultName = [] { return GetDefaultCharacterSetName(); };
  return sources;
}

std::string GetDeploymentEncodingName(NullOr<FileLocation> mastheadLocation) {
  return GetDeploymentEncodingName(std::move(mastheadLocation), StandardDeploymentEncodingSources());
}
