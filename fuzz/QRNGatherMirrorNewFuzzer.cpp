// A request of the newer gather-mirror endpoint made of random bytes (path and query) through its command
// dispatch over a real gather state that knows one site. Every outcome is one whole HTTP answer: a short
// reply whose Content-Length is its body's length, the status report (which the connection's close ends),
// or 500 "Unhandled Exception". A refusal (missing parameter, unknown command, 500) queues nothing. The
// sites a run adds are forgotten afterwards, so that every run starts from the one site.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "GatherFuzzSupport.h"
#include "gather/QRNGatherMirrorNewPlugIn.h"
#include "text/Exceptions.h"

namespace {

using FuzzSupport::Check;
using FuzzSupport::HeaderField;
using FuzzSupport::kGatherSite;
using TextView::Ref;

// One committed site, so that gather-all and the report have something to go through.
struct World : FuzzSupport::GatherEndpointWorld {
  World() : GatherEndpointWorld("gathermirrornew") { firstID = CommitSite(); }
  uint32_t firstID = 0;
};

// Forgets every site but the first, status and ID, and empties the queue.
void Reset(World& world) {
  while (world.state->PopSiteGatherRequest() != nullptr) {
  }
  for (const auto& [key, id] : world.siteIDs->GetMapCopy()) {
    if (id == world.firstID)
      continue;
    try {
      world.state->RemoveStatus(id);
    } catch (...) {
      world.siteIDs->RemoveURLString(key.Ref());
    }
  }
  Check(world.siteIDs->GetMapCopy().size() == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  static const char* const kCommands[] = {
      "-gatherall", "-GatherLatest", "-gatherversion", "-report", "-version", "", "QRNGatherMirrorNew.exe"};
  const bool known = in.ConsumeBool();
  const std::string command =
      known ? kCommands[in.ConsumeIntegralInRange<int>(0, 6)] : in.ConsumeRandomLengthString(64);
  std::string target = in.ConsumeBool() ? "/QRNGatherMirrorNew/" : "/cgi-bin/kventerprise/";
  target += command;
  if (in.ConsumeBool()) {
    target += "?";
    if (in.ConsumeBool())
      target += std::string("url=") + kGatherSite + "&";
    target += in.ConsumeRandomLengthString(128);
  }

  const std::size_t before = world.state->QueuedRequests().size();
  FuzzSupport::AnswerCapture out;
  GenericFunctor log;
  bool parsed = true;
  try {
    const URL url(Ref(target));
    RunGatherMirrorNewRequest(out, url, *world.state, *world.siteIDs, log);
  } catch (...) {
    // Only the request text itself may be refused, before anything runs.
    parsed = false;
  }
  const std::size_t after = world.state->QueuedRequests().size();
  if (!parsed) {
    Check(out.bytes.empty());
    Check(after == before);
    Reset(world);
    return 0;
  }

  const std::string& answer = out.bytes;
  const std::size_t head = answer.find("\r\n\r\n");
  Check(head != std::string::npos);
  const std::string fields = answer.substr(0, head + 2);
  const std::string body = answer.substr(head + 4);
  const std::string length = HeaderField(fields, "Content-Length");
  if (answer.rfind("HTTP/1.1 200 OK\r\nDate: ", 0) == 0 && length.empty()) {
    // The report.
    Check(HeaderField(fields, "STATUS") == "200");
    Check(body.size() >= 16 && body.compare(body.size() - 16, 16, "</BODY></HTML>\r\n") == 0);
    Check(after == before);
  } else {
    Check(length == std::to_string(body.size()));
    if (answer.rfind("HTTP/1.1 500", 0) == 0) {
      Check(body == "Unhandled Exception");
      Check(after == before);
    } else {
      Check(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
      const std::string status = HeaderField(fields, "x-qrn-gather-mirror-status");
      Check(status == "1,0" || status == "6,0" || status == "7,0");
      Check(HeaderField(fields, "STATUS") == "200");
      if (status != "1,0")
        Check(after == before);
      // At most gather-all's one site, or one request.
      Check(after <= before + 1);
    }
  }
  Reset(world);
  return 0;
}
