#include "httpserver/HTTPServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "crypto/EncryptionCredentials.h"
#include "crypto/OpenSSLError.h"
#include "httpserver/AccessLog.h"
#include "httpserver/CGIUtility.h"
#include "httpserver/HTTPResponse.h"
#include "net/IPAddress.h"
#include "net/TLSCipherList.h"
#include "net/URLInfo.h"
#include "platform/FileLocation.h"
#include "text/Exceptions.h"
#include "text/ProcessEncodings.h"

namespace {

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

UStringRef<UTF8> View(const std::string& line) {
  return EncodingCast<UStringRef<UTF8>>(line);
}

// Logging never throws into the loop.
void Critical(HTTPServerLogger& logger, const std::string& line) noexcept {
  try {
    logger.Critical(View(line));
  } catch (...) {
  }
}

void Debug(HTTPServerLogger& logger, const std::string& line) noexcept {
  try {
    logger.Debug(View(line));
  } catch (...) {
  }
}

void AuditSSL(HTTPServerLogger& logger, const std::string& line) noexcept {
  try {
    logger.AuditSSL(View(line));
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

HTTPServer::HTTPServer(const HTTPServerConfiguration& configuration, const HTTPPlugInRegistry& registry,
                       EventMaster& stop, boost::ptr_vector<ServerSocket>* sockets)
    : configuration_(configuration), logger_(HTTPServerLogger::s_logger), registry_(registry), stop_(stop),
      pool_(configuration), sockets_(sockets), waits_(RealWaits()) {
  if (sockets_ == nullptr) {
    TryBindWithRetry(configuration_, stop_, &ownSockets_);
    sockets_ = &ownSockets_;
  }
  if (sockets_->empty())
    throw HTTPServerInitalizationError();
  CreateContext();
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
    } else if (configuration_.AllowSSLMixedMode) {
      const EncryptionCredentials generated = GenericEncryptionCredentials(ConstData("Kelvar Server"));
      tlsContext_ = CreateSSLContext(generated, list, configuration_.RequireTLS12);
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
  uint32_t busy = 0;
  while (!UnixPlatform::WaitForSingleEvent(stop_, TimeInterval::Zero())) {
    try {
      SocketSet& set = set_;
      set.Clear();
      AddSocketsForSelect(set);
      if (set.IsEmpty()) {
        // Accepting is paused and nothing is read or written: the only way back below MaxConnections is a
        // released request, which the pumping still takes back (and a finished thread it reaps).
        if (UnixPlatform::WaitForSingleEvent(stop_, kPass))
          break;
      } else {
        // A connection that holds the start of its next request must not wait for its socket.
        bool pending = false;
        for (const auto& connection : reading_)
          pending = pending || connection->HasStartingData();
        waits_.select(set, pending ? TimeInterval::Zero() : kPass);
      }
      PumpSockets(set);
      busy = 0;
    } catch (const SocketBusyError&) {
      if (busy == 0)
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

bool HTTPServer::AcceptPaused(TimeMark now) const noexcept {
  return acceptPaused_ && now < acceptResumes_;
}

void HTTPServer::AddSocketsForSelect(SocketSet& set) {
  if (TotalConnectionCount() < configuration_.MaxConnections && !AcceptPaused(TimeMark::Now()))
    for (ServerSocket& socket : *sockets_)
      set.AddReadSocket(socket.Descriptor());
  for (const auto& connection : reading_)
    set.AddReadSocket(connection->Parameters()->socket.Descriptor());
  pool_.AddSocketsForSelect(set);
}

void HTTPServer::Accept(ServerSocket& socket, TimeMark now) {
  AcceptFailure failure = AcceptFailure::Critical;
  std::string diagnostic;
  try {
    reading_.push_back(std::make_unique<ReadingHTTPConnection>(socket.Accept(tlsContext_.Get()),
                                                               configuration_, *logger_, now, ConstData()));
    return;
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
    failure = Classify(e.ErrorNumber());
    diagnostic = Diagnostic();
  } catch (...) {
    diagnostic = Diagnostic();
  }
  const std::string line = "PumpSockets accept error: " + diagnostic;
  if (failure == AcceptFailure::Quiet) {
    Debug(*logger_, line);
    return;
  }
  Critical(*logger_, line);
  if (failure == AcceptFailure::OutOfDescriptors) {
    // The waiting client stays in the accept queue, so the listening socket would be ready again on every
    // pass: accepting rests a while, with this one line for the pause.
    acceptPaused_ = true;
    acceptResumes_ = now + kAcceptPause;
  }
}

void HTTPServer::PumpSockets(SocketSet& set) {
  OnPumpingSockets();
  const TimeMark now = TimeMark::Now();
  for (ServerSocket& socket : *sockets_) {
    if (AcceptPaused(now))
      break;
    if (set.ReadyForRead(socket.Descriptor()))
      Accept(socket, now);
  }
  threads_.ReapFinishedThreads();
  PumpWritingConnections(set, now);
  PumpReadingConnections(set, now);
  TakeBackConnections(now);
}

void HTTPServer::PumpWritingConnections(SocketSet& set, TimeMark now) {
  pool_.PumpSockets(set, now);
}

void HTTPServer::PumpReadingConnections(SocketSet& set, TimeMark now) {
  for (auto it = reading_.begin(); it != reading_.end();) {
    ReadingHTTPConnection& connection = **it;
    const std::shared_ptr<HTTPRequestParameters> request = connection.Parameters();
    try {
      const bool readable = set.ReadyForRead(request->socket.Descriptor());
      if (connection.HasStartingData() || readable)
        PumpReadingConnection(connection, now, readable);
      connection.CheckIdle(now);
      if (connection.IsComplete())
        it = reading_.erase(it);
      else
        ++it;
      continue;
    } catch (const SocketClosedError&) {
      Debug(*logger_, "Connection closed by remote host -- " + AddressText(request->clientAddress));
    } catch (const SSL_read_Failed&) {
      Debug(*logger_,
            "OpenSSL read connection failed -- " + AddressText(request->clientAddress) + ": " + Diagnostic());
    } catch (const OpenSSLError&) {
      const std::string address = AddressText(request->clientAddress);
      const std::string diagnostic = Diagnostic();
      AuditSSL(*logger_, "OpenSSL connection failed " + address + ": " + diagnostic);
      Debug(*logger_, "OpenSSL connection failed -- " + address + ": " + diagnostic);
    } catch (...) {
      Debug(*logger_, "PumpSockets read error with client -- " + AddressText(request->clientAddress) + ": " +
                          Diagnostic());
    }
    request->socket.Reset();
    it = reading_.erase(it);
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
    if (connection.HeadComplete())
      ProcessRequest(connection.Parameters());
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
  LogHTTPConnection(configuration_, request->method, request->url, request->clientAddress);
  try {
    if (logger_->DebugEnabled())
      Debug(*logger_, Text(CGIUtility::SanitizeURL(request->url, info).UTextWithFragment()) + " - " +
                          AddressText(request->clientAddress));
  } catch (...) {
  }
  handedOver_.push_back(request);
  HTTPPlugIn* plugIn = registry_.Lookup(path);
  if (!AllowRequest(request, plugIn)) {
    pool_.SendResponse(request, ErrorHTTPResponse(403));
    return;
  }
  if (plugIn != nullptr)
    plugIn->ProcessRequest(request, pool_, abort_, configuration_, threads_);
  else
    ProcessFileRequest(request);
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
  pool_.SendFile(request, request->URLParts().Path(), GetUTF8Encoding(), false);
}

void HTTPServer::TakeBackConnections(TimeMark now) {
  for (auto it = handedOver_.begin(); it != handedOver_.end();) {
    if (it->use_count() != 1) {
      ++it;
      continue;
    }
    // The last other holder let go with a release decrement; this orders its last use of the record
    // before what the loop does with it now. ThreadSanitizer does not model fences (and GCC refuses one
    // under it): there a copy's acquire-release count change on the same counter orders the same.
#if defined(__SANITIZE_THREAD__)
    (void)std::shared_ptr<HTTPRequestParameters>(*it);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    HTTPRequestParameters& request = **it;
    if (request.socket.IsOpen()) {
      try {
        reading_.push_back(std::make_unique<ReadingHTTPConnection>(
            std::move(request.socket), configuration_, *logger_, now, request.unread.Remaining()));
      } catch (...) {
        Debug(*logger_, "PumpSockets read error with client -- " + AddressText(request.clientAddress) + ": " +
                            Diagnostic());
      }
    }
    it = handedOver_.erase(it);
  }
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
