#pragma once

// The relay's own HTTP server: the base server loop with the relay's answers to its four hooks. Every request
// is checked for a change of the deployment's action-site epoch (the clean-up runs once, between passes); a
// request that asks for a kept-open connection is taken over before dispatch; and in authenticating mode, or
// for an endpoint that accepts HTTPS only, a request is admitted only over TLS and, unless it comes from this
// host or the endpoint waives it, only with a client certificate whose chain passes through the deployment
// masthead's owner or the relay's client CA and that proves a server-signing certificate of that owner or a
// registered descendant of this relay. A connection's certificate is verified once and the answer kept on
// the connection. Everything here runs on the server thread.
//
// What the server asks of the relay's services it is given at construction: the registration list (who is a
// descendant), the table of kept-open connections and the refresh of the deployment masthead that precedes
// each epoch check.
//
// A kept-open connection leaves the server loop when the table takes it: its 200 goes out through the table
// before any message can, the loop reads nothing more from it, and only the table closes it.

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/Bytes.h"
#include "crypto/ClientAuthenticationCredentials.h"
#include "crypto/X509Stack.h"
#include "httpserver/HTTPServer.h"
#include "platform/Event.h"
#include "relay/QRNRelayEpoch.h"

class ClientRegistrationList;
class PersistentConnectionTable;

class ServiceDownloadManager;

class RelayHTTPServer : public HTTPServer {
public:
  // The sockets are bound already and outlive the server, as do the registrations and the table of kept-open
  // connections. refreshMasthead brings the deployment masthead up to date before each epoch check
  // (QRNRelayEpoch::IsChanged). openParent: this relay keeps a kept-open connection to its own parent
  // (setting "OpenParent"), whose certificate checks need the client certificates of TLS peers too. When
  // client certificates are required, the deployment masthead is loaded and verified here (its failure
  // passes) and its signers' root, registrar and owner certificates become the trust anchors of client
  // certificates. clientCA (borrowed, may be null) is the issuer of this relay's own client certificate: with
  // the signers' owners, the certificates a valid client's chain passes through.
  RelayHTTPServer(const HTTPServerConfiguration& configuration, const HTTPPlugInRegistry& registry,
                  EventMaster& stop, boost::ptr_vector<ServerSocket>& sockets,
                  const ClientRegistrationList& registrations, PersistentConnectionTable& persistent,
                  DeploymentMastheadRefresh refreshMasthead, bool authenticating, bool openParent,
                  X509* clientCA = nullptr);
  ~RelayHTTPServer() override;

  // The manager whose actions a new epoch deletes; the server waits for the deletion (or the stop event)
  // before it records the new epoch. Null: nothing to delete.
  void SetDownloadManager(ServiceDownloadManager* downloads) noexcept { downloads_ = downloads; }

  // Whether TLS clients must be asked for a certificate: authenticating, keeping a connection to the parent,
  // or holding connections of clients and child relays.
  bool RequireClientCertificate() const;

  void OnNewRequest(const std::shared_ptr<HTTPRequestParameters>& request) override;
  void OnPumpingSockets() override;
  bool AllowRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPPlugIn* plugIn) override;
  // Only requests the hooks pass untouched without looking at state of their own: no kept-open connection
  // (nor a claim of one), no mailbox database, no admission that authenticates. The epoch check of
  // OnNewRequest runs with the next request the loop dispatches, within a second for a served connection.
  bool MayServeOnRequestThread(const std::shared_ptr<HTTPRequestParameters>& request,
                               const HTTPPlugIn& plugIn) override;
  bool ProcessExternalRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                              const std::atomic<bool>& abort,
                              const HTTPServerConfiguration& configuration) override;

  // The checks of an authenticating request; plugIn is null for a file.
  bool AllowAuthenticatingRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPPlugIn* plugIn);
  // The connection's peer certificate against the trust anchors and the revocations (a ConnectedSocket
  // verdict): invalid unless its
  // chain passes through a masthead signer's owner or the client CA; server signing when it passes through
  // an owner and its common name says so; valid otherwise.
  uint32_t CertificateStanding(const ConnectedSocket& connection) const;

  // Empty unless client certificates are required.
  X509_STORE* TrustedStore() const noexcept { return trustedStore_.Get(); }
  STACK_OF(X509) * TrustedStack() const noexcept { return trustedStack_.Get(); }

private:
  void DeleteAllActionsAndMailboxes();

  const ClientRegistrationList& registrations_;
  PersistentConnectionTable& persistent_;
  DeploymentMastheadRefresh refreshMasthead_;
  bool epochChanged_ = false;
  bool epochCheckedThisPass_ = false;
  AutoX509_STORE trustedStore_;
  AutoX509Stack trustedStack_;
  AutoX509Stack owners_;
  AutoX509Stack clientCAs_;
  bool authenticating_;
  bool openParent_;
  const EventMaster& stopEvent_;
  ServiceDownloadManager* downloads_ = nullptr;
  // Set by the manager's pass once everything is deleted. A member, not a local: a stop that ends the wait
  // first must not leave the manager an event that is gone.
  UnixPlatform::Event actionsDeleted_;
};

// The computer ID a client certificate carries: the first subject entry of type "name" whose value starts
// with "ComputerID:", the rest read as an unsigned 64-bit decimal numeral. NotANumeral when there is no such
// entry or the rest is no numeral, NumeralTooLarge beyond 64 bits.
uint64_t ComputerIDOfCertificate(X509* certificate);

// The chain, leaf first, with which the certificate verifies against the trusted store (with the store's
// own callback and issuer check), the helpers and the chain the peer presented serving as untrusted
// certificates. Empty for a certificate that does not verify, that the process-wide revocations revoke, or a
// null one.
AutoX509Stack VerifiedClientChain(X509* certificate, STACK_OF(X509) * presented, X509_STORE* trusted,
                                  STACK_OF(X509) * helpers);
// Whether the chain holds one of the certificates (compared whole).
bool ChainPassesThrough(STACK_OF(X509) * chain, STACK_OF(X509) * certificates);

// Sets up a store for client-certificate checks: an expired or not-yet-valid certificate passes, and an
// issuer whose subject is an equivalent name counts (set on the store, before any context is made from it).
void PrepareClientCertificateStore(X509_STORE* store);
