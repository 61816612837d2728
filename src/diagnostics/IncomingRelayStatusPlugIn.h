#pragma once

// "relay-status": child relays post the sites they hold here, and the entries wait in the shared map for
// this relay's next report upward. A poster is trusted only for itself and for the registered descendants
// routed through it, so one child cannot rewrite what the tree believes of another; loopback posters are
// this host's own tools and are trusted whole. The map is locked only to merge, never while a client is
// read or answered: a client that does not read its answer must not hold up the report.

#include <cstdint>
#include <memory>

#include "core/Streams.h"
#include "diagnostics/RelayStatusMap.h"
#include "formats/JSONValue.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/JSONBody.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/ClientRegistration.h"

// The body limits of a post: the server's limit for the body as sent and its text, and a bound on values
// so that text within the limit cannot make a map many times its size.
JSONBodyLimits RelayStatusBodyLimits(uint64_t sentLimit);
constexpr uint64_t kRelayStatusValueLimit = 1000000;

// A posted body (inflated when its "Content-Encoding" says "deflate") read into entries; false, with nothing
// read, for a document that is JSON null. Read from the parser's events, without a tree. The parser's and the
// reader's failures pass out.
bool ReadRelayStatusBody(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                         const JSONBodyLimits& limits, RelayStatusEntries& entries);

// The entries of a post that the poster may speak for; the others are dropped with a debug line each.
// posters: the computers the connection stands for; trustAll for a loopback poster.
void KeepPosterEntries(RelayStatusEntries& entries, const ClientRegistrationList& registrations,
                       const std::vector<uint64_t>& posters, bool trustAll);

// Merges a document into the map, replacing each posted computer's entry whole.
void MergeRelayStatus(RelayStatusMap& map, RelayStatusEntries&& entries);

class IncomingRelayStatusPlugIn : public HTTPPlugIn {
public:
  // certified: the computer a connection's verified client certificate names (authenticating relays).
  IncomingRelayStatusPlugIn(RelayStatusMap& map, const ClientRegistrationList& registrations,
                            bool authenticating, CertifiedComputerQuery certified);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // Any relay below may report, wherever it registered; the sender check is per entry.
  bool RequireDescendant() const override { return false; }

  // The computers the requester stands for: the certificate's on an authenticating relay, else every
  // computer registered at the requester's address.
  std::vector<uint64_t> Posters(const HTTPPlugInInterface& interface) const;

private:
  RelayStatusMap& map_;
  const ClientRegistrationList& registrations_;
  bool authenticating_ = false;
  CertifiedComputerQuery certified_;
};
