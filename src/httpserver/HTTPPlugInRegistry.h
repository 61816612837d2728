#pragma once

// The URL endpoints by path. Start-up registers every endpoint here before serving; from then on the server
// loop only asks, once per request, which endpoint answers a path: the longest registered path that is the
// request path or ends at one of its "/" boundaries, after percent-decoding and lower-casing. The registry
// owns the endpoints and destroys them with itself, after the server that borrowed it.

#include <map>
#include <memory>
#include <vector>

#include "core/UString.h"
#include "httpserver/HTTPPlugIn.h"
#include "net/URLPath.h"

class HTTPPlugInRegistry {
public:
  HTTPPlugInRegistry() = default;
  HTTPPlugInRegistry(const HTTPPlugInRegistry&) = delete;
  HTTPPlugInRegistry& operator=(const HTTPPlugInRegistry&) = delete;
  ~HTTPPlugInRegistry();

  // Takes the endpoint (also when registering fails) and maps each of its paths, lower-cased, to it; a
  // path registered before answers from now on to this endpoint.
  void Register(std::unique_ptr<HTTPPlugIn> plugIn);
  void Register(HTTPPlugIn* plugIn);
  // Register, then the endpoint answers every path that matches nothing else.
  void RegisterDefault(HTTPPlugIn* plugIn);

  // The endpoint of the request path, else the default one; null when there is neither.
  HTTPPlugIn* Lookup(const URLPath& path) const;
  // Every registered path, lower-cased, in byte order.
  std::vector<CopiedUString<UTF8>> GetPaths() const;

private:
  // Byte order over the shorter length, the shorter first when that is equal.
  struct ByteOrder {
    bool operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const noexcept;
  };

  std::map<CopiedUString<UTF8>, HTTPPlugIn*, ByteOrder> paths_;
  HTTPPlugIn* default_ = nullptr;
  std::vector<std::unique_ptr<HTTPPlugIn>> owned_;
};
