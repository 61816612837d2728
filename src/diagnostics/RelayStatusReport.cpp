#include "diagnostics/RelayStatusReport.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Compression.h"
#include "core/Streams.h"
#include "formats/JSONWriter.h"
#include "log/NamedLog.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPRequestOptions.h"
#include "platform/ThreadGroup.h"
#include "registration/ClientRegisterPlugIn.h"
#include "tasks/TaskScheduler.h"
#include "text/TextReceiver.h"

namespace {

constexpr int64_t kMicrosecondsPerMinute = 60LL * 1000000;

bool HasParent(const URL& parent, uint32_t ownPort) {
  return !parent.UTextWithFragment().IsEmpty() && !ClientRegisterPlugIn::NamesThisRelay(parent, ownPort);
}

// Entries written under one hold of the map's lock: children's posts wait at most this long.
constexpr std::size_t kEntriesPerHold = 1024;

// An entry as it was sent, to tell after the parent's answer whether a child replaced it meanwhile.
uint64_t Digest(const SiteVersionMap& sites) {
  uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](const void* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      hash ^= static_cast<const unsigned char*>(bytes)[i];
      hash *= 1099511628211ull;
    }
  };
  for (const auto& [url, version] : sites) {
    const uint64_t length = url.Ref().SizeInUnits();
    mix(&length, sizeof length);
    mix(url.Ref().begin(), length);
    mix(&version, sizeof version);
  }
  return hash;
}

using SentDigests = std::vector<std::pair<unsigned long long, uint64_t>>;

// The document's text, deflated as it comes in pieces of 64 KiB: only the compressed body is held whole.
class DeflatedText : public UTextReceiver<UTF8> {
public:
  explicit DeflatedText(std::string& body) {
    deflate_(into_(body));
    deflate_.Start();
  }
  void Receive(ConstArrayOf<UnitOf<UTF8>> units) override {
    pending_.append(reinterpret_cast<const char*>(units.begin()),
                    static_cast<std::size_t>(units.end() - units.begin()));
    if (pending_.size() >= kPiece)
      Pass();
  }
  void Finish() {
    Pass();
    deflate_.ReceiveEnd();
  }

private:
  static constexpr std::size_t kPiece = 65536;
  void Pass() {
    deflate_.Receive(ConstData(pending_.data(), static_cast<uint32_t>(pending_.size())));
    pending_.clear();
  }
  StringReceiver into_;
  ZlibCompressingDataMaker deflate_;
  std::string pending_;
};

// The map and this relay's own entry (in its place among the IDs, instead of any posted for it) as the
// deflated document, a slice of entries per hold of the lock; the digest of each map entry as it was
// written.
std::string DeflatedReport(RelayStatusMap& map, unsigned long long ownID, const SiteVersionMap& own,
                           SentDigests& sent) {
  std::string body;
  DeflatedText text(body);
  JSONWriter writer(text);
  writer.BeginDocument();
  writer.BeginArray();
  bool ownWritten = false;
  const auto writeEntry = [&writer](unsigned long long id, const SiteVersionMap& sites) {
    writer.BeginObject();
    JSONSerialize(writer, "ComputerID", id);
    JSONSerialize(writer, U8("Status"), sites);
    writer.EndObject();
  };
  std::optional<unsigned long long> next = 0;
  while (next) {
    const auto held = map.Acquire();
    auto it = held->lower_bound(*next);
    for (std::size_t n = 0; it != held->end() && n < kEntriesPerHold; ++it, ++n) {
      if (!ownWritten && it->first >= ownID) {
        writeEntry(ownID, own);
        ownWritten = true;
      }
      if (it->first != ownID)
        writeEntry(it->first, it->second);
      sent.emplace_back(it->first, Digest(it->second));
    }
    next = it == held->end() ? std::nullopt : std::optional<unsigned long long>(it->first);
  }
  if (!ownWritten)
    writeEntry(ownID, own);
  writer.EndArray();
  writer.EndDocument();
  text.Finish();
  return body;
}

// What was sent is forgotten; an entry replaced since stays for the next report.
void ForgetSent(RelayStatusMap& map, const SentDigests& sent) {
  for (std::size_t at = 0; at < sent.size();) {
    const auto held = map.Acquire();
    for (const std::size_t end = std::min(sent.size(), at + kEntriesPerHold); at < end; ++at) {
      const auto found = held->find(sent[at].first);
      if (found != held->end() && Digest(found->second) == sent[at].second)
        held->erase(found);
    }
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
  SentDigests sent;
  const std::string body =
      DeflatedReport(map, sources.registrations.LocalComputerID(), sources.ownSites(), sent);
  HTTPHeaders headers;
  headers.Add(U8("Content-Encoding"), U8("deflate"));
  headers.Add(U8("Content-Type"), U8("application/json"));
  const EventInterruptor interruptor(stop);
  sources.requester.Post(RelayStatusTarget(parent),
                         ConstData(body.data(), static_cast<uint32_t>(body.size())), headers, &interruptor,
                         false, HTTPRequestOptions());
  ForgetSent(map, sent);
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
