// A relay killed while it writes the site-ID map and the gather state: every start after it must find whole
// files, and no ID that was handed out before the kill may be handed out again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gather/GatherStateFile.h"
#include "gather/URLToGatherIDMap.h"
#include "support/FileTestSupport.h"
#include "support/NamedLogRecorder.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

constexpr int kWrites = 1000;

// Adds sites and writes the state after each, telling the parent every ID once both files hold it.
[[noreturn]] void RunChild(const std::string& dir, int round, int out) {
  URLToGatherIDMap map(Loc(dir));
  std::map<uint32_t, SiteGatherStatus> statuses;
  TimeObject epoch;
  LoadGatherStateXmlFromDisk(Loc(dir + "/GatherState.xml"), statuses, epoch);
  for (int i = 0; i < kWrites; ++i) {
    const std::string url = "http://h/r" + std::to_string(round) + "/" + std::to_string(i) + "?q=" + "x";
    const uint32_t id = map.GetOrAddID(URL(Ref(url)));
    if (id == 0)
      ::_exit(2);
    statuses[id].UpdateOnCopy(id, ConstManyVersionRef(),
                              Loc(dir + "/enterprisemirror_" + std::to_string(id)));
    WriteGatherStateXmlToDisk(Loc(dir + "/GatherState.xml"), statuses, epoch);
    if (::write(out, &id, sizeof id) != sizeof id)
      ::_exit(3);
  }
  ::_exit(0);
}

TEST(GatherFilesKillTest, KilledWritersLeaveWholeFilesAndIDsNeverComeBack) {
  TestSupport::TempDir dir;
  TestSupport::NamedLogRecorder log;
  std::set<uint32_t> handedOut;
  const int killAfter[] = {1, 137, 420};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      RunChild(dir.Path(), round, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    int received = 0;
    while (received < killAfter[round]) {
      uint32_t id = 0;
      if (::read(pipeFds[0], &id, sizeof id) != sizeof id)
        break;
      EXPECT_TRUE(handedOut.insert(id).second) << "ID " << id << " handed out twice";
      ++received;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipeFds[0]);
    ASSERT_EQ(received, killAfter[round]);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    // The files are whole: they load without a critical line, with every ID the child reported.
    URLToGatherIDMap map(Loc(dir.Path()));
    std::map<uint32_t, SiteGatherStatus> statuses;
    TimeObject epoch;
    LoadGatherStateXmlFromDisk(Loc(dir / "GatherState.xml"), statuses, epoch);
    EXPECT_TRUE(log.Take("critical").empty());
    std::set<uint32_t> mapped;
    for (const auto& [key, id] : map.GetMapCopy()) {
      EXPECT_TRUE(mapped.insert(id).second);
      EXPECT_LT(id, map.GetNextID());
    }
    for (uint32_t id : handedOut) {
      EXPECT_EQ(mapped.count(id), 1u) << id;
      ASSERT_EQ(statuses.count(id), 1u) << id;
      EXPECT_EQ(statuses.at(id).CommittedVersion(), id);
    }
    // The map may hold one ID more than was reported (killed between the two writes), never fewer.
    EXPECT_LE(mapped.size(), handedOut.size() + 1);
    EXPECT_LE(statuses.size(), mapped.size());
    EXPECT_GT(map.GetNextID(), *handedOut.rbegin());
  }
}

} // namespace
