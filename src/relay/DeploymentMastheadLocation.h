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

// The variable's value as the process first read it, empty when unset or empty (no log line): the first
// call reads the environment, every later one returns that. Start-up makes the first call on the main
// thread, so the gather threads that look for mastheads never call getenv, which races with setenv.
const FileLocation& DeploymentMastheadLocationAsRead();
