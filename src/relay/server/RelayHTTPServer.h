#pragma once

// The relay's own HTTP server: the base server loop with the relay's answers to its four hooks. Every request
// is checked for a change of the deployment's action-site epoch (the clean-up runs once, between passes); a
// request that asks for a kept-open connection is taken over before dispatch; and in authenticating mode, or
// for an endpoint that accepts HTTPS only, a request is admitted only over TLS and, unless it comes from this
// host or the endpoint waives it, only with a client certificate that chains to the deployment masthead's
// signers and proves a server-signing certificate or a registered descendant of this relay. A connection's
// certificate is verified once and the answer kept on the connection. Everything here runs on the server
// thread.
//
// What the server asks of services above the HTTP server (the registration list, the download manager and
// the mailbox state) comes through hooks the start-up installs (relay/server/RelayServerHooks.h).

#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/Bytes.h"
#include "crypto/ClientAuthenticationCredentials.h"
#include "crypto/X509Stack.h"
#include "httpserver/HTTPServer.h"

class RelayHTTPServer : public HTTPServer {
public:
  // The certificate state kept on a connection.
  static constexpr uint32_t kCertificateUnchecked = 0;
  static constexpr uint32_t kCertificateValid = 1;
  static constexpr uint32_t kCertificateInvalid = 2;

  // The sockets are bound already and outlive the server. openParent: this relay keeps a kept-open
  // connection to its own parent (setting "OpenParent"), whose certificate checks need the client
  // certificates of TLS peers too. When client certificates are required, the deployment masthead is loaded
  // and verified here (its failure passes) and its signers' root, registrar and owner certificates become the
  // trust anchors of client certificates.
  RelayHTTPServer(const HTTPServerConfiguration& configuration, const HTTPPlugInRegistry& registry,
                  EventMaster& stop, boost::ptr_vector<ServerSocket>& sockets, bool authenticating,
                  bool openParent);
  ~RelayHTTPServer() override;

  // Whether TLS clients must be asked for a certificate.
  bool RequireClientCertificate() const noexcept { return authenticating_ || openParent_; }

  void OnNewRequest(const std::shared_ptr<HTTPRequestParameters>& request) override;
  void OnPumpingSockets() override;
  bool AllowRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPPlugIn* plugIn) override;
  bool ProcessExternalRequest(const std::shared_ptr<HTTPRequestParameters>& request,
                              const std::atomic<bool>& abort,
                              const HTTPServerConfiguration& configuration) override;

  // The checks of an authenticating request; plugIn is null for a file.
  bool AllowAuthenticatingRequest(const std::shared_ptr<HTTPRequestParameters>& request, HTTPPlugIn* plugIn);
  // The connection's peer certificate against the trust anchors and the revocations.
  bool IsValidCertificate(const ConnectedSocket& connection) const;

  // Empty unless client certificates are required.
  X509_STORE* TrustedStore() const noexcept { return trustedStore_.Get(); }
  STACK_OF(X509) * TrustedStack() const noexcept { return trustedStack_.Get(); }

private:
  void DeleteAllActionsAndMailboxes();

  EventMaster& stop_;
  bool epochChanged_ = false;
  bool epochCheckedThisPass_ = false;
  AutoX509_STORE trustedStore_;
  AutoX509Stack trustedStack_;
  bool authenticating_;
  bool openParent_;
};

// The computer ID a client certificate carries: the first subject entry of type "name" whose value starts
// with "ComputerID:", the rest read as an unsigned 64-bit decimal numeral. NotANumeral when there is no such
// entry or the rest is no numeral, NumeralTooLarge beyond 64 bits.
uint64_t ComputerIDOfCertificate(X509* certificate);

// Whether the certificate verifies against the trusted store (with the store's own callback and issuer
// check), the trusted stack and the chain the peer presented serving as untrusted helpers; a certificate the
// process-wide revocations revoke is not valid. Null certificate: not valid.
bool IsValidClientCertificate(X509* certificate, STACK_OF(X509) * presented, X509_STORE* trusted,
                              STACK_OF(X509) * trustedStack);

// Sets up a store for client-certificate checks: an expired or not-yet-valid certificate passes, and an
// issuer whose subject is an equivalent name counts (set on the store, before any context is made from it).
void PrepareClientCertificateStore(X509_STORE* store);
