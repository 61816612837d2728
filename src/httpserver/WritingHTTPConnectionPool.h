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
#include <string>
#include <vector>

#include "core/Time.h"
#include "httpserver/AsyncHTTPReaders.h"
#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPResponse.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/HTTPServerLogger.h"
#include "httpserver/ReadContentType.h"
#include "httpserver/WritingHTTPConnection.h"
#include "net/HTTPThrottleSettings.h"
#include "net/Sockets.h"
#include "net/URLPath.h"
#include "platform/FileLocation.h"
#include "platform/MutexGuarded.h"
#include "text/NamedEncoding.h"

// A file reader that holds one place of the pool's open-file limit for as long
// as it lives, wherever its connection is destroyed.
class AsyncCountingHTTPFileReader : public AsyncHTTPFileReader {
public:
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
  // Answers 404, 403, 500 or 503 itself when it cannot.
  void SendFile(const std::shared_ptr<HTTPRequestParameters>& request, const FileLocation& location,
                bool attachment);
  // The file that the path names below ServerRootPath (see MapURLPathToFile),
  // or 400 or 404.
  void SendFile(const std::shared_ptr<HTTPRequestParameters>& request, const URLPath& path,
                const IANANamedTextEncoding& encoding, bool attachment);

  // Recomputes every connection's rates and asks for the sockets that want
  // reading or writing. In a kept set a response's first bytes go without
  // asking (the socket has just given the request, so it has room): the
  // registration is left as it is, and the wait must not block for them.
  void AddSocketsForSelect(SocketSet& set);
  // The last AddSocketsForSelect left a first write to try without readiness.
  bool HasUnaskedWrites() const noexcept { return unasked_ != 0; }
  // Moves every ready connection forward and drops the closed and the failed
  // ones (forgetting their sockets in the set); a failure costs only its own
  // connection. Only the connections quiet for "WriteTimeOut" are asked
  // whether their time is up.
  void PumpSockets(SocketSet& set, const TimeMark& now);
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
  struct Connection {
    std::unique_ptr<WritingHTTPConnection> writer;
    std::shared_ptr<HTTPRequestParameters> request;
    CopiedUString<UTF8> group;
    // Registered by the last AddSocketsForSelect: readiness in the set is about this connection only then.
    bool watched = false;
    // The socket as queued (the writer may reset it before the entry goes).
    int descriptor = -1;
    // No write tried yet; the next one goes without readiness.
    bool untried = true;
    bool unasked = false;
    // When the writer last counted as active (bytes sent, or waiting for its throttle), as the pool saw it:
    // never earlier than the writer's own mark, and later by less than a pass.
    TimeMark active;
    std::list<std::list<Connection>::iterator>::iterator quietAt;
  };
  using ConnectionList = std::list<Connection>;
  std::size_t unasked_ = 0;
  ConnectionList::iterator Drop(ConnectionList::iterator at, SocketSet& set);
  // The connection was active then: it moves to the back of quiet_.
  void Touch(ConnectionList::iterator at, TimeMark now);
  // Closes and drops the connections quiet for longer than "WriteTimeOut": the front of quiet_.
  void CloseQuiet(SocketSet& set, TimeMark now);
  ConnectionList connections_;
  // Every connection, the longest quiet first.
  std::list<ConnectionList::iterator> quiet_;
  // Emptied entries kept for the next answers, up to kSpareEntries.
  static constexpr std::size_t kSpareEntries = 1024;
  ConnectionList spare_;
  std::list<ConnectionList::iterator> spareQuiet_;
  ReadContentType contentTypes_;
};
