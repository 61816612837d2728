#pragma once

// Old versions of a single-version site leave the content folder once a newer one is committed. Each version
// lives in "enterprisemirror_{siteID}_{version}"; only the versions below the served window go. A folder
// above the committed version belongs to a gather that may still be filling it or that committed after the
// caller's version was chosen, so it is never touched here.

#include <cstdint>

#include "core/UString.h"
#include "platform/FileLocation.h"

// With the prefix "enterprisemirror_{siteID}_".
void RemoveExpiredSiteVersions(const FileLocation& directory, uint32_t siteID, uint32_t currentVersion,
                               uint32_t versionsToKeep);
// Deletes, in the directory, every folder named by the prefix and a decimal version below the window of the
// versionsToKeep newest versions ending at currentVersion. The current version is always kept, even with 0
// to keep: it is the committed folder. A folder held in the mirror directory lock stays too. Plain files,
// links to files and names with anything but a 32-bit decimal numeral after the prefix stay. A folder that
// cannot be deleted raises its file error; the folders not yet visited then stay.
void RemoveExpiredSiteVersions(const FileLocation& directory, const UStringRef<UTF8>& prefix,
                               uint32_t currentVersion, uint32_t versionsToKeep);

// The lowest version of the window: the versions from it to currentVersion stay.
uint32_t LowestKeptSiteVersion(uint32_t currentVersion, uint32_t versionsToKeep) noexcept;
