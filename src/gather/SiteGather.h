#pragma once

// One site gather runs on a thread of its own for one queued request. The thread body owns the request
// through the shared pointer, builds the gather's context and turns however the gather ends into exactly one
// outcome in the gather state (none when the listing reset the action-site epoch, which has forgotten the
// site). Nothing escapes the body: a thread that lets an exception out ends the process.

#include <memory>

#include "gather/SiteGatherParams.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"

class GatherOptionsManager;
class GatherState;
class RelayHTTPRequester;

// Never throws.
void ProcessSiteGatherRequest(std::shared_ptr<SiteGatherParams> request, const GatherOptionsManager& options,
                              const UnixPlatform::Event& stop, GatherState& state,
                              const RelayHTTPRequester& requester);

// Readies a mirror folder for a version's files: every plain file directly in it is deleted (its subfolders
// stay), or the folder is made, readable by all, as the web root's folders are.
void PrepareMirrorFolder(const FileLocation& folder);

namespace SiteGatherTesting {
// The wait before a download's first retry (it doubles after), so that tests need not wait 30 seconds; 0
// puts the default back.
void SetRetryWaitSeconds(unsigned long seconds) noexcept;
} // namespace SiteGatherTesting
