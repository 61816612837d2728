#include "httpserver/HTTPServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/Numerals.h"
#include "core/Prefetch.h"
#include "core/TextView.h"
#include "crypto/EncryptionCredentials.h"
#include "crypto/Keys.h"
#include "httpserver/AccessLog.h"
#include "httpserver/GeneratedServerCredentials.h"
#include "httpserver/internal/ServerLogLines.h"
#include "net/HTTPResponse.h"
#include "net/IPAddress.h"
#include "net/TLSCipherList.h"
#include "net/URLInfo.h"
#include "platform/FileLocation.h"
#include "text/Exceptions.h"
#include "text/ProcessEncodings.h"

namespace {

using TextView::Ref;

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInBytes());
}

std::string AddressText(const IPAddressUnified& address) {
  const auto text = IPAddressToText(address);
  return std::string(reinterpret_cast<const char*>(text.Start()), text.Length());
}

// Must run inside a handler.
std::string Diagnostic() {
  try {
    return Text(MakeDiagnosticMessage().Ref());
  } catch (...) {
    return std::string();
  }
}

// Logging never throws into the loop.
void Critical(HTTPServerLogger& logger, const std::string& line) noexcept {
  try {
    logger.Critical(Ref(line));
  } catch (...) {
  }
}

void Debug(HTTPServerLogger& logger, const std::string& line) noexcept {
  try {
    logger.Debug(Ref(line));
  } catch (...) {
  }
}

bool FileExists(const FileLocation& location) {
  struct stat status;
  return ::stat(location.LibPath().CString(), &status) == 0;
}

// Any certificate, or none, passes the handshake; the admission hook judges it afterwards.
int AcceptAnyCertificate(int, X509_STORE_CTX*) {
  return 1;
}

HTTPServerWaits RealWaits() {
  HTTPServerWaits waits;
  waits.select = [](SocketSet& set, TimeInterval timeout) { set.Select(timeout); };
  waits.pause = [](const UnixPlatform::Event& stop, TimeInterval interval) {
    return UnixPlatform::WaitForSingleEvent(stop, interval);
  };
  return waits;
}

enum class AcceptFailure { Quiet, Critical, OutOfDescriptors };

AcceptFailure Classify(int errorNumber) noexcept {
  switch (errorNumber) {
  case EMFILE:
  case ENFILE:
    return AcceptFailure::OutOfDescriptors;
  // The client gave up before the accept, or nothing is waiting after all: nothing wrong with the server.
  case ECONNABORTED:
  case EAGAIN:
  case EINTR:
    return AcceptFailure::Quiet;
  default:
    return AcceptFailure::Critical;
  }
}

} // namespace

ClientHostKey ClientHostOf(const IPAddressUnified& address) noexcept {
  ClientHostKey key;
  key.v6 = address.isIPV6() && !address.isIPv4Mapped();
  const unsigned char* bytes = address.AddressBytes().Start();
  // The /64 of IPv6; the last four bytes, where IPv4 and a mapped IPv4 address keep theirs.
  std::memcpy(&key.bits, key.v6 ? bytes : bytes + 12, key.v6 ? 8 : 4);
  return key;
}

bool SameClientHost(const IPAddressUnified& a, const IPAddressUnified& b) noexcept {
  return ClientHostOf(a) == ClientHostOf(b);
}

HTTPServer::HTTPServer(const HTTPServerConfiguration& configuration, const HTTPPlugInRegistry& registry,
                       EventMaster& stop, boost::ptr_vector<ServerSocket>* sockets)
    : configuration_(configuration), logger_(HTTPServerLogger::s_logger), registry_(registry), stop_(stop),
      pool_(configuration), sockets_(sockets),
      handBack_(configuration, *logger_,
                [this](const std::shared_ptr<HTTPRequestParameters>& request, const HTTPPlugIn& plugIn) {
                  return ServeOnRequestThread(request, plugIn);
                }),
      waits_(RealWaits()) {
  // Before listening: a client let in while generated credentials are still being made waits for them.
  CreateContext();
  if (sockets_ == nullptr) {
    TryBindWithRetry(configuration_, stop_, &ownSockets_);
    sockets_ = &ownSockets_;
  }
  if (sockets_->empty())
    throw HTTPServerInitalizationError();
  set_.Watch(handBack_.Descriptor(), POLLIN);
  set_.Watch(stopped_.Descriptor(), POLLIN);
}

HTTPServer::~HTTPServer() {
  try {
    stop_.SetEvent();
  } catch (...) {
  }
  abort_.store(true, std::memory_order_release);
  threads_.JoinAll();
}

void HTTPServer::OnNewRequest(const std::shared_ptr<HTTPRequestParameters>&) {}

void HTTPServer::OnPumpingSockets() {}

bool HTTPServer::AllowRequest(const std::shared_ptr<HTTPRequestParameters>&, HTTPPlugIn*) {
  return true;
}

bool HTTPServer::ProcessExternalRequest(const std::shared_ptr<HTTPRequestParameters>&,
                                        const std::atomic<bool>&, const HTTPServerConfiguration&) {
  return false;
}

bool HTTPServer::MayServeOnRequestThread(const std::shared_ptr<HTTPRequestParameters>&, const HTTPPlugIn&) {
  return true;
}

void HTTPServer::CreateContext() {
  const TLSCipherListText list(MakeUString(configuration_.CipherList.Ref()), false);
  const bool certificateFile = configuration_.UseSSLFlag && FileExists(configuration_.SSLCertificateFilePath);
  try {
    if (configuration_.UseSSLFlag) {
      if (certificateFile)
        tlsContext_ =
            CreateSSLContext(configuration_.SSLCertificateFilePath, configuration_.SSLPrivateKeyFilePath,
                             list, configuration_.RequireTLS12);
      else
        tlsContext_ = CreateSSLContext(configuration_.Credentials, list, configuration_.RequireTLS12);
    } else if (configuration_.AllowSSLMixedMode && configuration_.GenerateMixedModeCredentials) {
      const TimeMark start = TimeMark::Now();
      bool made = false;
      EncryptionCredentials generated;
      try {
        // A stop asked for while the key is made (seconds of CPU) must not wait for it.
        generated = StoredGeneratedCredentials(
            configuration_.GeneratedCredentialsFilePath, ConstData("Kelvar Server"), made,
            [this] { return !UnixPlatform::WaitForSingleEvent(stop_, TimeInterval::Zero()); });
      } catch (const CreatePrivateKeyStopped&) {
        // The loop ends at once on the stop; nothing is served without the context.
        Debug(*logger_, "Stopped before the server's TLS credentials were made.");
        return;
      }
      tlsContext_ = CreateSSLContext(generated, list, configuration_.RequireTLS12);
      if (made)
        Debug(*logger_, "Generated the server's TLS credentials in " +
                            std::to_string((TimeMark::Now() - start).Microseconds() / 1000) + " ms.");
      else
        Debug(*logger_, "Read the server's TLS credentials from " +
                            Text(configuration_.GeneratedCredentialsFilePath.PathRef()) + ".");
    }
    AllowMovingWriteBuffers();
  } catch (const SetSSLCipherListFailure&) {
    Critical(*logger_, "TLS cipher list leaves no available ciphers for HTTPServer.");
    throw;
  } catch (...) {
    if (configuration_.UseSSLFlag) {
      std::string line = "Cannot create the SSL context. ";
      if (!certificateFile)
        line += "SSLCertificateFilePath must be set to a valid full path name or ";
      line +=
          "Private key must be stored along with the certificate or SSLPrivateKeyFilePath must be set to a "
          "proper value.";
      Critical(*logger_, line);
    }
    throw;
  }
}

void HTTPServer::SetSSLContext(AutoSSL_CTX context) {
  tlsContext_ = context;
  AllowMovingWriteBuffers();
}

void HTTPServer::AllowMovingWriteBuffers() noexcept {
  // A write that the socket could not take is retried on the next pass from where the response's bytes lie
  // then, which need not be where they lay before.
  if (tlsContext_.Get() != nullptr)
    SSL_CTX_set_mode(tlsContext_.Get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

void HTTPServer::RequestClientCertificate() {
  if (tlsContext_.Get() != nullptr)
    SSL_CTX_set_verify(tlsContext_.Get(), SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, &AcceptAnyCertificate);
}

void HTTPServer::SetWaitsForTesting(HTTPServerWaits waits) {
  waits_ = std::move(waits);
}

void HTTPServer::Run() {
  // However the loop ends, the plug-ins still running stop at their next use of the interface.
  struct AbortOnExit {
    std::atomic<bool>& flag;
    ~AbortOnExit() { flag.store(true, std::memory_order_release); }
  } abortOnExit{abort_};
  LogTLSCiphers();
  // The stop makes stopped_ ready, which ends the readiness wait; one set already ends the loop at once.
  std::optional<UnixPlatform::EventLink> stopLink;
  try {
    stopLink.emplace(stopSignal_, stop_);
  } catch (const UnixPlatform::AlreadySignaled&) {
  }
  uint32_t busy = 0;
  while (!UnixPlatform::WaitForSingleEvent(stop_, TimeInterval::Zero())) {
    try {
      SocketSet& set = set_;
      set.Clear();
      AddSocketsForSelect(set);
      // A request thread letting go of its connection ends the wait, so that the connection's next request
      // is read at once.
      waits_.select(set, NextWait(TimeMark::Now()));
      passSoon_ = false;
      PumpSockets(set);
      busy = 0;
    } catch (const SocketBusyError&) {
      // A signal cuts the wait short, the stop request's own among them (its event is set within the
      // pause), and a few signals sent together cut a few waits: no error. Only a wait that keeps failing
      // for a second is worth the line.
      if (busy == kBusyNoted)
        Debug(*logger_, "SocketBusyError encountered, retrying for up to 30 seconds.");
      if (busy > 300) {
        Critical(*logger_, "SocketBusyError persisted for 30 seconds, exiting.");
        throw;
      }
      ++busy;
      waits_.pause(stop_, TimeInterval(100000));
    }
  }
}

TimeInterval HTTPServer::NextWait(TimeMark now) const noexcept {
  // A connection that holds the start of its next request must not wait for its socket, nor a response
  // that tries its first bytes without asking.
  if (!starting_.empty() || pool_.HasUnaskedWrites())
    return TimeInterval::Zero();
  if (passSoon_)
    return kPass;
  // Requests handed over need no deadline here: a request thread letting go signals released_, and the
  // pool's writers have deadlines of their own.
  std::optional<TimeMark> due = pool_.NextDeadline();
  const auto earliest = [&due](TimeMark mark) {
    if (!due || mark < *due)
      due = mark;
  };
  // Closed once the silence is longer than the limit.
  if (!reading_.empty())
    earliest(reading_.front().connection->Deadline().Since() + configuration_.ReadTimeOut + TimeInterval(1));
  if (AcceptPaused(now))
    earliest(acceptResumes_);
  const TimeInterval rest = handedOver_.empty() ? kIdleRest : kRest;
  if (!due)
    return rest;
  if (*due <= now)
    return kPass;
  // The wait counts whole milliseconds: rounded down it would end just before the deadline.
  const int64_t us = (*due - now).Microseconds();
  if (us >= rest.Microseconds())
    return rest;
  return TimeInterval((us + 999) / 1000 * 1000);
}

bool HTTPServer::AcceptPaused(TimeMark now) const noexcept {
  return acceptPaused_ && now < acceptResumes_;
}

void HTTPServer::AddSocketsForSelect(SocketSet& set) {
  const bool accepting =
      TotalConnectionCount() < configuration_.MaxConnections && !AcceptPaused(TimeMark::Now());
  if (TotalConnectionCount() >= configuration_.MaxConnections)
    NoteConnectionCap(TimeMark::Now());
  for (ServerSocket& socket : *sockets_)
    set.Watch(socket.Descriptor(), accepting ? POLLIN : 0);
  // The server's own set holds every connection being read from its start, and the released signal.
  if (&set != &set_) {
    set.AddReadSocket(handBack_.Descriptor());
    for (const Reading& entry : reading_)
      set.AddReadSocket(entry.descriptor);
  }
  pool_.AddSocketsForSelect(set);
}

bool HTTPServer::NoteConnectionCap(TimeMark now) noexcept {
  if (capNoted_ && now - capNotedAt_ < kCapNoteInterval)
    return false;
  capNoted_ = true;
  capNotedAt_ = now;
  Critical(*logger_, "MaxConnections (" + std::to_string(configuration_.MaxConnections) +
                         ") reached: new connections wait until one closes");
  return true;
}

void HTTPServer::AddReading(std::unique_ptr<ReadingHTTPConnection> connection, bool accepted) {
  const int descriptor = connection->Parameters()->socket.Descriptor();
  // Bytes the TLS session decrypted already are no readiness of the socket.
  const bool starting = connection->HasStartingData() || connection->Parameters()->socket.IsSSLPending();
  const IPAddressUnified address = connection->Parameters()->clientAddress;
  CountHost(address);
  try {
    reading_.push_back(Reading{std::move(connection), descriptor});
  } catch (...) {
    UncountHost(address);
    throw;
  }
  reading_.back().held = reading_.back().connection->HeldBytes();
  heldBytes_ += reading_.back().held;
  if (descriptor < 0)
    return;
  const auto fd = static_cast<std::size_t>(descriptor);
  if (fd >= slots_.size())
    slots_.resize(fd + 1);
  slots_[fd].at = std::prev(reading_.end());
  slots_[fd].used = true;
  if (accepted)
    set_.WatchNew(descriptor, POLLIN);
  else
    set_.Watch(descriptor, POLLIN);
  if (starting)
    starting_.push_back(descriptor);
}

HTTPServer::ReadingList::iterator HTTPServer::EraseReading(ReadingList::iterator at) noexcept {
  const int descriptor = at->descriptor;
  heldBytes_ -= at->held;
  UncountHost(at->connection->Parameters()->clientAddress);
  if (descriptor >= 0) {
    ReadingSlot& slot = slots_[static_cast<std::size_t>(descriptor)];
    if (slot.used && slot.at == at)
      slot.used = false;
    // The last holder closes the socket here, which takes it out of the kernel's set. Otherwise another
    // thread may close it later, and its number may be open again by then: the kernel must hear now.
    if (at->connection->Parameters().use_count() == 1) {
      const auto next = reading_.erase(at);
      set_.Closed(descriptor);
      return next;
    }
    if (at->connection->Parameters()->loopOnly)
      set_.Forget(descriptor);
    else
      set_.ForgetNow(descriptor);
  }
  return reading_.erase(at);
}

HTTPServer::AcceptResult HTTPServer::Accept(ServerSocket& socket, TimeMark now, bool first) {
  AcceptFailure failure = AcceptFailure::Critical;
  std::string diagnostic;
  try {
    auto connection = std::make_unique<ReadingHTTPConnection>(socket.Accept(tlsContext_.Get()),
                                                              configuration_, *logger_, now, ConstData());
    // Answers go out in buffer-sized writes, each complete as it is: the last piece of one must not wait
    // for the client to acknowledge the first, which a client waiting for the whole answer delays.
    const int noDelay = 1;
    (void)::setsockopt(connection->Parameters()->socket.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay,
                       sizeof noDelay);
    const Admission admission = Admit(connection->Parameters()->clientAddress);
    if (admission != Admission::Admitted) {
      // One host must not take every slot, nor a few hosts all of them; the connection closes as the
      // record goes.
      Debug(*logger_,
            "Closing HTTP connection on " + AddressText(connection->Parameters()->clientAddress) +
                (admission == Admission::OverAddressCap ? ": MaxConnectionsPerAddress reached"
                                                        : ": the last connections are kept for other hosts"));
      return AcceptResult::Accepted;
    }
    AddReading(std::move(connection), true);
    return AcceptResult::Accepted;
  } catch (const SocketClosedError&) {
    failure = AcceptFailure::Quiet;
    diagnostic = Diagnostic();
  } catch (const SocketBusyError&) {
    failure = AcceptFailure::Quiet;
    diagnostic = Diagnostic();
  } catch (const SocketFileLimit&) {
    failure = AcceptFailure::OutOfDescriptors;
    diagnostic = Diagnostic();
  } catch (const SocketError& e) {
    // The queue is drained: the normal end of a burst, worth a line only when readiness promised more.
    if (!first && (e.ErrorNumber() == EAGAIN || e.ErrorNumber() == EWOULDBLOCK))
      return AcceptResult::NoneWaiting;
    failure = Classify(e.ErrorNumber());
    diagnostic = Diagnostic();
  } catch (...) {
    diagnostic = Diagnostic();
  }
  const std::string line = "PumpSockets accept error: " + diagnostic;
  if (failure == AcceptFailure::Quiet) {
    Debug(*logger_, line);
    return AcceptResult::NoneWaiting;
  }
  Critical(*logger_, line);
  if (failure == AcceptFailure::OutOfDescriptors) {
    // The waiting client stays in the accept queue, so the listening socket would be ready again on every
    // pass: accepting rests a while, with this one line for the pause.
    acceptPaused_ = true;
    acceptResumes_ = now + kAcceptPause;
  }
  return AcceptResult::Failed;
}

void HTTPServer::AcceptWaiting(ServerSocket& socket, TimeMark now) {
  for (uint32_t n = 0; n < kAcceptBurst; ++n) {
    if (AcceptPaused(now) || TotalConnectionCount() >= configuration_.MaxConnections)
      return;
    if (Accept(socket, now, n == 0) != AcceptResult::Accepted)
      return;
  }
}

void HTTPServer::PumpSockets(SocketSet& set) {
  OnPumpingSockets();
  // Drained before the taking back below, which sees every release signalled so far.
  if (set.ReadyForRead(handBack_.Descriptor()))
    handBack_.Drain();
  // A stop event reset for another Run.
  if (set.ReadyForRead(stopped_.Descriptor()))
    stopped_.Drain();
  const TimeMark now = TimeMark::Now();
  for (ServerSocket& socket : *sockets_) {
    if (AcceptPaused(now))
      break;
    if (set.ReadyForRead(socket.Descriptor()))
      AcceptWaiting(socket, now);
  }
  threads_.Reap();
  TakeReturnedConnections();
  PumpWritingConnections(set, now);
  PumpReadingConnections(set, now);
  // The answers just queued go out now, while their requests' state is still at hand, rather than after
  // another wait: one wait a pass, and a kept-alive connection is back in the reading set within it.
  pool_.StartQueued(set, now);
  TakeBackConnections(now);
}

void HTTPServer::PumpWritingConnections(SocketSet& set, TimeMark now) {
  pool_.PumpSockets(set, now);
}

void HTTPServer::PumpReadingConnections(SocketSet& set, TimeMark now) {
  ++pass_;
  if (&set == &set_) {
    std::vector<int> starting;
    starting.swap(starting_);
    for (const int descriptor : starting) {
      const ReadingSlot& slot = slots_[static_cast<std::size_t>(descriptor)];
      if (slot.used && slot.pumped != pass_ &&
          (slot.at->connection->HasStartingData() ||
           slot.at->connection->Parameters()->socket.IsSSLPending())) {
        PumpReadingEntry(slot.at, set, now);
        pool_.StartQueued(set, now);
        TakeBackLast(now);
      }
    }
    // Pumping changes no readiness of this pass, and a descriptor given up here is taken by no other
    // connection before the next wait.
    // Each answer starts right after its request, while what the two touch is still in the caches: after
    // hundreds of further requests of a busy pass it no longer is.
    const std::vector<int>& ready = set.Ready();
    for (std::size_t i = 0; i < ready.size(); ++i) {
      FetchAhead(ready, i);
      const auto fd = static_cast<std::size_t>(ready[i]);
      if (fd < slots_.size() && slots_[fd].used && slots_[fd].pumped != pass_) {
        PumpReadingEntry(slots_[fd].at, set, now);
        // After every read, not once a pass: in one pass every connection could add a read's worth.
        if (heldBytes_ > HeadMemoryBudget())
          KeepHeadsInBudget();
        pool_.StartQueued(set, now);
        // An answer already out gives its connection back now, not after the rest of the pass.
        TakeBackLast(now);
      }
    }
    // What the pumping left for later (connections taken back on the way) is kept for the next pass.
    starting.clear();
    if (starting_.empty() && starting_.capacity() < starting.capacity())
      starting_.swap(starting);
  } else {
    for (auto it = reading_.begin(); it != reading_.end();) {
      const auto next = std::next(it);
      if (it->descriptor < 0 || slots_[static_cast<std::size_t>(it->descriptor)].pumped != pass_)
        PumpReadingEntry(it, set, now);
      it = next;
    }
  }
  KeepHeadsInBudget();
  CloseExpiredConnections(now);
}

void HTTPServer::FetchAhead(const std::vector<int>& ready, std::size_t i) const noexcept {
  const auto entry = [&](std::size_t k) -> const Reading* {
    if (k >= ready.size())
      return nullptr;
    const auto fd = static_cast<std::size_t>(ready[k]);
    return fd < slots_.size() && slots_[fd].used ? &*slots_[fd].at : nullptr;
  };
  // Only live entries are read; a fetch is a hint and reads nothing.
  if (const Reading* r = entry(i + 3))
    __builtin_prefetch(r);
  if (const Reading* r = entry(i + 2))
    PrefetchObject(r->connection.get());
  if (const Reading* r = entry(i + 1))
    PrefetchBytes(r->connection->Parameters().get(), 2 * kCacheLineBytes);
}

void HTTPServer::PumpReadingEntry(ReadingList::iterator at, SocketSet& set, TimeMark now) {
  ReadingHTTPConnection& connection = *at->connection;
  if (at->descriptor >= 0)
    slots_[static_cast<std::size_t>(at->descriptor)].pumped = pass_;
  const std::shared_ptr<HTTPRequestParameters> request = connection.Parameters();
  const TimeMark since = connection.Deadline().Since();
  try {
    const bool readable = set.ReadyForRead(at->descriptor) || request->socket.IsSSLPending();
    if (connection.HasStartingData() || readable)
      PumpReadingConnection(connection, now, readable);
    // A complete request may be on a request thread already, reading its body into the record.
    if (connection.IsComplete()) {
      EraseReading(at);
      return;
    }
    const uint64_t held = connection.HeldBytes();
    heldBytes_ = heldBytes_ - at->held + held;
    at->held = held;
    if (connection.Deadline().Since() != since)
      // The head's clock started now: the latest deadline of all.
      reading_.splice(reading_.end(), reading_, at);
    return;
  } catch (...) {
    LogHeadReadFailure(*logger_, request->clientAddress);
  }
  // Forgotten while the number is still this socket's (the request held here keeps it open): once closed,
  // a request thread may open a file under it.
  EraseReading(at);
  request->socket.Reset();
}

uint64_t HTTPServer::HeadMemoryBudget() noexcept {
  return std::max<uint64_t>(kHeadMemoryBudget, uint64_t{HTTPHeaders::m_headersTotalSizeLimit} * 64);
}

void HTTPServer::KeepHeadsInBudget() noexcept {
  const uint64_t budget = HeadMemoryBudget();
  while (heldBytes_ > budget && !reading_.empty()) {
    auto largest = reading_.begin();
    for (auto it = reading_.begin(); it != reading_.end(); ++it)
      if (it->connection->HeldBytes() > largest->connection->HeldBytes())
        largest = it;
    Debug(*logger_, "Closing HTTP connection on " +
                        AddressText(largest->connection->Parameters()->clientAddress) +
                        ": the request heads of all clients hold too much memory");
    largest->connection->Parameters()->socket.Reset();
    EraseReading(largest);
  }
}

void HTTPServer::CloseExpiredConnections(TimeMark now) {
  const TimeInterval limit = configuration_.ReadTimeOut;
  while (!reading_.empty() && reading_.front().connection->Deadline().Passed(now, limit)) {
    reading_.front().connection->CheckIdle(now);
    EraseReading(reading_.begin());
  }
}

void HTTPServer::PumpReadingConnection(ReadingHTTPConnection& connection, TimeMark now, bool readable) {
  try {
    if (connection.HasStartingData())
      connection.ProcessStartingData();
    // A head completed from the starting bytes keeps the rest of them in the record: a read now would
    // overwrite them.
    if (readable && !connection.IsComplete())
      connection.Read(now);
    if (connection.HeadComplete()) {
      // Whoever takes the request over waits on the socket in its own way.
      set_.Forget(connection.Parameters()->socket.Descriptor());
      ProcessRequest(connection.Parameters());
    }
  } catch (const HTTPRequestError& e) {
    pool_.SendResponse(connection.Parameters(), ErrorHTTPResponse(e.Status()));
  }
}

void HTTPServer::ProcessRequest(const std::shared_ptr<HTTPRequestParameters>& request) {
  OnNewRequest(request);
  if (ProcessExternalRequest(request, abort_, configuration_))
    return;
  const URLInfo& info = request->URLParts();
  if (!info.HasPath() || !info.Path().IsAbsolute()) {
    pool_.SendResponse(request, ErrorHTTPResponse(404));
    return;
  }
  const URLPath path = info.Path();
  LogDispatched(*request, info);
  CountHost(request->clientAddress);
  try {
    handedOver_.push_back(request);
  } catch (...) {
    UncountHost(request->clientAddress);
    throw;
  }
  HTTPPlugIn* plugIn = registry_.Lookup(path);
  if (!AllowRequest(request, plugIn)) {
    request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
    pool_.SendResponse(request, ErrorHTTPResponse(403));
    return;
  }
  if (plugIn != nullptr) {
    // A plug-in may answer on a thread of its own, which closes the socket when done: the kernel's set
    // must not still be told of its number afterwards.
    if (plugIn->AnswersOnTheLoop())
      request->loopOnly = true;
    else
      set_.ForgetNow(request->socket.Descriptor());
    plugIn->ProcessRequest(request, pool_, abort_, configuration_, threads_, &handBack_);
  } else {
    request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
    ProcessFileRequest(request);
  }
}

void HTTPServer::LogDispatched(const HTTPRequestParameters& request, const URLInfo& info) const noexcept {
  LogHTTPConnection(configuration_, request.method, request.url, request.clientAddress);
  try {
    if (logger_->DebugEnabled())
      Debug(*logger_,
            HTTPServerLogLines::LoggedURL(request.url, info) + " - " + AddressText(request.clientAddress));
  } catch (...) {
  }
}

bool HTTPServer::ServeOnRequestThread(const std::shared_ptr<HTTPRequestParameters>& request,
                                      const HTTPPlugIn& plugIn) {
  const URLInfo& info = request->URLParts();
  if (!info.HasPath() || !info.Path().IsAbsolute())
    return false;
  if (!plugIn.ServesNextRequestsOnItsThread() || registry_.Lookup(info.Path()) != &plugIn ||
      !MayServeOnRequestThread(request, plugIn))
    return false;
  LogDispatched(*request, info);
  return true;
}

void HTTPServer::TakeReturnedConnections() {
  for (RequestThreadHandBack::Returned& returned : handBack_.TakeReturned()) {
    const std::shared_ptr<HTTPRequestParameters> request = returned.connection->Parameters();
    try {
      if (returned.error != 0)
        pool_.SendResponse(request, ErrorHTTPResponse(returned.error));
      else if (returned.connection->HeadComplete())
        ProcessRequest(request);
      else
        AddReading(std::move(returned.connection), false);
    } catch (const HTTPRequestError& e) {
      pool_.SendResponse(request, ErrorHTTPResponse(e.Status()));
    } catch (...) {
      Debug(*logger_, "PumpSockets read error with client -- " + AddressText(request->clientAddress) + ": " +
                          Diagnostic());
      request->socket.Reset();
    }
  }
}

void HTTPServer::ProcessFileRequest(const std::shared_ptr<HTTPRequestParameters>& request) {
  if (!configuration_.ServeFiles) {
    pool_.SendResponse(request, ErrorHTTPResponse(501));
    return;
  }
  if (request->method != HTTPMethod::GET) {
    pool_.SendResponse(request, ErrorHTTPResponse(405));
    return;
  }
  request->loopOnly = true;
  pool_.SendFile(request, request->URLParts().Path(), GetUTF8Encoding(), false);
}

void HTTPServer::TakeBackConnections(TimeMark now) {
  for (auto it = handedOver_.begin(); it != handedOver_.end();) {
    if (it->use_count() != 1)
      ++it;
    else
      it = TakeBack(it, now);
  }
}

void HTTPServer::TakeBackLast(TimeMark now) {
  if (!handedOver_.empty() && handedOver_.back().use_count() == 1)
    TakeBack(std::prev(handedOver_.end()), now);
}

HTTPServer::HandedOverList::iterator HTTPServer::TakeBack(HandedOverList::iterator it, TimeMark now) {
  // The last other holder let go with a release decrement; this orders its last use of the record
  // before what the loop does with it now. ThreadSanitizer does not model fences (and GCC refuses one
  // under it): there a copy's acquire-release count change on the same counter orders the same.
#if defined(__SANITIZE_THREAD__)
  (void)std::shared_ptr<HTTPRequestParameters>(*it);
#else
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  HTTPRequestParameters& request = **it;
  if (request.unreadBody == HTTPRequestParameters::kCloseAfterAnswer)
    request.socket.Reset();
  if (request.socket.IsOpen()) {
    try {
      auto next = std::make_unique<ReadingHTTPConnection>(std::move(request.socket), configuration_, *logger_,
                                                          now, request.unread.Remaining());
      next->SkipBody(request.unreadBody);
      AddReading(std::move(next), false);
    } catch (...) {
      Debug(*logger_, "PumpSockets read error with client -- " + AddressText(request.clientAddress) + ": " +
                          Diagnostic());
    }
  }
  UncountHost(request.clientAddress);
  return handedOver_.erase(it);
}

HTTPServer::Admission HTTPServer::Admit(const IPAddressUnified& address) const noexcept {
  if (address == IPAddressUnified::LocalLoopbackPreferredFamily(0) ||
      address == IPAddressUnified::LocalLoopbackPreferredFamily(1))
    return Admission::Admitted;
  const uint64_t slots = configuration_.MaxConnections;
  const bool kept = TotalConnectionCount() >= slots - slots * kKeptSlotsPercent / 100;
  const uint32_t cap = configuration_.MaxConnectionsPerAddress;
  if (cap == 0 && !kept)
    return Admission::Admitted;
  // Asked only for a connection accepted from elsewhere.
  uint32_t enough = cap == 0 ? kFewConnections : cap;
  if (kept)
    enough = std::min(enough, kFewConnections);
  const uint32_t held = HeldByHost(address, enough);
  if (cap != 0 && held >= cap)
    return Admission::OverAddressCap;
  if (kept && held >= kFewConnections)
    return Admission::SlotsKept;
  return Admission::Admitted;
}

uint32_t HTTPServer::HeldByHost(const IPAddressUnified& address, uint32_t enough) const noexcept {
  const auto found = hosts_.find(ClientHostOf(address));
  return found == hosts_.end() ? 0 : std::min(found->second, enough);
}

void HTTPServer::CountHost(const IPAddressUnified& address) {
  ++hosts_[ClientHostOf(address)];
}

void HTTPServer::UncountHost(const IPAddressUnified& address) noexcept {
  const auto found = hosts_.find(ClientHostOf(address));
  // A host holding nothing keeps no node: the table is as large as the hosts connected now.
  if (found != hosts_.end() && --found->second == 0)
    hosts_.erase(found);
}

unsigned long HTTPServer::TotalConnectionCount() const noexcept {
  return static_cast<unsigned long>(handedOver_.size() + reading_.size());
}

void HTTPServer::CloseWritingConnections() {
  pool_.CloseAll();
}

void HTTPServer::LogTLSCiphers() {
  if (tlsContext_.Get() == nullptr)
    return;
  try {
    std::string names;
    for (const UStringRef<UTF8>& name : GetAllTLSCiphers(tlsContext_.Get())) {
      if (!names.empty())
        names += ' ';
      names += Text(name);
    }
    const std::string port = std::to_string(configuration_.PortNumber);
    if (configuration_.BindAddressList.IsEmpty())
      Debug(*logger_, "HTTPS server on port " + port + " uses the following TLS ciphers: " + names);
    else
      Debug(*logger_, "HTTPS server bound to " + Text(configuration_.BindAddressList.Ref()) + " on port " +
                          port + " uses the following TLS ciphers: " + names);
  } catch (...) {
  }
}
