#pragma once

// "GatherState.xml": the stored part of every site's gather status and the action-site epoch, written whole
// after each change and read once at start-up. A file that cannot be read as a whole is dropped with one
// critical line and the relay starts without gather state: a partial state would pair sites with the wrong
// records. The file is replaced only once the new one is on disk, so a crash leaves the old one or the new.

#include <cstdint>
#include <map>
#include <string>

#include "core/DebuggableException.h"
#include "core/Time.h"
#include "gather/SiteGatherStatus.h"
#include "platform/FileLocation.h"

// Raised inside the reader when the file breaks its rules; never reaches its caller.
class MalformedFile : public DebuggableException {};

// Fills the map (which the caller passes empty) and the epoch. A missing file leaves both as they are (with a
// "debug" line); an unreadable or malformed one gives an empty map and a default epoch. Every loaded
// record's expected times are the earliest instant.
void LoadGatherStateXmlFromDisk(const FileLocation& file, std::map<uint32_t, SiteGatherStatus>& statuses,
                                TimeObject& epoch);

// The whole document: root "GatherStatus" with the epoch, one "SiteStatus" line per record in ascending ID.
void WriteGatherStateXml(DataReceiver& out, const std::map<uint32_t, SiteGatherStatus>& statuses,
                         const TimeObject& epoch);
// Replaces the file with the document (a temporary file beside it, flushed, renamed over it); errors pass
// out and leave the old file.
void WriteGatherStateXmlToDisk(const FileLocation& file, const std::map<uint32_t, SiteGatherStatus>& statuses,
                               const TimeObject& epoch);

// The highest SiteID the file names, 0 when none; whatever of the file can be read counts, errors give what
// was found before them. For a map of site IDs that has to start again without its own file.
uint32_t HighestSiteIDInGatherState(const FileLocation& file) noexcept;
