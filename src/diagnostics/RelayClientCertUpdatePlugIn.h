#pragma once

// "update-client-certificate": a client asks for a new client certificate, naming itself in "computer-id";
// the relay passes the request up to its parent as a GET and gives the client the parent's answer. The
// parent sees only this relay's own connection, so on an authenticating relay the check that the caller
// asks for its own certificate is made here: the ComputerID of its verified certificate must be the one
// asked for.

#include <atomic>
#include <cstdint>
#include <optional>

#include "httpserver/HTTPPlugIn.h"
#include "net/HTTPMethod.h"
#include "net/HTTPResponse.h"
#include "net/URL.h"
#include "registration/ClientRegisterPlugIn.h"

class RelayHTTPRequester;

inline constexpr const char* cCOMPUTER_ID_STRING = "computer-id";

class ClientCertUpdatePlugIn : public HTTPPlugIn {
public:
  // certified: the ComputerID of a connection's verified certificate (asked only when authenticating).
  ClientCertUpdatePlugIn(bool authenticating, CertifiedComputerQuery certified);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  bool RequireValidClientCertificate() const override { return false; }

  // The refusal of a request, or nothing when HandleRequest answers it; certified is the ComputerID of the
  // connection's verified certificate, nothing without one. MoreThanOneURLValue for a repeated
  // "computer-id".
  std::optional<HTTPResponse> Check(const URL& url, HTTPMethod method,
                                    std::optional<uint64_t> certified) const;
  virtual HTTPResponse HandleRequest(const UStringRef<UTF8>& computerID) = 0;

protected:
  uint32_t OwnPort() const noexcept { return ownPort_.load(std::memory_order_relaxed); }

private:
  bool authenticating_;
  CertifiedComputerQuery certified_;
  std::atomic<uint32_t> ownPort_{0};
};

class RelayClientCertUpdatePlugIn : public ClientCertUpdatePlugIn {
public:
  RelayClientCertUpdatePlugIn(bool authenticating, RelayHTTPRequester& requester,
                              CertifiedComputerQuery certified);
  // A fixed parent URL, asked with the "computer-id" query in place of its own.
  RelayClientCertUpdatePlugIn(bool authenticating, const URL& parentURL, RelayHTTPRequester& requester,
                              CertifiedComputerQuery certified);

  // The given URL, or "ParentRelayURL" with the path "/update-client-certificate" and no query or fragment;
  // nothing for an empty setting or one naming this relay.
  std::optional<URL> ParentURL() const;
  HTTPResponse HandleRequest(const UStringRef<UTF8>& computerID) override;

private:
  std::optional<URL> parentURL_;
  RelayHTTPRequester& requester_;
};
