#pragma once

// The system's own sources of the deployment's content-file encoding: the deployment masthead, the crypto
// set-up state, the masthead readers of the trust layer and the client settings. The selection itself is a
// platform service (platform/DeploymentEncodingName.h); only start-up sees every layer it draws on.

#include <string>

#include "core/Holders.h"
#include "platform/DeploymentEncodingName.h"
#include "platform/FileLocation.h"

DeploymentEncodingSources StandardDeploymentEncodingSources();

// GetDeploymentEncodingName over the standard sources.
std::string GetDeploymentEncodingName(NullOr<FileLocation> mastheadLocation);
