#pragma once

// Every download of a site gather from the parent goes through these: the handler's request lines go out,
// the body streams into the target file, the answer's head reaches the handler before the body, and every
// failure of the transfer becomes GatherCancelled while the service stops, else GatherURLFailure. The
// answer's status is the caller's to judge.

#include <cstddef>
#include <cstdint>

#include "core/DebuggableException.h"
#include "core/UString.h"
#include "net/HTTPRequestOptions.h"
#include "net/HeaderHandler.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"
#include "relay/RelayHTTPRequester.h"
#include "text/NonDumpableException.h"

// The user agent's application name of every request a site gather makes.
inline constexpr const char* kGatherApplicationName = "Kelvar QRNGather";

// An answer head beyond this many bytes fails the fetch.
inline constexpr std::size_t kMaxGatherAnswerHeadBytes = 64 * 1024;

class GatherURLFailure : public NonDumpableExceptionPL {
public:
  // Code 2: the transfer library's "failed init", for failures that are not the library's own.
  explicit GatherURLFailure(const UStringRef<UTF8>& message) : GatherURLFailure(message, 2) {}
  GatherURLFailure(const UStringRef<UTF8>& message, int32_t code)
      : NonDumpableExceptionPL(message), code_(code) {}

  // The transfer library's easy-interface result code.
  int32_t Code() const noexcept { return code_; }

private:
  int32_t code_;
};

class GatherCancelled : public DebuggableException {};

// An empty target: the body is counted only. The URL in a failure's message is shown without its user
// information.
void GetURL(const URL& url, const FileLocation& target, HeaderHandler& handler,
            const UnixPlatform::Event& stop, const RelayHTTPRequester& requester,
            const HTTPRequestOptions& options);
// With a plain handler; with a prefix, from the prefix followed by the text after the URL's last "/" (the
// whole text when it has none).
void GetURL(const URL& url, const FileLocation& target, const UStringRef<UTF8>& prefix,
            const UnixPlatform::Event& stop, const RelayHTTPRequester& requester,
            const HTTPRequestOptions& options);
// With the query key "Time" (seconds since 1970) added after the URL's own query.
void GetURLDirectory(const URL& url, const FileLocation& target, HeaderHandler& handler,
                     const UnixPlatform::Event& stop, const RelayHTTPRequester& requester,
                     const HTTPRequestOptions& options);
// The URL with "Time={seconds}" added to its query, before any fragment.
URL WithTimeParameter(const URL& url, uint64_t seconds);
