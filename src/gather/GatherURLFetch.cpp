/*
 * Runs a download through one GetURL overload that the other entry points call after altering the
 * URL. That overload turns the handler's lines into request headers, starts the transfer and sorts
 * whatever is thrown into two exception types. The answer passes through BoundedHeadReceiver,
 * which counts the head and forwards each call to the receiver that feeds the handler and the
 * target. The count lives in that receiver, so concurrent downloads share none of it.
 */
#include "gather/GatherURLFetch.h"

#include <string>

#include "core/TextView.h"
#include "core/Time.h"
#include "gather/SiteGatherStatus.h"
#include "net/Curl.h"
#include "net/HTTPHeaders.h"
#include "net/HeaderHandlerResponseReceiver.h"
#include "text/Exceptions.h"

namespace {

using TextView::Ref;
using TextView::StdView;

[[noreturn]] void HeadTooLarge() {
  throw ExceptionPL("Answer head exceeds " + std::to_string(kMaxGatherAnswerHeadBytes) + " bytes");
}

// Passes everything to the receiver that rebuilds the head for the handler, counting the head's bytes on
// the way, so that a parent cannot make the relay hold a head without end.
class BoundedHeadReceiver : public HTTPResponseReceiver {
public:
  BoundedHeadReceiver(HeaderHandler& handler, const FileLocation& target) : inner_(handler, target) {}

  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override {
    // Starting again from zero makes the limit apply to one answer head, not to the sum of
    // several.
    counter_.bytes = 0;
    counter_.Count(reason.SizeInUnits() + 16);
    inner_.Start(status, reason);
  }
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    // The flat 4 charges even an empty field, so a flood of empty fields still reaches the limit;
    // "Date" costs 8 before its value.
    counter_.Count(name.SizeInUnits() + 4);
    counter_.value = &inner_.StartField(name);
    return counter_;
  }
  void EndField() override { inner_.EndField(); }
  // The body bypasses the counter and has no size limit here.
  DataReceiver& StartBody() override { return inner_.StartBody(); }
  void ReceiveEnd() override { inner_.ReceiveEnd(); }

private:
  struct CountingValue : DataReceiver {
    void Start() override { value->Start(); }
    void Receive(ConstData data) override {
      // Counting comes first, so the piece that crosses the limit is never passed on. A total of
      // exactly 65536 bytes passes; 65537 throws.
      Count(data.Length());
      value->Receive(data);
    }
    void ReceiveEnd() override { value->ReceiveEnd(); }
    using DataReceiver::Receive;

    void Count(std::size_t n) {
      bytes += n;
      if (bytes > kMaxGatherAnswerHeadBytes)
        HeadTooLarge();
    }

    DataReceiver* value = &DataReceiver::Ignore();
    std::size_t bytes = 0;
  };

  HeaderHandlerResponseReceiver inner_;
  CountingValue counter_;
};

// Call only while an exception is being handled, since the diagnostic text is taken from the
// current one.
std::string Failure(const URL& url) {
  return "GetURL failure on " + std::string(StdView(WithoutURLUserInfo(url.UTextWithFragment()).Ref())) +
         ": " + std::string(StdView(WithoutURLUserInfo(MakeDiagnosticMessage().Ref()).Ref()));
}

} // namespace

void GetURL(const URL& url, const FileLocation& target, HeaderHandler& handler,
            const UnixPlatform::Event& stop, const RelayHTTPRequester& requester,
            const HTTPRequestOptions& options) {
  try {
    BoundedHeadReceiver receiver(handler, target);
    CopiedUString<UTF8> lines;
    handler.ProcessRequestHeader(lines);
    const HTTPHeaders headers(lines.Ref());
    requester.Get(url, receiver, headers, ParentRequest::kStopEventOnly, ParentRequest::kApplyDeploymentTLS12,
                  options);
  } catch (...) {
    // Tested before the error is looked at: once stop is set, even a genuine transfer error counts
    // as cancelled.
    if (stop.IsSet())
      throw GatherCancelled();
    const std::string message = Failure(url);
    try {
      throw;
    } catch (const curl::Error& e) {
      // Code 0 means success in curl, so it is replaced by 2; a timeout's 28 stays 28.
      throw GatherURLFailure(Ref(message), e.EasyCode() != 0 ? e.EasyCode() : 2);
    } catch (...) {
      throw GatherURLFailure(Ref(message));
    }
  }
}

void GetURL(const URL& url, const FileLocation& target, const UStringRef<UTF8>& prefix,
            const UnixPlatform::Event& stop, const RelayHTTPRequester& requester,
            const HTTPRequestOptions& options) {
  HeaderHandler handler(Ref(kGatherApplicationName));
  if (prefix.IsEmpty()) {
    GetURL(url, target, handler, stop, requester, options);
    return;
  }
  // Nothing is inserted between the parts, so the prefix needs its own trailing slash: "m/" and a
  // URL ending in "/a/list" give "m/list".
  const std::string_view text = StdView(url.UTextWithFragment());
  const std::size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  const std::string prefixed = std::string(StdView(prefix)) + std::string(last);
  GetURL(URL(Ref(prefixed)), target, handler, stop, requester, options);
}

// With 5 seconds, "x" becomes "x?Time=5" and "x?a=1#f" becomes "x?a=1&Time=5#f".
URL WithTimeParameter(const URL& url, uint64_t seconds) {
  const std::string_view text = StdView(url.UTextWithFragment());
  const std::size_t hash = text.find('#');
  const std::string_view head = text.substr(0, hash);
  std::string out(head);
  if (head.find('?') == std::string_view::npos)
    out += '?';
  else if (head.back() != '?' && head.back() != '&')
    out += '&';
  out += "Time=" + std::to_string(seconds);
  if (hash != std::string_view::npos)
    out += text.substr(hash);
  return URL(Ref(out));
}

void GetURLDirectory(const URL& url, const FileLocation& target, HeaderHandler& handler,
                     const UnixPlatform::Event& stop, const RelayHTTPRequester& requester,
                     const HTTPRequestOptions& options) {
  GetURL(WithTimeParameter(url, NowUnixTime()), target, handler, stop, requester, options);
}
