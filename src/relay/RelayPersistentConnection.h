#pragma once

// The relay's persistent connection to its parent, over which the parent pushes notifications and
// heartbeats. Requests for it (the start-up's, the endpoint's, a handler's that lost its connection) set the
// open event; the event task then asks the parent through the requester, retrying a failure up to the
// "RetryLimit" setting, and hands a connection the parent accepted to a RelayPersistentHandler, whose thread
// reads it. The pending request has a mutex of its own, held only to record or copy it: an attempt may wait
// up to the read limit for a parent that does not answer, and the endpoint's caller must not wait with it.
// The attempt holds the other mutex, which guards the handlers.
//
// The parent accepts with 200 and "x-kelvar-persistent-hb-frequency". A 200 without that field is the
// answer of a parent whose persistent connections are off, which serves the request by its path: what
// follows is a body, not messages, so the attempt fails and is retried at the retry interval.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Time.h"
#include "net/HTTPResponse.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/RelayPersistentHandler.h"
#include "tasks/TaskScheduler.h"

class RelayPersistentConnection {
public:
  // Reads the "PersistentConnection" settings. computerID: the identity the parent is sent unless a request
  // names another. clock: the handlers' heartbeat times (a test gives its own).
  RelayPersistentConnection(const RelayHTTPRequester& requester, uint64_t computerID,
                            const UnixPlatform::Event& stop, std::function<Instant()> clock = &Instant::Now);
  // Ends the handlers' connections and waits for their threads.
  ~RelayPersistentConnection();
  RelayPersistentConnection(const RelayPersistentConnection&) = delete;
  RelayPersistentConnection& operator=(const RelayPersistentConnection&) = delete;

  // With "OpenParent" the event task "OpenRelayPersistetConnectionTask", woken at once.
  void ScheduleTasks(TaskScheduler& scheduler);

  // A request for the connection to the parent at url (made https) naming computerID: recorded for the next
  // attempts, and the task woken. Returns at once, also while an attempt runs.
  void OpenRelayPersistentConnection(const URL& url, unsigned long long computerID);
  // The event task: attempts until the parent accepts or answers 404, or the retry limit is reached;
  // returns at once when the stop event (or schedulerStop, when given) is set.
  void OpenRelayPersistentConnectionTask(const UnixPlatform::Event* schedulerStop = nullptr);
  // One attempt with the pending request (the agent's parent when there is none): 200 when the parent
  // accepted, else its status, 500 when the attempt failed or the parent keeps no persistent connections.
  HTTP::StatusCode OpenRelayPersistentConnection();
  // After the stop: the handlers' connections end and their threads are waited for.
  void StopPersistentConnection();
  // Handlers whose threads still read (the current one and replaced ones), for tests.
  std::size_t ReadingPersistentHandlers() const;

  bool OpenParent() const noexcept { return openParent_; }
  uint8_t RetryLimit() const noexcept { return retryLimit_; }
  uint32_t RetryIntervalSeconds() const noexcept { return retryInterval_; }
  uint64_t ComputerID() const noexcept { return computerID_; }

private:
  struct PendingRequest {
    URL url;
    uint64_t computerID = 0;
  };

  // The pending request, made from the agent's parent when there is none; with resetEvent, the open event
  // is reset in the same lock, so that a request recorded after the copy wakes the task again.
  PendingRequest CurrentRequest(bool resetEvent);
  HTTP::StatusCode Attempt(const PendingRequest& request);

  const RelayHTTPRequester& requester_;
  const UnixPlatform::Event& stop_;
  const std::function<Instant()> clock_;
  const uint64_t computerID_;
  bool openParent_ = false;
  uint8_t retryLimit_ = 0;
  uint32_t retryInterval_ = 0;
  UnixPlatform::Event openEvent_;
  std::mutex requestMutex_;
  std::optional<PendingRequest> pending_;
  // Held for a whole attempt; guards the handlers.
  mutable std::mutex mutex_;
  std::unique_ptr<RelayPersistentHandler> handler_;
  // Replaced handlers, reading their own connections until these end; reclaimed once their threads ended.
  std::list<std::unique_ptr<RelayPersistentHandler>> replacedHandlers_;
};
