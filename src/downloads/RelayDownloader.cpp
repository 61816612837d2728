#include "downloads/RelayDownloader.h"

#include <string>

#include "config/ConfigurationString.h"
#include "core/TextView.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "downloads/RelayDownloadHttpHandler.h"
#include "net/ClientURLAddress.h"
#include "net/Curl.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPRequestOptions.h"
#include "net/HttpHandlerResponseReceiver.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "relay/ParentRelayConfiguration.h"
#include "relay/RelayHTTPRequester.h"
#include "text/Exceptions.h"

namespace {

DownloadError Generic(const UStringRef<UTF8>& text) {
  return DownloadError(DownloadError::Generic, text);
}

void Debug(const std::string& text) noexcept {
  if (IsNamedLogLineWanted(U8("debug")))
    WriteNamedLogLine(U8("debug"), TextView::Ref(text));
}

// Nothing to compare the file with: no digest listed, and none recorded for an indexed target.
bool HasNoDigestToCheck(const DownloadRequestTarget& target, const DownloadState& state) {
  for (const OpenSSLHashValue& hash : target.Hashes())
    if (!hash.IsEmpty())
      return false;
  if (target.IsIndexed()) {
    const NullOr<OpenSSLHashValue> recorded = state.GetHash(*target.Action(), *target.Index());
    if (recorded && !recorded->IsEmpty())
      return false;
  }
  return true;
}

RefusedClientURLAddress RefusedAddress(const URL& url, const std::string& refusal) {
  std::string shown = "a file's own URL";
  try {
    shown = std::string(TextView::StdView(URLBuilder(url).RemoveUserInfo().Finish().UTextWithFragment()));
  } catch (...) {
    // A URL the builder cannot take apart is not shown at all.
  }
  return RefusedClientURLAddress("Refused to fetch " + shown + " from " + refusal +
                                 ": a file's own URL is not fetched from this host or a "
                                 "link-local address");
}

} // namespace

RelayDownloader::RelayDownloader(const DownloadSettingsProvider& settings, DownloadResults& manager,
                                 const HashIndexOptions& indexOptions, const UnixPlatform::Event& stop,
                                 const RelayHTTPRequester& parentRequester,
                                 const HTTPRequester* ownURLRequester)
    : settings_(settings), manager_(manager), parentRequester_(parentRequester),
      ownRequester_(ownURLRequester == nullptr ? std::make_unique<HTTPRequester>() : nullptr),
      ownURLRequester_(ownURLRequester == nullptr ? *ownRequester_ : *ownURLRequester),
      index_(indexOptions, stop, &manager.WorkersStop()) {}

RelayDownloader::~RelayDownloader() = default;

void RelayDownloader::StartDownload(const DownloadRequestTarget& target, const FileLocation& file,
                                    ThreadGroup& threads, ThreadInterruptor& interruptor) {
  CreateThread(threads, [this, target, file, &interruptor] { DownloadAsync(target, file, interruptor); });
}

bool RelayDownloader::FetchFromHashIndex(const DownloadRequestTarget& target, const FileLocation& file) {
  try {
    NullOr<FileLocation> found;
    if (!target.Hashes().empty())
      found = index_.GetHash(target.Hashes().front());
    if (!found && target.Url())
      found = index_.GetURL(*target.Url());
    if (!found)
      return false;
    ForceCopyFile(*found, file);
    return true;
  } catch (...) {
    Debug("Download index lookup failed: " + std::string(TextView::StdView(MakeDiagnosticMessage().Ref())));
    return false;
  }
}

void RelayDownloader::DownloadAsync(const DownloadRequestTarget& target, const FileLocation& file,
                                    ThreadInterruptor& interruptor) {
  try {
    try {
      interruptor.ThrowOnStopRequest();
      if (FetchFromHashIndex(target, file)) {
        manager_.DownloadSuccessful(target, {});
        return;
      }
      NullOr<DownloadError> lastError;
      DownloadState state(settings_);
      const ParentRelayConfiguration parent;
      const NullOr<URL> parentURL = URL(parent.GetParentRelayHost());
      for (DownloadSourceLoop loop(target, settings_, parentURL); !loop.Done(); ++loop) {
        interruptor.ThrowOnStopRequest();
        NullOr<OpenSSLHashValue> digest;
        try {
          digest = TryDownload(target, loop.CurrentURL(), loop.CurrentSource(), file, state, interruptor);
        } catch (const StopRequest&) {
          throw;
        } catch (...) {
          lastError = Generic(MakeDiagnosticMessage().Ref());
          continue;
        }
        if (loop.CurrentSource() == DownloadSourceLoop::OwnURL && HasNoDigestToCheck(target, state)) {
          // Unverifiable bytes from outside go; left in place, a later attempt would only resume them.
          ForceNonexistence(file);
          manager_.DownloadFailed(target, Generic(U8("No hash to verify the download")));
          return;
        }
        manager_.DownloadSuccessful(target, digest);
        return;
      }
      // A stop that ended the last source's attempt is still a stop.
      interruptor.ThrowOnStopRequest();
      manager_.DownloadFailed(target, lastError ? *lastError : Generic(U8("Unknown failure")));
    } catch (const StopRequest&) {
      manager_.DownloadInterrupted(target);
    } catch (...) {
      const AutoUString<UTF8> text = MakeDiagnosticMessage();
      Debug("Download failed outside its sources: " + std::string(TextView::StdView(text.Ref())));
      manager_.DownloadFailed(target, Generic(text.Ref()));
    }
  } catch (...) {
    // Only the report itself can get here; nothing else would hear of it.
    Debug("Download result could not be reported: " +
          std::string(TextView::StdView(MakeDiagnosticMessage().Ref())));
  }
}

NullOr<OpenSSLHashValue> RelayDownloader::TryDownload(const DownloadRequestTarget& target, const URL& url,
                                                      DownloadSourceLoop::Source source,
                                                      const FileLocation& file, DownloadState& state,
                                                      ThreadInterruptor& interruptor) {
  UnixPlatform::UnixFileInfo info;
  info.Set(file);
  const uint64_t resumeOffset = info.Exists() ? info.Size() : 0;
  RelayDownloadHttpHandler handler(target, url, file, state, interruptor, resumeOffset);
  HttpHandlerResponseReceiver adapter(handler);
  HTTPRequestOptions options;
  options.range = CopiedUString<UTF8>(TextView::Ref(std::to_string(resumeOffset) + "-"));
  const ConfigurationNumber timeout(ConfigurationTypeClient, U8("QRNGather"), U8("Download"),
                                    U8("TimeoutSeconds"), 30);
  options.inactivityTimeout = TimeInterval(static_cast<int64_t>(timeout.Value()) * 1000000);
  if (source == DownloadSourceLoop::ParentMirror) {
    parentRequester_.Get(handler.GetURL(), adapter, HTTPHeaders(), &interruptor, false, options);
  } else {
    options.interruptor = &interruptor;
    options.SetProxy(ParentRelayConfiguration());
    ClientURLConnectionCheck check(settings_.FetchOwnURLsFromLocalAddresses());
    check.Attach(options, handler.GetURL());
    if (!check.Refusal().empty())
      throw RefusedAddress(handler.GetURL(), check.Refusal());
    try {
      ownURLRequester_.Get(handler.GetURL(), adapter, HTTPHeaders(), &interruptor, false, options);
    } catch (const curl::Error& error) {
      // A refused connection is one libcurl could not make.
      if (error.EasyCode() == CURLE_COULDNT_CONNECT && !check.Refusal().empty())
        throw RefusedAddress(handler.GetURL(), check.Refusal());
      throw;
    }
  }
  return handler.GetIncrementalHash();
}
