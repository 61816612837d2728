#pragma once

// Points the relay's upward connections at a new parent once the relay's own agent registered through it.

#include <functional>

#include "net/URL.h"

// The scheme, host and port of the URL with the path given (the query and fragment dropped).
URL WithPath(const URL& url, const char* path);

// The five parent settings, each the new parent with its own path (the upload manager's host is the parent
// itself).
// Then hands the parent to the upload manager through the hook below.
void UpdateParentURLs(const URL& parent);

// What a new parent means for the upload manager, which lies above this library: start-up installs it (pause
// the manager, give it the host, resume it). Unset or empty, there is no manager to tell and nothing is lost.
void SetUploadManagerParentHook(std::function<void(const URL& parent)> hook);
