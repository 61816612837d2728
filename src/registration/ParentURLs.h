#pragma once

// Points the relay's upward connections at a new parent once the relay's own agent registered through it.

#include "net/URL.h"

// The scheme, host and port of the URL with the path given (the query and fragment dropped).
URL WithPath(const URL& url, const char* path);

// The five parent settings, each the new parent with its own path (the upload manager's host is the parent
// itself).
void UpdateParentURLs(const URL& parent);
