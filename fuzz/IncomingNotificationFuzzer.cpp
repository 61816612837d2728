// Relay notifications as the "notify" endpoint reads them (JSON texts), acted on through recording targets.
// What must hold: the calls are exactly those of the table, in its order, worked out here from the record
// on its own (the action site, the local and external sites, the downloads, the mailboxes in one call, the
// forwarded commands that act here with their arguments present, each fast question stored and the new ones
// passed on, then the commands passed on below, copied whole); with one call made to throw (chosen by the
// input's size), only the rest of that call's piece is left out, and the failure reaches the caller.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Checksum.h"
#include "core/DebuggableException.h"
#include "core/TextView.h"
#include "core/VersionChecksum.h"
#include "notify/RelayNotification.h"
#include "platform/NamedLogLine.h"
#include "startup/IncomingNotifications.h"
#include "text/Exceptions.h"

using FuzzSupport::Check;

namespace {

uint32_t CRCOf(ConstData bytes) {
  ChecksumReceiver crc;
  crc.Start();
  crc.Receive(bytes);
  crc.ReceiveEnd();
  return crc.Checksum();
}

std::string Flag(bool isCRC) {
  return isCRC ? " crc" : " plain";
}

struct Failure : std::runtime_error {
  Failure() : std::runtime_error("the call chosen to fail") {}
};

class Recorder : public IncomingNotificationTargets {
public:
  explicit Recorder(std::optional<std::size_t> failAt) : failAt_(failAt) {}

  void NewActionSiteVersion(uint32_t version, bool isCRC) override {
    Record("action " + std::to_string(version) + Flag(isCRC));
  }
  void NewSiteVersionByHash(uint32_t version, uint32_t urlHash, bool isCRC) override {
    Record("site " + std::to_string(version) + " " + std::to_string(urlHash) + Flag(isCRC));
  }
  void IndexedDownloadPing(uint32_t actionID) override { Record("indexed " + std::to_string(actionID)); }
  void DynamicDownloadPing(uint32_t digestChecksum) override {
    Record("dynamic " + std::to_string(digestChecksum));
  }
  void MailboxNotification(const std::vector<MailboxVersion>& versions) override {
    std::string line = "mailboxes";
    for (const MailboxVersion& v : versions)
      line += " " + std::to_string(v.ComputerID) + ":" + std::to_string(CRC(v.Version));
    Record(line);
  }
  bool AddFastQuestion(const SerializedFastQuestion& question) override {
    Record("add " + std::to_string(question.QueryId()));
    return question.QueryId() % 2 == 0;
  }
  void NewFastQuestion(const SerializedFastQuestion& question) override {
    Record("question " + std::to_string(question.QueryId()));
  }
  void Forward(const ForwardedClientNotification& command) override {
    forwarded.push_back(command);
    Record("forward " + std::to_string(command.notification.command));
  }

  std::vector<std::string> calls;
  std::vector<ForwardedClientNotification> forwarded;

private:
  void Record(const std::string& line) {
    calls.push_back(line);
    if (failAt_ && calls.size() - 1 == *failAt_)
      throw Failure();
  }

  std::optional<std::size_t> failAt_;
};

// The table, as pieces of calls: a failing call ends its own piece only.
std::vector<std::vector<std::string>> Expected(const RelayNotification& n) {
  std::vector<std::vector<std::string>> pieces;
  auto crcText = [](ConstManyVersionRef v) { return std::to_string(CRC(v)); };
  auto urlCRC = [](const URL& url) {
    return std::to_string(CRCOf(TextView::Bytes(url.UTextWithFragment())));
  };
  if (n.actionSite)
    pieces.push_back({"action " + crcText(*n.actionSite) + " crc"});
  for (const auto& [url, v] : n.localSites)
    pieces.push_back({"site " + crcText(v) + " " + urlCRC(url) + " crc"});
  for (const auto& [url, v] : n.externalSites)
    pieces.push_back({"site " + std::to_string(v) + " " + urlCRC(url) + " plain"});
  for (const uint32_t id : n.indexedDownloads)
    pieces.push_back({"indexed " + std::to_string(id)});
  for (const OpenSSLHashValue& digest : n.dynamicDownloads)
    pieces.push_back({"dynamic " + std::to_string(CRCOf(static_cast<ConstData>(digest)))});
  if (!n.mailboxes.empty()) {
    std::string line = "mailboxes";
    for (const auto& [id, v] : n.mailboxes)
      line += " " + std::to_string(id) + ":" + crcText(v);
    pieces.push_back({line});
  }
  for (const ForwardedClientNotification& f : n.forwarded) {
    const ClientNotification& c = f.notification;
    std::vector<std::string> piece;
    const std::string a1 = c.arg1 ? std::to_string(*c.arg1) : "";
    const std::string a2 = c.arg2 ? std::to_string(*c.arg2) : "";
    if ((c.command == 2 || c.command == 13) && c.arg1)
      piece.push_back("action " + a1 + (c.command == 13 ? " crc" : " plain"));
    if ((c.command == 9 || c.command == 16) && c.arg1 && c.arg2)
      piece.push_back("site " + a1 + " " + a2 + (c.command == 16 ? " crc" : " plain"));
    if (c.command == 8 && c.arg1)
      piece.push_back("indexed " + a1);
    if (c.command == 21 && c.arg1)
      piece.push_back("dynamic " + a1);
    pieces.push_back(piece);
  }
  for (const SerializedFastQuestion& q : n.queries) {
    std::vector<std::string> piece{"add " + std::to_string(q.QueryId())};
    if (q.QueryId() % 2 == 0)
      piece.push_back("question " + std::to_string(q.QueryId()));
    pieces.push_back(piece);
  }
  static const std::set<ClientCommandID> kPassedOn = {4, 7, 12, 14, 20, 22, 24};
  for (const ForwardedClientNotification& f : n.forwarded)
    if (kPassedOn.count(f.notification.command) != 0 || f.notification.command >= 30)
      pieces.push_back({"forward " + std::to_string(f.notification.command)});
  return pieces;
}

void Quiet(const UStringRef<UTF8>&, const UStringRef<UTF8>&) noexcept {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  SetNamedLogLineWriter(&Quiet);
  if (size > 65536)
    return 0;
  RelayNotification record;
  try {
    ParseRelayNotification(UStringRef<UTF8>(data, data + size), record);
  } catch (const DebuggableException&) {
    return 0;
  } catch (const ExceptionPL&) {
    return 0;
  }
  const std::vector<std::vector<std::string>> pieces = Expected(record);
  std::size_t total = 0;
  for (const auto& piece : pieces)
    total += piece.size();

  // Every call as the table says, and the commands passed on exactly as they came.
  Recorder all(std::nullopt);
  ProcessIncomingNotification(record, all);
  std::vector<std::string> expected;
  for (const auto& piece : pieces)
    expected.insert(expected.end(), piece.begin(), piece.end());
  Check(all.calls == expected);
  std::vector<ForwardedClientNotification> passedOn;
  for (const ForwardedClientNotification& f : record.forwarded)
    if (IsForwardedCommand(f.notification.command))
      passedOn.push_back(f);
  Check(all.forwarded == passedOn);

  // One call fails: its piece ends there, every other piece is still acted on, and the failure comes out.
  if (total == 0)
    return 0;
  const std::size_t failAt = size % total;
  Recorder failing(failAt);
  bool thrown = false;
  try {
    ProcessIncomingNotification(record, failing);
  } catch (const Failure&) {
    thrown = true;
  }
  Check(thrown);
  std::vector<std::string> rest;
  std::size_t index = 0;
  for (const auto& piece : pieces)
    for (const std::string& call : piece) {
      rest.push_back(call);
      // The calls after the failing one in its piece are not made.
      if (index++ == failAt)
        break;
    }
  Check(failing.calls == rest);
  return 0;
}
