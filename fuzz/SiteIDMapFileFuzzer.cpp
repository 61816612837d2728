// Bytes as the site-ID map file "kvemapfile.xml" (no older file beside it). Loading never lets an error out;
// what it keeps are texts with scheme, authority and path, and the file it leaves loads again to the same map
// and next ID. A new site then gets the next ID (or none, for a full map).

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

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  Check(out.good());
}

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetNamedLogLineWriter(&Quiet);
  const std::string& dir = FuzzSupport::ScratchDirectory("siteidmap", true);
  WriteFile(dir + "/kvemapfile.xml", data, size);
  URLToGatherIDMap map(Loc(dir));
  const std::map<CopiedUString<UTF8>, uint32_t> entries = map.GetMapCopy();
  // A kept text has scheme, authority and path; it may still hold a query or fragment that no key made from
  // a URL has, which only means no URL finds it.
  for (const auto& [key, id] : entries)
    Check(URLToGatherIDMap::SiteKey(key.Ref()).has_value());

  URLToGatherIDMap reloaded(Loc(dir));
  Check(reloaded.GetMapCopy() == entries);
  Check(reloaded.GetNextID() == map.GetNextID());

  const uint32_t next = map.GetNextID();
  const uint32_t id = map.GetOrAddID(URL(U8("http://fuzz.invalid/new/site")));
  if (entries.count(CopiedUString<UTF8>(U8("http://fuzz.invalid/new/site"))) != 0)
    Check(id == entries.at(CopiedUString<UTF8>(U8("http://fuzz.invalid/new/site"))));
  else if (entries.size() < URLToGatherIDMap::kMaxEntries && next != 0)
    Check(id == next && map.GetNextID() == next + 1);
  else
    Check(id == 0);
  return 0;
}
