#pragma once

// The sender of every response that the server thread makes itself: the loop's
// error answers, the answers of endpoints that run on the server thread, and
// files. The server thread must never wait on a client, so each response
// becomes a writing connection that the loop moves forward a burst at a time on
// every pass (AddSocketsForSelect before the wait, PumpSockets after it). The
// pool also reads each request's throttle fields and divides the server's own
// limits among the connections open at each pass, so a limit always holds for
// the connections actually there.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Time.h"
#include "httpserver/AsyncHTTPReaders.h"
#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/HTTPServerLogger.h"
#include "httpserver/ReadContentType.h"
#include "httpserver/WritingHTTPConnection.h"
#include "net/HTTPResponse.h"
#include "net/HTTPThrottleSettings.h"
#include "net/Sockets.h"
#include "net/URLPath.h"
#include "platform/FileDescriptorCache.h"
#include "platform/FileLocation.h"
#include "platform/MutexGuarded.h"
#include "text/NamedEncoding.h"

// A file reader that holds one place of the pool's open-file limit for as long
// as it lives, wherever its connection is destroyed.
class AsyncCountingHTTPFileReader : public AsyncHTTPFileReader,
                                    public RecycledAllocation<AsyncCountingHTTPFileReader, 1024> {
public:
  using RecycledAllocation<AsyncCountingHTTPFileReader, 1024>::operator new;
  using RecycledAllocation<AsyncCountingHTTPFileReader, 1024>::operator delete;

  AsyncCountingHTTPFileReader(std::unique_ptr<FileReadingPath> file, uint64_t length,
                              const std::pair<uint64_t, uint64_t>& range, Instant modified,
                              const HTTPResponse& response, ConstData fixedFields,
                              MutexGuarded<uint32_t>* count);
  ~AsyncCountingHTTPFileReader() override;

private:
  MutexGuarded<uint32_t>* count_;
};

// bytes divided among count connections: bytes itself for none, never below 1
// (0 would mean no limit), and 0 (no limit) stays 0.
uint64_t PerConnectionShare(uint64_t bytes, std::size_t count) noexcept;

class WritingHTTPConnectionPool {
public:
  using GroupCounts = std::map<CopiedUString<UTF8>, unsigned long>;

  // The content types come from the configuration's content-type file location.
  explicit WritingHTTPConnectionPool(const HTTPServerConfiguration& configuration);
  WritingHTTPConnectionPool(const WritingHTTPConnectionPool&) = delete;
  WritingHTTPConnectionPool& operator=(const WritingHTTPConnectionPool&) = delete;
  ~WritingHTTPConnectionPool();

  // Queues a copy of the response with the server's header lines and fields.
  void SendResponse(const std::shared_ptr<HTTPRequestParameters>& request, const HTTPResponse& response);
  // Queues the file (or the one byte range of the request's "Range" field that
  // it understands; any other Range is ignored and the whole file sent).
  // Answers 404, 403, 500 or 503 itself when it cannot. A small file kept open is looked at by name once a
  // pass, at its first answer after the wait: a change made before a request arrived is seen by its answer.
  void SendFile(const std::shared_ptr<HTTPRequestParameters>& request, const FileLocation& location,
                bool attachment);
  // SendFile, but only when something has the name: false, with nothing sent, when nothing has. A small
  // file kept open costs no more than for SendFile (its kept descriptor's check finds the name).
  bool SendFileIfPresent(const std::shared_ptr<HTTPRequestParameters>& request, const FileLocation& location,
                         bool attachment);
  // The file that the path names below ServerRootPath (see MapURLPathToFile),
  // or 400 or 404.
  void SendFile(const std::shared_ptr<HTTPRequestParameters>& request, const URLPath& path,
                const IANANamedTextEncoding& encoding, bool attachment);

  // Sets up the connections queued since the last pass, gives every throttled connection its new share
  // when the number of connections changed, and lets the connections whose throttle wait has ended ask
  // for writing. What each connection waits for is kept between passes: a per-pass set is given all of
  // them, a kept set hears only of changes. In a kept set a response's first bytes go without asking (the
  // socket has just given the request, so it has room): the registration is left as it is, and the wait
  // must not block for them.
  void AddSocketsForSelect(SocketSet& set);
  // In a kept set, after a request of a pass was read: the connections queued since the last
  // AddSocketsForSelect whose rates do not depend on the number of connections are set up now, and a
  // first write that needs no readiness is tried at once, while the request's state is still at hand (in
  // the caches too). The others wait for AddSocketsForSelect. A per-pass set: nothing.
  void StartQueued(SocketSet& set, TimeMark now);
  // The last AddSocketsForSelect left a first write to try without readiness.
  bool HasUnaskedWrites() const noexcept { return !unasked_.empty(); }
  // Moves the ready connections forward (found by descriptor among the set's ready ones) and drops the
  // closed and the failed ones (forgetting their sockets in the set); a failure costs only its own
  // connection. Only the connections quiet for "WriteTimeOut" are asked whether their time is up.
  void PumpSockets(SocketSet& set, const TimeMark& now);
  // The earliest time at which a pass has work here that no readiness announces: the end of the first
  // throttle wait, or the longest quiet connection's "WriteTimeOut". None without connections.
  std::optional<TimeMark> NextDeadline() const noexcept;
  // How many connections the pass (from the last AddSocketsForSelect on) has looked at: the new ones, the
  // ready ones, the ones whose throttle wait ended or whose share changed, and the long quiet ones.
  std::size_t ConnectionsVisited() const noexcept { return visited_; }
  // Drops every connection at once, unwritten bytes and all.
  void CloseAll();

  uint64_t ThrottleBPSPerConnection(uint64_t kbps) const;
  double ThrottlePercentagePerConnection() const;
  GroupCounts GetThrottleGroupCountMap() const;

  std::size_t ConnectionCount() const noexcept { return connections_.size(); }
  bool IsEmpty() const noexcept { return connections_.empty(); }
  // In queue order.
  std::vector<const WritingHTTPConnection*> Connections() const;
  // Counted file readers alive.
  uint32_t OpenFileReaders() const { return *openFileReaders_.Acquire(); }
  // Small files kept open between answers.
  std::size_t KeptOpenFiles() const { return openFiles_.Entries(); }

  // The request's throttle fields; a missing or unreadable number is 0, a group
  // "ipaddress" (any case) the client's address, a percentage above 100 is 100.
  static HTTPThrottleSettings ThrottleSettingsFromRequest(const HTTPRequestParameters& request);
  static HTTPThrottleSettings ThrottleSettingsFromHeaders(const HTTPHeaders& headers,
                                                          const IPAddressUnified& client);
  // "Server", "Date", "Connection: close" without keep-alive, and the
  // back-channel offer, each ending in CR LF. Valid until the next call.
  const std::string& ServerHeaderLines(const HTTPThrottleSettings& throttle) const;

private:
  void Queue(const std::shared_ptr<HTTPRequestParameters>& request, std::unique_ptr<AsyncDataReader> reader,
             const HTTPThrottleSettings& throttle);
  // SendFile once the descriptor cache was asked: file and status are its answer (file null when it holds
  // nothing for the name).
  void SendFile(const std::shared_ptr<HTTPRequestParameters>& request, const FileLocation& location,
                bool attachment, std::unique_ptr<FileReadingPath> file,
                FileReadingPath::RegularFileStatus& status);
  // The fields every answer carries, and the security fields when they are
  // switched on.
  void AddStandardFields(HTTPResponse& response) const;
  // The fields of a file's answer beside its length and time, made once for each kind of answer (attachment
  // or not, each content type of the table).
  const HTTPResponse& FileFields(bool attachment, const UStringRef<UTF8>& type);

  const HTTPServerConfiguration& configuration_;
  HTTPServerLogger& logger_;
  // Made again for each answer, in the same storage.
  mutable std::string headerLines_;
  std::map<std::string, HTTPResponse, std::less<>> fileFields_;
  std::string fileFieldsKey_;
  // Declared before the connections, so that it outlives the readers that give
  // their places back.
  MutexGuarded<uint32_t> openFileReaders_;
  struct Connection;
  using ConnectionList = std::list<Connection>;
  // The throttle waits by the time they end.
  using Waits = std::multimap<TimeMark, ConnectionList::iterator>;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Connection {
    std::unique_ptr<WritingHTTPConnection> writer;
    std::shared_ptr<HTTPRequestParameters> request;
    CopiedUString<UTF8> group;
    // Set up by an AddSocketsForSelect: readiness in the set is about this connection only from then on.
    bool watched = false;
    // The socket as queued (the writer may reset it before the entry goes).
    int descriptor = -1;
    // No write tried yet; the next one goes without readiness.
    bool untried = true;
    bool unasked = false;
    // What it waits for in the set.
    short events = 0;
    // Its rates follow the number of connections (a share of the server's limits or of its group's rate).
    std::size_t sharedAt = kNone;
    // Its place among the new connections until it is set up.
    std::size_t freshAt = kNone;
    // The pass that last looked at it.
    uint64_t pass = 0;
    // When the writer last counted as idle from, as the pool saw it: never earlier than the writer's own
    // mark, and later by less than a pass.
    TimeMark active;
    // In quiet_, or in parked_ while its throttle holds it back (it is then also in waits_).
    std::list<ConnectionList::iterator>::iterator quietAt;
    bool waiting = false;
    Waits::iterator waitAt;
  };
  ConnectionList::iterator Drop(ConnectionList::iterator at, SocketSet& set);
  // The connection was active then: it moves to the back of quiet_.
  void Touch(ConnectionList::iterator at, TimeMark now);
  // Closes and drops the connections quiet for longer than "WriteTimeOut": the front of quiet_.
  void CloseQuiet(SocketSet& set, TimeMark now);
  // The connection's rates from the shares of this pass.
  void Rate(Connection& c);
  // Whether its rates follow the number of connections.
  bool Shared(const Connection& c) const;
  void SetShared(ConnectionList::iterator at, bool shared);
  // After anything that may change what the connection waits for: whether its throttle holds it back (it
  // waits in waits_, not counted as quiet) and what it asks of the set.
  void Settle(ConnectionList::iterator at, SocketSet& set, TimeMark now);
  // A queued connection's first setting up: its rates and what it waits for. True when its first write
  // is to go without readiness.
  bool SetUp(ConnectionList::iterator at, SocketSet& set, TimeMark now);
  // Reads and writes what the set found ready, then settles or drops it; once a pass.
  void Visit(ConnectionList::iterator at, SocketSet& set, TimeMark now);
  static void RemoveAt(std::vector<ConnectionList::iterator>& from, std::size_t& at,
                       std::size_t Connection::*field);

  ConnectionList connections_;
  // Every connection the throttle does not hold back, the longest quiet first.
  std::list<ConnectionList::iterator> quiet_;
  std::list<ConnectionList::iterator> parked_;
  Waits waits_;
  // By descriptor, the connection queued under it.
  std::vector<Connection*> index_;
  // Queued since the last AddSocketsForSelect.
  std::vector<ConnectionList::iterator> fresh_;
  // The first judged_ of fresh_ share the server's limits: StartQueued left them.
  std::size_t judged_ = 0;
  std::vector<ConnectionList::iterator> shared_;
  std::vector<ConnectionList::iterator> unasked_;
  GroupCounts groups_;
  // What the rates of the shared connections were last made from.
  struct Shares {
    std::size_t count = 0;
    uint32_t fixedKBPS = 0;
    uint32_t maximumKBPS = 0;
    uint32_t minimumKBPS = 0;
    double percentage = 0.0;
    bool dynamic = false;
    bool operator==(const Shares&) const = default;
  };
  Shares shares_;
  uint64_t fixed_ = 0;
  uint64_t maximum_ = 0;
  uint64_t minimum_ = 0;
  double percentage_ = 0.0;
  // Counted by AddSocketsForSelect: also the round in which the kept files are looked at once.
  uint64_t pass_ = 0;
  std::size_t visited_ = 0;
  // Emptied entries kept for the next answers, up to kSpareEntries.
  static constexpr std::size_t kSpareEntries = 1024;
  ConnectionList spare_;
  std::list<ConnectionList::iterator> spareQuiet_;
  std::vector<Waits::node_type> spareWaits_;
  ReadContentType contentTypes_;
  // The small files served lately, kept open; closed with the pool.
  FileDescriptorCache openFiles_;
};
