#pragma once

// "relay-status": child relays post the sites they hold here, and the entries wait in the shared map for
// this relay's next report upward. A poster is trusted only for itself and for the registered descendants
// routed through it, so one child cannot rewrite what the tree believes of another; loopback posters are
// this host's own tools and are trusted whole. The map is locked only to merge, never while a client is
// read or answered: a client that does not read its answer must not hold up the report.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/Streams.h"
#include "diagnostics/RelayStatusMap.h"
#include "formats/JSONValue.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/JSONBody.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/ClientRegistration.h"

// The body limits of a post: the server's limit for the body as sent, at most 16 MiB of text once inflated
// (a relay tree's sites take far less; a few KiB deflated could otherwise inflate to the server's whole
// limit), and a bound on values so that text within the limit cannot make a map many times its size.
JSONBodyLimits RelayStatusBodyLimits(uint64_t sentLimit);
constexpr uint64_t kRelayStatusValueLimit = 1000000;
constexpr uint64_t kRelayStatusTextLimit = 16u * 1024u * 1024u;

// The map holds at most this many computers, or as many as are registered when they are more: posts add
// entries without end otherwise, and every report carries them all.
constexpr std::size_t kRelayStatusEntryFloor = 100000;
// The number of computers registered, asked only once the map reaches the floor.
using RegisteredComputerCount = std::function<std::size_t()>;

// A posted body (inflated when its "Content-Encoding" says "deflate") read into entries; false, with nothing
// read, for a document that is JSON null. Read from the parser's events, without a tree. The parser's and the
// reader's failures pass out.
bool ReadRelayStatusBody(DataReader& body, const UStringRef<UTF8>& contentEncoding,
                         const JSONBodyLimits& limits, RelayStatusEntries& entries);

// The entries of a post that the poster may speak for; the others are dropped with a debug line each.
// posters: the computers the connection stands for; trustAll for a loopback poster.
void KeepPosterEntries(RelayStatusEntries& entries, const ClientRegistrationList& registrations,
                       const std::vector<uint64_t>& posters, bool trustAll);

// Merges a document into the map, replacing each posted computer's entry whole; a computer new to a map that
// holds limit entries is dropped. The number dropped.
std::size_t MergeRelayStatus(RelayStatusMap& map, RelayStatusEntries&& entries, std::size_t limit = SIZE_MAX);

class IncomingRelayStatusPlugIn : public HTTPPlugIn {
public:
  // certified: the computer a connection's verified client certificate names (authenticating relays);
  // registered: the number of computers registered (none given: the floor alone bounds the map).
  IncomingRelayStatusPlugIn(RelayStatusMap& map, const ClientRegistrationList& registrations,
                            bool authenticating, CertifiedComputerQuery certified,
                            RegisteredComputerCount registered = {});

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // Any relay below may report, wherever it registered; the sender check is per entry.
  bool RequireDescendant() const override { return false; }

  // The computers the requester stands for: the certificate's on an authenticating relay, else every
  // computer registered at the requester's address.
  std::vector<uint64_t> Posters(const HTTPPlugInInterface& interface) const;
  // The most entries the map may hold once the posted ones are in.
  std::size_t EntryLimit(std::size_t posted) const;

private:
  RelayStatusMap& map_;
  const ClientRegistrationList& registrations_;
  bool authenticating_ = false;
  CertifiedComputerQuery certified_;
  RegisteredComputerCount registered_;
};
