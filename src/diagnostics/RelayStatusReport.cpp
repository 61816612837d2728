#include "diagnostics/RelayStatusReport.h"

#include <utility>

#include "core/Compression.h"
#include "log/NamedLog.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPRequestOptions.h"
#include "platform/ThreadGroup.h"
#include "registration/ClientRegisterPlugIn.h"
#include "tasks/TaskScheduler.h"

namespace {

constexpr int64_t kMicrosecondsPerMinute = 60LL * 1000000;

bool HasParent(const URL& parent, uint32_t ownPort) {
  return !parent.UTextWithFragment().IsEmpty() && !ClientRegisterPlugIn::NamesThisRelay(parent, ownPort);
}

// What the copy held is forgotten; an entry replaced since the copy stays for the next report.
void ForgetSent(RelayStatusMap& map, const RelayStatusEntries& copied) {
  const auto held = map.Acquire();
  for (const auto& [id, sites] : copied) {
    const auto found = held->find(id);
    if (found != held->end() && found->second == sites)
      held->erase(found);
  }
}

} // namespace

URL RelayStatusTarget(const URL& parent) {
  return URLBuilder(parent).RemovePath().Path("/relay-status").RemoveQuery().RemoveFragment().Finish();
}

void UpdateAndSendRelayStatusMap(RelayStatusMap& map, const RelayStatusReportSources& sources,
                                 const UnixPlatform::Event& stop) {
  const URL parent = sources.parentURL();
  if (!HasParent(parent, sources.ownPort)) {
    if (IsLogging(U8("debug")))
      LogStreamHandler(U8("debug"), U8("")) << "Relay status not sent: no parent relay";
    return;
  }
  const RelayStatusEntries copied = *map.Acquire();
  RelayStatusEntries sent = copied;
  sent[sources.registrations.LocalComputerID()] = sources.ownSites();

  const AutoUString<UTF8> document = JSONSerialize(sent);
  const std::string body = Compress(ConstData(document.Ref().begin(), document.Ref().SizeInUnits()));
  HTTPHeaders headers;
  headers.Add(U8("Content-Encoding"), U8("deflate"));
  headers.Add(U8("Content-Type"), U8("application/json"));
  const EventInterruptor interruptor(stop);
  sources.requester.Post(RelayStatusTarget(parent),
                         ConstData(body.data(), static_cast<uint32_t>(body.size())), headers, &interruptor,
                         false, HTTPRequestOptions());
  ForgetSent(map, copied);
}

void ScheduleRelayStatusTask(TaskScheduler& scheduler, RelayStatusMap& map,
                             RelayStatusReportSources sources) {
  scheduler.Every("QRNRelay", "IncomingRelayStatusPlugIn", "UpdateAndSendRelayStatus")
      .Units(TimeInterval(kMicrosecondsPerMinute))
      .Default(TimeInterval(5 * kMicrosecondsPerMinute))
      .Name("UpdateAndSendRelayStatus")
      .Run([&map, sources = std::move(sources)](const UnixPlatform::Event& stop) {
        UpdateAndSendRelayStatusMap(map, sources, stop);
      });
}
