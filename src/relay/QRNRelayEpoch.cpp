#include "relay/QRNRelayEpoch.h"

#include <atomic>

#include "config/ConfigurationString.h"
#include "platform/NamedLogLine.h"

namespace {

std::atomic<DeploymentMastheadRefresh> g_refresh{nullptr};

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

} // namespace

void SetDeploymentMastheadRefresh(DeploymentMastheadRefresh refresh) noexcept {
  g_refresh.store(refresh);
}

bool QRNRelayEpoch::IsChanged() {
  const DeploymentMastheadRefresh refresh = g_refresh.load();
  if (refresh == nullptr)
    throw DeploymentMastheadRefreshUnset();
  refresh();
  const ConfigurationString deployment = DeploymentEpoch();
  ConfigurationString relay = RelayEpoch();
  if (!relay.Value().IsEmpty())
    return !(relay.Value() == deployment.Value());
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

void QRNRelayEpoch::RecordCleanUp(const UnixPlatform::Event& actionsDeleted) {
  if (UnixPlatform::WaitForSingleEvent(actionsDeleted, TimeInterval::Zero()))
    Update();
}
