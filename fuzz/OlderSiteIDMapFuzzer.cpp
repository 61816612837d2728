// Bytes as the older binary site-ID map "kvemapfile": records of a little-endian length (8 ends the file),
// a little-endian ID and the URL. The map made of it must be the one a direct reading of the records gives
// (empty for a file that breaks a rule, with the next ID above the highest ID read before the break), written
// as "kvemapfile.xml", which loads to the same map, and the older file must be gone.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "gather/URLToGatherIDMap.h"
#include "platform/NamedLogLine.h"

namespace {

using FuzzSupport::Check;

void Quiet(const UStringRef<UTF8>&, const UStringRef<UTF8>&) noexcept {}

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct Expected {
  std::map<std::string, uint32_t> entries;
  uint32_t nextID = 1;
};

Expected Read(const uint8_t* data, size_t size) {
  Expected e;
  uint32_t highest = 0;
  size_t at = 0;
  bool broken = false;
  while (at < size) {
    if (size - at < 4) {
      broken = true;
      break;
    }
    const uint32_t length = Le32(data + at);
    if (length == 8)
      break;
    if (length < 8 || length > 1024 || size - at < length) {
      // A record cut short still shows its ID when the ID field is whole.
      if (length >= 8 && length <= 1024 && size - at >= 8)
        highest = std::max(highest, Le32(data + at + 4));
      broken = true;
      break;
    }
    const uint32_t id = Le32(data + at + 4);
    highest = std::max(highest, id);
    const std::string url(reinterpret_cast<const char*>(data + at + 8), length - 8);
    if (!e.entries.emplace(url, id).second) {
      broken = true;
      break;
    }
    at += length;
  }
  if (broken)
    e.entries.clear();
  e.nextID = highest + 1;
  return e;
}

std::map<std::string, uint32_t> Entries(const URLToGatherIDMap& map) {
  std::map<std::string, uint32_t> entries;
  for (const auto& [key, id] : map.GetMapCopy())
    entries.emplace(std::string(reinterpret_cast<const char*>(key.begin()), key.SizeInUnits()), id);
  return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetNamedLogLineWriter(&Quiet);
  const std::string& dir = FuzzSupport::ScratchDirectory("oldsiteidmap", true);
  ::unlink((dir + "/kvemapfile.xml").c_str());
  {
    std::ofstream out(dir + "/kvemapfile", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Check(out.good());
  }
  const Expected expected = Read(data, size);
  URLToGatherIDMap map(Loc(dir));
  Check(Entries(map) == expected.entries);
  Check(map.GetNextID() == expected.nextID);
  Check(::access((dir + "/kvemapfile").c_str(), F_OK) != 0);

  URLToGatherIDMap reloaded(Loc(dir));
  Check(reloaded.GetNextID() == expected.nextID);
  // The XML file keeps only site keys; older entries that are none are dropped when it is read.
  for (const auto& [url, id] : Entries(reloaded))
    Check(expected.entries.count(url) == 1 && expected.entries.at(url) == id);
  for (const auto& [url, id] : expected.entries)
    if (URLToGatherIDMap::SiteKey(
            UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(url.data()),
                             reinterpret_cast<const uint8_t*>(url.data()) + url.size())))
      Check(Entries(reloaded).count(url) == 1);
  return 0;
}
