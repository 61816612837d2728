#include "relay/QRNRelayEpoch.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/ConfigurationRegistry.h"
#include "config/ConfigurationString.h"
#include "core/TextView.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"

namespace {

ConfigurationString Epoch(const UStringRef<UTF8>& application) {
  return ConfigurationString(ConfigurationTypeNative, application, U8("GlobalOptions"), U8("ActionSiteEpoch"),
                             U8(""));
}

ConfigurationString DeploymentEpoch() {
  return Epoch(U8("ZuzederidoZaziza"));
}

ConfigurationString RelayEpoch() {
  return Epoch(U8("QRNRelay"));
}

// The two epochs as last read, with the settings store's generation at that time: the store checks its
// files at every read anyway, and while its generation stands still every setting reads as before, so the
// epoch check of every request needs no lookup of its own.
struct ReadEpochs {
  std::mutex lock;
  bool valid = false;
  uint64_t generation = 0;
  CopiedUString<UTF8> deployment;
  CopiedUString<UTF8> relay;
};

ReadEpochs& LastRead() {
  static ReadEpochs* epochs = new ReadEpochs; // used by server threads up to the end of the process
  return *epochs;
}

// Held shared while a half runs, so that removing it waits for the run.
struct CleanUpHalves {
  std::shared_mutex lock;
  std::function<void()> actions;
  std::function<void()> mailboxes;
  std::function<void()>& Of(EpochCleanUpHalf half) {
    return half == EpochCleanUpHalf::Actions ? actions : mailboxes;
  }
};

CleanUpHalves& Halves() {
  static CleanUpHalves* halves = new CleanUpHalves; // used by server threads up to the end of the process
  return *halves;
}

} // namespace

void SetEpochCleanUp(EpochCleanUpHalf half, std::function<void()> step) {
  CleanUpHalves& halves = Halves();
  const std::unique_lock guard(halves.lock);
  halves.Of(half) = std::move(step);
}

bool RunEpochCleanUp(EpochCleanUpHalf half) {
  CleanUpHalves& halves = Halves();
  const std::shared_lock guard(halves.lock);
  const std::function<void()>& step = halves.Of(half);
  if (!step)
    return true;
  try {
    step();
    return true;
  } catch (...) {
    const std::string line = std::string("The action site epoch clean-up of the ") +
                             (half == EpochCleanUpHalf::Actions ? "actions" : "mailboxes") +
                             " failed: " + std::string(TextView::StdView(MakeDiagnosticMessage().Ref()));
    WriteNamedLogLine(U8("critical"), TextView::Ref(line));
    return false;
  }
}

bool QRNRelayEpoch::IsChanged(const DeploymentMastheadRefresh& refresh) {
  refresh();
  ReparseConfigFile();
  const uint64_t generation = ConfigurationGeneration();
  ReadEpochs& last = LastRead();
  {
    const std::scoped_lock lock(last.lock);
    // An empty relay epoch is kept only beside an empty deployment epoch: nothing to record.
    if (last.valid && last.generation == generation)
      return !last.relay.IsEmpty() && !(last.relay == last.deployment.Ref());
  }
  const ConfigurationString deployment = DeploymentEpoch();
  ConfigurationString relay = RelayEpoch();
  if (!relay.Value().IsEmpty() || deployment.Value().IsEmpty()) {
    // The generation read before the settings: a reload in between only makes the next call read again.
    const std::scoped_lock lock(last.lock);
    last.valid = true;
    last.generation = generation;
    last.deployment = deployment.Value();
    last.relay = relay.Value();
    return !relay.Value().IsEmpty() && !(relay.Value() == deployment.Value());
  }
  // With both empty there is nothing to record; writing "" would rewrite the relay's file on every request.
  if (!deployment.Value().IsEmpty())
    relay.Set(deployment.Value());
  return false;
}

void QRNRelayEpoch::Update() {
  const ConfigurationString deployment = DeploymentEpoch();
  RelayEpoch().Set(deployment.Value());
}

void QRNRelayEpoch::LogCleanUp() {
  WriteNamedLogLine(U8("debug"), U8("The action site epoch changed. Deleting all actions and mailboxes."));
}
