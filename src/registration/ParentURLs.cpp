/*
 * Writes the settings that depend on the parent relay, deriving most of them by putting a fixed
 * path on the parent's URL, and then passes the parent to an installed hook. The hook is shared
 * state under hookMutex, so it can be replaced while another thread updates the parent.
 */
#include "registration/ParentURLs.h"

#include <mutex>
#include <string>
#include <utility>

#include "config/RegistryImplementation.h"
#include "core/TextView.h"

namespace {

using TextView::Ref;

void Write(ConfigurationType type, const char* application, const char* section, const char* name,
           const URL& value) {
  RegistryImplementation::WriteString(type, Ref(application), Ref(section), Ref(name),
                                      value.UTextWithFragment());
}

std::mutex hookMutex;
std::function<void(const URL&)> uploadManagerHook;

} // namespace

void SetUploadManagerParentHook(std::function<void(const URL& parent)> hook) {
  std::scoped_lock lock(hookMutex);
  uploadManagerHook = std::move(hook);
}

URL WithPath(const URL& url, const char* path) {
  const std::string text = EncodingCast<std::string>(url.UTextWithFragment());
  const std::size_t scheme = text.find("://");
  const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = text.find_first_of("/?#", authority);
  return URL(Ref(text.substr(0, end) + path));
}

void UpdateParentURLs(const URL& parent) {
  Write(ConfigurationTypeClient, "Razedaredu Riraro", "ClientRegister", "ParentRelayURL",
        WithPath(parent, "/cgi-bin/kventerprise/clientregister.exe"));
  Write(ConfigurationTypeClient, "QRNRelay", "PostResults", "ParentRelayURL",
        WithPath(parent, "/cgi-bin/kventerprise/PostResults.exe"));
  Write(ConfigurationTypeClient, "QRNGather", "Comm", "ParentRelayURL",
        WithPath(parent, "/cgi-bin/kventerprise/QRNGatherMirror.exe"));
  Write(ConfigurationTypeClient, "QRNRelay", "UploadManager", "ParentRelayHost", parent);
  Write(ConfigurationTypeNative, "Razedaredu Riraro", "GatherService", "DownloadMirror URL",
        WithPath(parent, "/kvmirror/downloads/"));
  std::function<void(const URL&)> hook;
  {
    std::scoped_lock lock(hookMutex);
    hook = uploadManagerHook;
  }
  // The copy is called without the mutex, so a hook may itself call SetUploadManagerParentHook
  // without deadlock.
  if (hook)
    hook(parent);
}
