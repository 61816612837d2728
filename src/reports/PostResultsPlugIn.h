#pragma once

// The "PostResults" endpoint: clients and child relays POST their reports here. A body is streamed through
// the intake into numbered files of the collection directory (or, packed or encrypted, into the forwarding
// directory unchanged); fast (query) results go to the in-memory result store. Normal reports are refused
// while the forwarding directory is over its limits, and the relay's own local client while posting to the
// parent fails, so that it keeps its reports until the parent takes them again. A body is held to the
// server's body limit as sent.
//
// The endpoint owns the report configuration and both forwarders with their threads: they live from its
// construction to its destruction, which sets the stop event and joins the fast forwarder first, then the
// report forwarder.

#include <cstdint>
#include <memory>

#include "core/Streams.h"
#include "httpserver/BufferDirCounter.h"
#include "httpserver/HTTPPlugIn.h"
#include "platform/Event.h"
#include "platform/MutexGuarded.h"
#include "platform/Thread.h"

class PostResultsConfiguration;
class PostResultsForwarder;
class PostFastResultsForwarder;
class RelayHTTPRequester;

// The exact content type of a fast result post: no parameters, no case folding.
inline constexpr const char* kFastResultsContentType = "application/x-kelvar-itclient-query";

class PostResultsPlugIn : public HTTPPlugIn {
public:
  // Makes the configuration and the report directories, empties the temporary directory and starts the
  // two forwarders; a failure (a directory that cannot be made) passes to the caller.
  PostResultsPlugIn(BufferDirCounter& normal, BufferDirCounter& fast, EventMaster& stopEvent,
                    const RelayHTTPRequester& requester);
  ~PostResultsPlugIn() override;

  void Run(std::unique_ptr<HTTPPlugInInterface> request) override;
  // What Run guards: the body streamed through the intake into the writer of its kind, then 200. Every
  // byte read from the body also goes to rawCopy, which is ended however this returns.
  virtual void ProcessRequest(HTTPPlugInInterface& request, DataReceiver& rawCopy);

  // Whether normal reports are refused: the forwarding directory at its count or over its byte limit.
  bool IsOverloaded() const;

  PostResultsConfiguration& Configuration() noexcept { return *configuration_; }
  // Set by the forwarders while posting to the parent fails.
  MutexGuarded<bool>& FailureFlag() noexcept { return failureFlag_; }

private:
  EventMaster& stopEvent_;
  std::unique_ptr<PostResultsConfiguration> configuration_;
  BufferDirCounter& normalCounter_;
  BufferDirCounter& fastCounter_;
  MutexGuarded<bool> failureFlag_;
  std::unique_ptr<PostResultsForwarder> forwarder_;
  AutoThread forwarderThread_;
  std::unique_ptr<PostFastResultsForwarder> fastForwarder_;
  AutoThread fastForwarderThread_;
};

// Whether the request carries fast results: its "content-type" is exactly kFastResultsContentType.
bool IsFastResultsRequest(const HTTPPlugInInterface& request);

// A reader that passes on at most limit bytes of its source: every byte up to the limit goes on, and a read
// that finds a byte beyond it throws HTTPBodySizeLimitReached.
class BodySizeLimitingReader : public DataReader {
public:
  BodySizeLimitingReader(DataReader& source, uint64_t limit) : source_(source), limit_(limit) {}
  void Reset() override;
  bool Finished() const override { return source_.Finished(); }
  DataReader& operator>>(Buffer& buffer) override;
  using DataReader::operator>>;
  uint64_t BytesPassed() const noexcept { return passed_; }

private:
  DataReader& source_;
  uint64_t limit_;
  uint64_t passed_ = 0;
};
