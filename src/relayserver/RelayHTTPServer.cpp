#include "relayserver/RelayHTTPServer.h"

#include <openssl/x509_vfy.h>

#include <optional>
#include <string>

#include "core/Numerals.h"
#include "crypto/CertificateStore.h"
#include "crypto/EquivalentSubjects.h"
#include "crypto/X509RevocationStore.h"
#include "downloads/ServiceDownloadManager.h"
#include "mailbox/RelayMailboxDatabaseSchema.h"
#include "net/HTTPResponse.h"
#include "notify/PersistentConnectionTable.h"
#include "registration/ClientRegistration.h"
#include "relay/DeploymentMastheadLocation.h"
#include "relay/QRNRelayEpoch.h"
#include "trust/CertificateFields.h"
#include "trust/ComputersRevoked.h"
#include "trust/MastheadItem.h"
#include "trust/MastheadTypes.h"

void PrepareClientCertificateStore(X509_STORE* store) {
  X509_STORE_set_verify_cb(store, &IgnoreTimeErrorsWhenVerifying);
  // The library copies the store's issuer check into each context it sets up: it must be there first.
  X509_STORE_set_check_issued(store, &QRN_check_issued);
}

uint64_t ComputerIDOfCertificate(X509* certificate) {
  return ReadAsciiDecimalNumeral64(FirstNameWithHead(certificate, ConstData("ComputerID:")));
}

namespace {

// The whole answer to a taken-over connection: 200 with the seconds between heartbeats.
std::string KeptConnectionAnswer(uint32_t heartbeatSeconds) {
  // No "Connection: close" and no body: the peer goes on reading the same connection for what the relay
  // pushes.
  return "HTTP/1.1 200 OK\r\nx-kelvar-persistent-hb-frequency: " + std::to_string(heartbeatSeconds) +
         "\r\nContent-Length: 0\r\n\r\n";
}

} // namespace

AutoX509Stack VerifiedClientChain(X509* certificate, STACK_OF(X509) * presented, X509_STORE* trusted,
                                  STACK_OF(X509) * helpers) {
  if (certificate == nullptr || trusted == nullptr)
    return AutoX509Stack();
  const X509RevocationStore& revocations = X509RevocationStore::The();
  if (revocations.WrittenSizeBound() != 0 && !revocations.IsEmpty() &&
      IsComputerIndirectlyRevoked(certificate, trusted))
    return AutoX509Stack();
  AutoX509Stack untrusted = Merge(helpers, presented);
  AutoX509_STORE_CTX context(trusted, certificate, untrusted.Get());
  if (X509_verify_cert(context.Get()) <= 0)
    return AutoX509Stack();
  return AutoX509Stack(X509_STORE_CTX_get1_chain(context.Get()));
}

bool ChainPassesThrough(STACK_OF(X509) * chain, STACK_OF(X509) * certificates) {
  for (int i = 0, n = X509StackCount(chain); i < n; ++i)
    for (int j = 0, m = X509StackCount(certificates); j < m; ++j)
      if (X509_cmp(X509StackAt(chain, i), X509StackAt(certificates, j)) == 0)
        return true;
  return false;
}

RelayHTTPServer::RelayHTTPServer(const HTTPServerConfiguration& configuration,
                                 const HTTPPlugInRegistry& registry, EventMaster& stop,
                                 boost::ptr_vector<ServerSocket>& sockets,
                                 const ClientRegistrationList& registrations,
                                 PersistentConnectionTable& persistent,
                                 DeploymentMastheadRefresh refreshMasthead, bool authenticating,
                                 bool openParent, X509* clientCA)
    : HTTPServer(configuration, registry, stop, &sockets), registrations_(registrations),
      persistent_(persistent), refreshMasthead_(std::move(refreshMasthead)), authenticating_(authenticating),
      openParent_(openParent), stopEvent_(stop) {
  if (!RequireClientCertificate())
    return;
  AutoX509_STORE store = NewX509_STORE();
  AutoX509Stack stack = CreateX509Stack();
  AutoX509Stack owners = CreateX509Stack();
  AutoX509Stack clientCAs = CreateX509Stack();
  if (clientCA != nullptr)
    PushX509(clientCAs, clientCA);
  MastheadItem masthead;
  masthead.Load(GetDeploymentMastheadLocation(),
                MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite);
  const SignatureSet& signatures = masthead.Signatures();
  for (uint32_t i = 0; i < signatures.AuthorizedSignerCount(); ++i) {
    STACK_OF(X509)* chain = signatures.AuthorizedSigner(i);
    X509* const certificates[] = {RootCertificate(chain), RegistrarCertificate(chain),
                                  OwnerCertificate(chain)};
    for (X509* certificate : certificates)
      if (certificate != nullptr)
        AddToX509_STOREIfNecessary(store.Get(), certificate);
    for (X509* certificate : certificates)
      if (certificate != nullptr)
        PushX509(stack, certificate);
    if (certificates[2] != nullptr)
      PushX509(owners, certificates[2]);
  }
  PrepareClientCertificateStore(store.Get());
  trustedStore_ = store;
  trustedStack_ = stack;
  owners_ = owners;
  clientCAs_ = clientCAs;
}

RelayHTTPServer::~RelayHTTPServer() = default;

bool RelayHTTPServer::RequireClientCertificate() const {
  return authenticating_ || openParent_ || persistent_.IsEnabled();
}

void RelayHTTPServer::OnNewRequest(const std::shared_ptr<HTTPRequestParameters>&) {
  // Once per pass: the check reads the settings store, which looks at every configuration file, and what it
  // finds is acted on only at the next pass anyway.
  if (epochChanged_ || epochCheckedThisPass_)
    return;
  epochCheckedThisPass_ = true;
  // A failure of the check passes and drops the request.
  epochChanged_ = QRNRelayEpoch::IsChanged(refreshMasthead_);
  // The clean-up must not wait for the next client.
  if (epochChanged_)
    PassSoon();
}

void RelayHTTPServer::OnPumpingSockets() {
  epochCheckedThisPass_ = false;
  if (!epochChanged_)
    return;
  // Responses made for the old epoch must not reach anyone.
  CloseWritingConnections();
  DeleteAllActionsAndMailboxes();
  epochChanged_ = false;
}

void RelayHTTPServer::DeleteAllActionsAndMailboxes() {
  QRNRelayEpoch::LogCleanUp();
  // A half that failed, or a deletion the stop event cut short, leaves the old epoch recorded: the change is
  // seen, and cleaned up, again.
  bool actions = true;
  if (downloads_ != nullptr) {
    actionsDeleted_.ResetEvent();
    downloads_->QueueDeleteAllActions(actionsDeleted_);
    UnixPlatform::WaitForTwoEvents(actionsDeleted_, stopEvent_, TimeInterval::NoLimit());
    actions = UnixPlatform::WaitForSingleEvent(actionsDeleted_, TimeInterval::Zero());
  }
  actions = RunEpochCleanUp(EpochCleanUpHalf::Actions) && actions;
  const bool mailboxes = RunEpochCleanUp(EpochCleanUpHalf::Mailboxes);
  if (actions && mailboxes)
    QRNRelayEpoch::Update();
}

bool RelayHTTPServer::ProcessExternalRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                             const std::atomic<bool>&, const HTTPServerConfiguration&) {
  // Refusals go through the writing pool, which never blocks the loop on a slow client; the connection
  // ends after them (nothing takes it back).
  const auto refuse = [this, &request](const HTTPResponse& response) {
    request->unreadBody = HTTPRequestParameters::UnreadBody(request->headers);
    Pool().SendResponse(request, response);
  };
  // With kept-open connections switched off such a request is served by its path like any other.
  if (!persistent_.IsPersistentConnection(request)) {
    if (!request->headers.Contains(U8("x-qrn-dmz-persistent-header"))) {
      // The mailbox database lies in the served tree, beside the files children fetch; in every mode it
      // stays unserved, as if it were not there.
      const URLInfo& info = request->URLParts();
      if (!info.HasPath() || !IsMailboxDatabaseURLPath(info.Path()))
        return false;
      refuse(ErrorHTTPResponse(404));
      return true;
    }
    refuse(ErrorHTTPResponse(403));
    return true;
  }
  // Whatever the authenticating mode: a kept connection carries commands to the computer it claims to be.
  if (!AllowAuthenticatingRequest(request, nullptr)) {
    refuse(ErrorHTTPResponse(403));
    return true;
  }
  // A computer's valid certificate binds the take-over to that computer. The peers admitted otherwise (this
  // host, a server-signing certificate) name none.
  std::optional<uint64_t> named;
  if (request->socket.CertificateState() == ConnectedSocket::kCertificateValid &&
      !request->clientAddress.isLoopbackAddress()) {
    const AutoX509 certificate = request->socket.GetClientCertificate();
    named = ComputerIDOfCertificate(certificate.Get());
  }
  // The 200 is written by the table before the entry can be seen, so that no message overtakes it; it
  // waits at most the table's write limit, and a fresh connection has room for it at once.
  const std::string answer = KeptConnectionAnswer(persistent_.GetHeartbeatFrequency());
  if (persistent_.AddConnectedSockets(request, named,
                                      ConstData(answer.data(), static_cast<uint32_t>(answer.size()))))
    return true;
  // The table closes a connection whose answer it could not write.
  if (request->socket.IsOpen())
    refuse(HTTPResponse(500, U8("")));
  return true;
}

bool RelayHTTPServer::AllowRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                   HTTPPlugIn* plugIn) {
  if (!authenticating_ && (plugIn == nullptr || !plugIn->AcceptOnlyHttpsConnections()))
    return true;
  return AllowAuthenticatingRequest(request, plugIn);
}

bool RelayHTTPServer::MayServeOnRequestThread(const std::shared_ptr<HTTPRequestParameters>& request,
                                              const HTTPPlugIn& plugIn) {
  if (authenticating_ || plugIn.AcceptOnlyHttpsConnections())
    return false;
  if (request->headers.Contains(U8("x-qrn-persistent-header")) ||
      request->headers.Contains(U8("x-qrn-dmz-persistent-header")))
    return false;
  const URLInfo& info = request->URLParts();
  return info.HasPath() && !IsMailboxDatabaseURLPath(info.Path());
}

bool RelayHTTPServer::AllowAuthenticatingRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                                                 HTTPPlugIn* plugIn) {
  ConnectedSocket& connection = request->socket;
  if (!connection.IsSSL())
    return false;
  if (connection.CertificateState() == ConnectedSocket::kCertificateUnchecked)
    connection.SetCertificateState(CertificateStanding(connection));
  // The socket's own peer, never a forwarded address: any client could claim to be this host.
  if (request->clientAddress.isLoopbackAddress())
    return true;
  if (plugIn != nullptr && !plugIn->RequireValidClientCertificate())
    return true;
  if (connection.CertificateState() == ConnectedSocket::kCertificateServerSigning)
    return true;
  if (connection.CertificateState() != ConnectedSocket::kCertificateValid)
    return false;
  if (plugIn != nullptr && !plugIn->RequireDescendant())
    return true;
  const AutoX509 certificate = connection.GetClientCertificate();
  return registrations_.IsDescendant(ComputerIDOfCertificate(certificate.Get()));
}

uint32_t RelayHTTPServer::CertificateStanding(const ConnectedSocket& connection) const {
  const AutoX509 certificate = connection.GetClientCertificate();
  // The client CA helps to build the chain even when the peer leaves it out.
  AutoX509Stack helpers = Merge(trustedStack_.Get(), clientCAs_.Get());
  const AutoX509Stack chain = VerifiedClientChain(certificate.Get(), connection.GetClientCertificateChain(),
                                                  trustedStore_.Get(), helpers.Get());
  // The root and the registrar are shared with every other deployment under them: only this deployment's
  // owner, or the CA that issued this relay's own client certificate, vouches for a client.
  const bool throughOwner = ChainPassesThrough(chain.Get(), owners_.Get());
  if (throughOwner && IsServerSigningCertificate(certificate.Get()))
    return ConnectedSocket::kCertificateServerSigning;
  if (throughOwner || ChainPassesThrough(chain.Get(), clientCAs_.Get()))
    return ConnectedSocket::kCertificateValid;
  return ConnectedSocket::kCertificateInvalid;
}
