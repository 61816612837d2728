#pragma once

// Points the relay's upward connections at a new parent once the relay's own agent registered through it.

#include <cstdint>
#include <functional>

#include "net/URL.h"

// The upload manager's part, installed by the manager when it runs: its worker is paused for at most the
// given seconds while its parent host is replaced, then resumed. Unset: no upload manager, nothing to do.
struct UploadManagerParentHook {
  std::function<void(uint32_t seconds)> Pause;
  std::function<void(const URL& parentHost)> SetParentHost;
  std::function<void()> Resume;
};
void SetUploadManagerParentHook(UploadManagerParentHook hook);

// The scheme, host and port of the URL with the path given (the query and fragment dropped).
URL WithPath(const URL& url, const char* path);

// The five parent settings, each the new parent with its own path, then the upload manager's host.
void UpdateParentURLs(const URL& parent);
