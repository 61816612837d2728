#pragma once

// The endpoint "retrieve-query-content": a client that was told of a fast query fetches its text here by
// "query-id". It answers from the relay's own question store and never asks the parent, so a question the
// relay does not hold is answered 503. The answers carry the client status header: the parameter is tested
// first (400), then the method (405), then, on an authenticating relay, the server's verdict on the
// connection's client certificate (403). A "query-id" that is no unsigned 32-bit decimal numeral leaves
// Run: the framework logs it and resets the connection.
//
// The verdict is the connection's (ConnectedSocket::CertificateState), set by the relay's admission; on an
// authenticating relay only loopback callers reach this endpoint without a valid certificate, and they are
// refused here.

#include <memory>
#include <optional>

#include "core/UString.h"
#include "httpserver/CGIParameterMgr.h"
#include "httpserver/HTTPPlugIn.h"
#include "net/HTTPMethod.h"
#include "net/HTTPResponse.h"
#include "net/URL.h"

class RelayHTTPRequester;

class FastQuestionPlugIn : public HTTPPlugIn {
public:
  explicit FastQuestionPlugIn(bool authenticating);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // The answer for the "query-id" text, once the request passed the tests above.
  virtual HTTPResponse HandleRequest(const UStringRef<UTF8>& queryId) = 0;
  // What Run sends for a request with these query parameters and method over a connection whose client
  // certificate was (not) found valid; what HandleRequest throws passes, as does MoreThanOneURLValue for
  // "query-id" given twice.
  HTTPResponse Answer(const CGIParameterMgr& parameters, HTTPMethod method, bool certificateValid);

  bool Authenticating() const noexcept { return authenticating_; }

private:
  bool authenticating_;
};

class RelayFastQuestionPlugIn : public FastQuestionPlugIn {
public:
  RelayFastQuestionPlugIn(bool authenticating, RelayHTTPRequester& requester);
  RelayFastQuestionPlugIn(bool authenticating, const URL& parentURL, RelayHTTPRequester& requester);

  // The question's text from FastQuestionCollection::The(): 200 with it, or 503 and a debug line naming
  // the id when it is not held or empty. NotANumeral or NumeralTooLarge for a text that is no id.
  HTTPResponse HandleRequest(const UStringRef<UTF8>& queryId) override;

  // The parent's endpoint: the URL given, else the setting "ClientRegister" "ParentRelayURL" with the path
  // "/retrieve-query-content" and neither query nor fragment; empty when the setting is. Requests do not
  // use it.
  std::optional<URL> ParentURL() const;
  RelayHTTPRequester& Requester() const noexcept { return requester_; }

private:
  std::optional<URL> parentURL_;
  RelayHTTPRequester& requester_;
};
