#include "downloads/RelayUpstreamDownloadRequester.h"

#include <map>
#include <string>

#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "downloads/DownloadRequestLines.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPRequestOptions.h"
#include "platform/NamedLogLine.h"
#include "relay/ParentRelayConfiguration.h"
#include "relay/RelayHTTPRequester.h"
#include "text/Exceptions.h"

void RelayUpstreamDownloadRequester::Request(const std::vector<DownloadRequestTarget>& targets,
                                             ThreadGroup& threads, ThreadInterruptor& interruptor) {
  CreateThread(threads, [this, targets, &interruptor] {
    try {
      SendAsyncRequest(targets, interruptor);
    } catch (...) {
      // The group's thread would drop it without a word; a parent that fails every batch shows here.
      if (IsNamedLogLineWanted(U8("debug"))) {
        std::string line = "Upstream download request failed: ";
        line += TextView::StdView(MakeDiagnosticMessage().Ref());
        WriteNamedLogLine(U8("debug"), TextView::Ref(line));
      }
    }
  });
}

URL RelayUpstreamDownloadRequester::ParentDownloadRequestURL() {
  const ParentRelayConfiguration configuration;
  URLBuilder builder{URL(configuration.GetParentRelayHost())};
  return builder.Path().Add(U8("DownloadRequest")).End().Finish();
}

void RelayUpstreamDownloadRequester::SendAsyncRequest(const std::vector<DownloadRequestTarget>& targets,
                                                      ThreadInterruptor& interruptor) {
  // Keyed by the answer each target expects; of two targets with one key the first is kept.
  std::map<DownloadResponse, DownloadRequestTarget> index;
  for (const DownloadRequestTarget& target : targets)
    index.emplace(DownloadResponse(target, DownloadResponse::Available), target);

  const URL url = ParentDownloadRequestURL();
  std::string body;
  StringReceiver receiver(body);
  WriteDownloadRequest(targets, receiver);
  const HTTPResponse answer = requester_.Post(url, TextView::Bytes(body), HTTPHeaders(), &interruptor,
                                              ParentRequest::kUpstream, HTTPRequestOptions());
  const UStringRef<UTF8> text = answer.GetBody();
  ConstDataReader reader(TextView::Bytes(text));
  std::vector<DownloadRequestTarget> toQueue;
  for (const DownloadResponse& response : ReadDownloadResponse(reader)) {
    if (response.GetStatus() != DownloadResponse::Available)
      continue;
    const auto found = index.find(response);
    if (found != index.end())
      toQueue.push_back(found->second);
  }
  manager_.QueueDownloads(toQueue, DownloadWhen::Normal);
}
