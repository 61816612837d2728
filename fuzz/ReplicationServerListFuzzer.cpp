// Mutated replication server list files into ReadFromDisk: an exception, or a list that writes and reads
// back equal. The first write may re-derive host and port from a URL made of a ServerName (as the format
// does), so those two are compared from the second round on; every other field from the first.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "relay/ReplicationServerList.h"

namespace {

const std::string& Directory() {
  return FuzzSupport::ScratchDirectory("qrn-fuzz-replication-");
}

FileLocation Location(const std::string& name) {
  const std::string path = Directory() + "/" + name;
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

void CheckSame(const ReplicationServerList& a, const ReplicationServerList& b, bool hostAndPort) {
  FuzzSupport::Check(a.GetIDs() == b.GetIDs());
  for (uint32_t id : a.GetIDs()) {
    const ReplicationServerListItem& x = a.GetItem(id);
    const ReplicationServerListItem& y = b.GetItem(id);
    FuzzSupport::Check(x.serverID == y.serverID);
    FuzzSupport::Check(x.url.compare(y.url.Ref()) == 0);
    FuzzSupport::Check(x.refreshInterval == y.refreshInterval);
    FuzzSupport::Check(x.lastUpdateTime == y.lastUpdateTime);
    FuzzSupport::Check(x.lastUpdateServerID == y.lastUpdateServerID);
    FuzzSupport::Check(x.connected == y.connected);
    if (hostAndPort) {
      FuzzSupport::Check(x.serverName.compare(y.serverName.Ref()) == 0);
      FuzzSupport::Check(x.port == y.port);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input = Directory() + "/input.xml";
  FILE* f = std::fopen(input.c_str(), "wb");
  FuzzSupport::Check(f != nullptr);
  if (size > 0)
    FuzzSupport::Check(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
  ReplicationServerList list;
  try {
    list.ReadFromDisk(Location("input.xml"));
  } catch (const std::exception&) {
    return 0;
  }
  list.WriteToFile(Location("first.xml"), false);
  const ReplicationServerList first(Location("first.xml"));
  CheckSame(list, first, false);
  first.WriteToFile(Location("second.xml"), false);
  const ReplicationServerList second(Location("second.xml"));
  CheckSame(first, second, true);
  return 0;
}
