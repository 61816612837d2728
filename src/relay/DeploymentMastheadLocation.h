#pragma once

// Where the deployment's action masthead file lies.

#include "core/DebuggableException.h"
#include "platform/FileLocation.h"

// The environment names no masthead location.
class UnknownMastheadLocation : public DebuggableException {};

// The location from the environment variable "QRNClientActionMastheadPath" (local 8-bit text), read anew on
// every call. Unset or empty: logs "Environment variable QRNClientActionMastheadPath missing." to
// "critical" and throws UnknownMastheadLocation.
FileLocation GetDeploymentMastheadLocation();
