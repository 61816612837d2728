#pragma once

// The relay's HTTP(S) server: one thread (the caller of Run) runs a readiness loop over the listening
// sockets, the connections whose request heads are being read and the connections the server writes to
// itself. The loop's own readiness set is kept (over epoll): a connection is registered once and changed
// only when what it waits for changes, so a pass costs in proportion to the ready connections, and the
// connections being read lie in the order of their deadlines, so a pass looks only at those that are due. A
// complete request is logged, looked up in the plug-in registry and handed to its plug-in, or served as a
// file of the document root; once a plug-in has let go of a kept-alive connection the loop takes it back for
// the next request. The loop thread alone owns its lists, so nothing here is locked, and nothing on it waits
// on a client; between passes it sleeps until its next deadline or an event (a socket, a request thread
// letting go, the stop), so that an idle server costs nothing. Four virtual hooks let the relay's server see
// every request, run code on every pass, refuse requests and take requests over before dispatch.

#include <boost/ptr_container/ptr_vector.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/DebuggableException.h"
#include "core/RecyclingAllocator.h"
#include "core/Time.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInRegistry.h"
#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/HTTPServerLogger.h"
#include "httpserver/ReadingHTTPConnection.h"
#include "httpserver/RequestThreadHandBack.h"
#include "httpserver/RequestThreadPool.h"
#include "httpserver/WritingHTTPConnectionPool.h"
#include "net/ReadinessWake.h"
#include "net/ServerSockets.h"
#include "net/Sockets.h"
#include "net/TLSContext.h"
#include "platform/Event.h"

// Whether two client addresses are one host to the limits of connections per host: an IPv6 address by its
// /64, which one subscriber gets whole; an IPv4 address, mapped or not, by itself.
bool SameClientHost(const IPAddressUnified& a, const IPAddressUnified& b) noexcept;
// A client host as SameClientHost sees it: the same key for the same host.
struct ClientHostKey {
  uint64_t bits = 0;
  bool v6 = false;
  bool operator==(const ClientHostKey&) const noexcept = default;
};
ClientHostKey ClientHostOf(const IPAddressUnified& address) noexcept;
struct ClientHostKeyHash {
  std::size_t operator()(const ClientHostKey& key) const noexcept {
    return static_cast<std::size_t>(((key.bits ^ (key.v6 ? 0x5bd1e995u : 0u)) * 0x9E3779B97F4A7C15ull) >> 16);
  }
};

// The server has no listening socket.
class HTTPServerInitalizationError : public DebuggableException {};

// The two waits of the loop. Tests replace them to drive failures of the readiness wait without sockets and
// without the pauses of the retry.
struct HTTPServerWaits {
  // The readiness wait of a pass.
  std::function<void(SocketSet&, TimeInterval)> select;
  // The pause between retries of a busy wait; true when the stop event came.
  std::function<bool(const UnixPlatform::Event&, TimeInterval)> pause;
};

class HTTPServer {
public:
  // Without sockets the server binds its own (TryBindWithRetry, which gives up when the stop event is set);
  // the sockets given must outlive the server. Throws HTTPServerInitalizationError without a listening
  // socket, and the TLS context's failures after their critical line.
  HTTPServer(const HTTPServerConfiguration& configuration, const HTTPPlugInRegistry& registry,
             EventMaster& stop, boost::ptr_vector<ServerSocket>* sockets = nullptr);
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  // Sets the stop event and the abort flag and joins every request thread before anything else goes.
  virtual ~HTTPServer();

  // Every request with a complete head, before anything else happens to it.
  virtual void OnNewRequest(const std::shared_ptr<HTTPRequestParameters>& request);
  // At the start of every pass that pumps.
  virtual void OnPumpingSockets();
  // False answers 403; plugIn is null for a file request.
  virtual bool AllowRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPPlugIn* plugIn);
  // True: the hook has taken the request; the server neither answers nor logs it.
  virtual bool ProcessExternalRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                      const std::atomic<bool>& abort,
                                      const HTTPServerConfiguration& configuration);
  // On a request thread, for the next request of a kept-alive connection whose endpoint (plugIn, not null)
  // that thread is running: true lets the thread serve it itself, and then none of the hooks above sees it.
  // So a server whose hooks act on requests answers for them here, from any thread: true only for the
  // requests its hooks would let through untouched. The base's hooks touch none.
  virtual bool MayServeOnRequestThread(const std::shared_ptr<HTTPRequestParameters>& request,
                                       const HTTPPlugIn& plugIn);

  // Replaces the TLS context (null serves plain HTTP).
  void SetSSLContext(AutoSSL_CTX context);
  // TLS clients are asked for a certificate once per connection and any certificate, or none, passes the
  // handshake: the admission hook judges it. Nothing without a context.
  void RequestClientCertificate();

  // Serves until the stop event is set, then sets the abort flag. A readiness wait that stays busy for 301
  // retries in a row ends it with SocketBusyError; any other failure of the loop passes to the caller.
  void Run();

  // The steps of one pass. Given the server's own set (the one Run waits on) only the ready and the due
  // connections are looked at; any other set is filled with every connection, and looked at for each.
  void AddSocketsForSelect(SocketSet& set);
  void PumpSockets(SocketSet& set);
  void PumpReadingConnections(SocketSet& set, TimeMark now);
  void PumpReadingConnection(ReadingHTTPConnection& connection, TimeMark now, bool readable);
  void PumpWritingConnections(SocketSet& set, TimeMark now);

  // Dispatch of a request whose head is complete.
  void ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request);
  void ProcessFileRequest(const std::shared_ptr<HTTPRequestParameters>& request);

  // Requests being read plus requests handed over (writing connections are not counted).
  unsigned long TotalConnectionCount() const noexcept;
  // Drops every connection the server writes to itself.
  void CloseWritingConnections();
  void LogTLSCiphers();

  const std::atomic<bool>& AbortFlag() const noexcept { return abort_; }
  ssl_ctx_st* SSLContext() const noexcept { return tlsContext_.Get(); }
  const HTTPServerConfiguration& Configuration() const noexcept { return configuration_; }
  WritingHTTPConnectionPool& Pool() noexcept { return pool_; }
  std::size_t ReadingConnectionCount() const noexcept { return reading_.size(); }
  std::size_t HandedOverCount() const noexcept { return handedOver_.size(); }
  // Accepting pauses this long after the process or the system ran out of descriptors.
  static constexpr TimeInterval kAcceptPause = TimeInterval(1000000);
  // The longest wait of a pass while work is due that no event announces: a deadline passed whose work
  // is not done yet, or work a derived server left to the next pass.
  static constexpr TimeInterval kPass = TimeInterval(10000);
  // Interrupted waits in a row (each followed by a 100 ms pause) before the busy line is logged.
  static constexpr uint32_t kBusyNoted = 10;
  // The longest wait otherwise while requests are handed over: everything the loop waits for comes with an
  // event or a deadline, and this only bounds how late a holder of such a request that lets go without a
  // signal is seen (its connection's next request waits for that).
  static constexpr TimeInterval kRest = TimeInterval(1000000);
  // The longest wait with nothing handed over: nothing can then be let go unseen, the configuration does not
  // change while the server runs, and this only bounds how late request threads that ended are joined.
  static constexpr TimeInterval kIdleRest = TimeInterval(60 * 1000000);
  // The most connections a listening socket gives in one pass.
  static constexpr uint32_t kAcceptBurst = 256;
  // The last slots of MaxConnections, in percent, are kept for hosts holding fewer than kFewConnections:
  // a few hosts filling the rest cannot lock everyone else out.
  static constexpr uint32_t kKeptSlotsPercent = 5;
  static constexpr uint32_t kFewConnections = 8;
  // The memory all reading connections may hold together (ReadingHTTPConnection::HeldBytes), unless
  // HeadersSizeLimit × 64 is more.
  static constexpr uint64_t kHeadMemoryBudget = 64ull * 1024 * 1024;

  // While the connections fill MaxConnections the listening sockets are not watched, and new clients wait
  // in the system's queue unseen: a critical line says so, at most once per kCapNoteInterval. True when
  // it logged.
  bool NoteConnectionCap(TimeMark now) noexcept;
  static constexpr TimeInterval kCapNoteInterval = TimeInterval(60 * 1000000);

  // How long the next wait may last, from the loop's deadlines at now: 0 when a pass has work without
  // waiting, kPass when a derived server asked for the next pass, otherwise up to the earliest deadline of
  // the connections being read and written and of the accept pause (rounded up to the millisecond of the
  // wait), at most kRest while requests are handed over and kIdleRest otherwise. A deadline that has passed
  // without its work being done (a writer whose own mark is a little later than the pool's) waits a pass.
  TimeInterval NextWait(TimeMark now) const noexcept;

  void SetWaitsForTesting(HTTPServerWaits waits);
  // The kept set Run waits on, for a driver of single passes.
  SocketSet& LoopSet() noexcept { return set_; }

protected:
  // The next pass comes within kPass, not only at the next event or deadline: for work a hook left to
  // that pass.
  void PassSoon() noexcept { passSoon_ = true; }

private:
  // A connection being read, with the descriptor it was registered under (its socket may be reset before
  // the entry goes).
  struct Reading {
    std::unique_ptr<ReadingHTTPConnection> connection;
    int descriptor;
    // Its share of heldBytes_, as last counted on the loop: a request handed over is read by another
    // thread, so its record is not looked at again here.
    uint64_t held = 0;
  };
  // Entries come and go with every request: their nodes are recycled.
  using ReadingList = std::list<Reading, RecyclingAllocator<Reading, 1024>>;
  using HandedOverList = std::list<std::shared_ptr<HTTPRequestParameters>,
                                   RecyclingAllocator<std::shared_ptr<HTTPRequestParameters>, 1024>>;
  struct ReadingSlot {
    ReadingList::iterator at;
    bool used = false;
    uint64_t pumped = 0;
  };

  void CreateContext();
  void AllowMovingWriteBuffers() noexcept;
  enum class AcceptResult { Accepted, NoneWaiting, Failed };
  AcceptResult Accept(ServerSocket& socket, TimeMark now, bool first);
  enum class Admission { Admitted, OverAddressCap, SlotsKept };
  // Whether a new connection of the address may stay: its host holds fewer than MaxConnectionsPerAddress
  // connections (read or handed over), and fewer than kFewConnections once only the kept slots are left.
  // The host's own loopback addresses are exempt.
  Admission Admit(const IPAddressUnified& address) const noexcept;
  // The connections of the address's host, counted up to enough.
  uint32_t HeldByHost(const IPAddressUnified& address, uint32_t enough) const noexcept;
  // hosts_ follows every entry that comes to or leaves reading_ and handedOver_. Counting may throw (a new
  // host's node); uncounting never does.
  void CountHost(const IPAddressUnified& address);
  void UncountHost(const IPAddressUnified& address) noexcept;
  static uint64_t HeadMemoryBudget() noexcept;
  // Past the budget of memory held by all reading connections, closes those holding the most.
  void KeepHeadsInBudget() noexcept;
  // Drains the socket's queue up to kAcceptBurst, stopping at MaxConnections and at a pause.
  void AcceptWaiting(ServerSocket& socket, TimeMark now);
  void AddReading(std::unique_ptr<ReadingHTTPConnection> connection, bool accepted);
  ReadingList::iterator EraseReading(ReadingList::iterator at) noexcept;
  void PumpReadingEntry(ReadingList::iterator at, SocketSet& set, TimeMark now);
  // Brings the state of the connections ready after the one at i into the caches, a step further along
  // its pointers for each one nearer: a kept-alive connection's state has long left them.
  void FetchAhead(const std::vector<int>& ready, std::size_t i) const noexcept;
  // Closes the connections being read whose deadline has passed: the front of the list, in order.
  void CloseExpiredConnections(TimeMark now);
  // Step 7: connections released by everyone else are read again, or dropped when closed.
  void TakeBackConnections(TimeMark now);
  // The request at the back of handedOver_ when everyone else let go of it, as TakeBackConnections would.
  void TakeBackLast(TimeMark now);
  // Takes back the request everyone else let go of; the iterator after it.
  HandedOverList::iterator TakeBack(HandedOverList::iterator at, TimeMark now);
  bool AcceptPaused(TimeMark now) const noexcept;
  // The access log line and the debug line of a request dispatched, from any thread.
  void LogDispatched(const HTTPRequestParameters& request, const URLInfo& info) const noexcept;
  // The hand-back's admission, on a request thread.
  bool ServeOnRequestThread(const std::shared_ptr<HTTPRequestParameters>& request, const HTTPPlugIn& plugIn);
  // Reads, dispatches or answers what the request threads gave back.
  void TakeReturnedConnections();

  const HTTPServerConfiguration& configuration_;
  HTTPServerLogger* logger_;
  const HTTPPlugInRegistry& registry_;
  EventMaster& stop_;
  std::atomic<bool> abort_{false};
  AutoSSL_CTX tlsContext_;
  // In the order of RequestHeadDeadline::Since: every entry comes or moves to the back at the time of the
  // pass, and all share one limit.
  ReadingList reading_;
  // By descriptor.
  std::vector<ReadingSlot> slots_;
  // Connections whose first bytes came with them (taken back with the start of their next request, or
  // with it decrypted in their TLS session).
  std::vector<int> starting_;
  uint64_t pass_ = 0;
  WritingHTTPConnectionPool pool_;
  // The sum of the entries' held over reading_.
  uint64_t heldBytes_ = 0;
  HandedOverList handedOver_;
  // The entries of reading_ and handedOver_ of each client host: admitting a connection looks at no other,
  // however many are held (a walk over them for every connection accepted costs the square of their number
  // when thousands of hosts come back at once).
  std::unordered_map<ClientHostKey, uint32_t, ClientHostKeyHash> hosts_;
  boost::ptr_vector<ServerSocket> ownSockets_;
  boost::ptr_vector<ServerSocket>* sockets_;
  // Signalled by a request thread that let go of its request or gave back a connection; outlives the
  // threads.
  RequestThreadHandBack handBack_;
  // Made ready by the stop event while Run waits: the loop sleeps in its readiness wait, not on the event.
  ReadinessWake stopped_;
  UnixPlatform::EventSignal stopSignal_{[this] { stopped_.Signal(); }};
  bool passSoon_ = false;
  // The endpoints' request threads, kept from request to request.
  RequestThreadPool threads_;
  // Listening sockets are left out of the readiness wait until then (no pause: the process's first mark).
  TimeMark acceptResumes_;
  bool acceptPaused_ = false;
  HTTPServerWaits waits_;
  // The last line of NoteConnectionCap.
  bool capNoted_ = false;
  TimeMark capNotedAt_;
  // Registrations last from pass to pass.
  SocketSet set_{SocketSet::Kept{}};
};
