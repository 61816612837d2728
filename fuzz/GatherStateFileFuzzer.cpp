// Bytes as "GatherState.xml". Loading never lets an error out: it keeps every record or, with one critical
// line, none and a default epoch. What it keeps, written again, reads back to records that write the very
// same bytes, and every loaded record's expectations are stale.

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "core/Streams.h"
#include "gather/GatherStateFile.h"
#include "platform/NamedLogLine.h"

namespace {

using FuzzSupport::Check;

int gCriticalLines = 0;

void Count(const UStringRef<UTF8>& name, const UStringRef<UTF8>&) noexcept {
  if (name == U8("critical"))
    ++gCriticalLines;
}

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

std::string Text(const std::map<uint32_t, SiteGatherStatus>& statuses, const TimeObject& epoch) {
  std::string bytes;
  StringReceiver out(bytes);
  WriteGatherStateXml(out, statuses, epoch);
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetNamedLogLineWriter(&Count);
  const std::string& dir = FuzzSupport::ScratchDirectory("gatherstate", true);
  const std::string path = dir + "/GatherState.xml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Check(out.good());
  }
  gCriticalLines = 0;
  std::map<uint32_t, SiteGatherStatus> statuses;
  TimeObject epoch;
  LoadGatherStateXmlFromDisk(Loc(path), statuses, epoch);
  Check(gCriticalLines <= 1);
  if (gCriticalLines == 1)
    Check(statuses.empty() && epoch == TimeObject());
  for (const auto& [id, s] : statuses) {
    Check(s.ExpectedVersionTime() == Instant::Earliest() && s.ExpectedCRCTime() == Instant::Earliest());
    Check(s.PendingVersions().empty() && s.CurrentStatus() != SiteGatherStatus::GatherPending);
  }

  const std::string first = Text(statuses, epoch);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << first;
    Check(out.good());
  }
  std::map<uint32_t, SiteGatherStatus> again;
  TimeObject againEpoch;
  LoadGatherStateXmlFromDisk(Loc(path), again, againEpoch);
  Check(gCriticalLines <= 1 && again.size() == statuses.size());
  Check(Text(again, againEpoch) == first);
  return 0;
}
