#include "net/HTTPRequester.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/StreamReaders.h"
#include "log/NamedLog.h"
#include "net/Curl.h"
#include "net/GatherURLInfo.h"
#include "net/HTTPRequest.h"
#include "net/HTTPResponseMaker.h"
#include "net/URL.h"
#include "platform/FileHelpers.h"
#include "platform/FileReader.h"
#include "text/Exceptions.h"

namespace {

// The site tags whose https attempt failed within the hour since the set was last emptied: the first
// failure of a site in that hour is critical, the later ones are debug lines.
struct FallbackSites {
  std::mutex mutex;
  std::set<std::string> tags;
  Instant lastCleared = Instant::Jan_1_1970_GMT();
  std::function<Instant()> clock;
};

FallbackSites& Sites() {
  static FallbackSites sites;
  return sites;
}

Instant Now(FallbackSites& sites) {
  return sites.clock ? sites.clock() : Instant::Now();
}

// True when the tag was not in the set; a URL without a tag counts as not new.
bool NoteFailedSite(const UStringRef<UTF8>& tag) {
  if (tag.IsEmpty())
    return false;
  FallbackSites& sites = Sites();
  std::scoped_lock lock(sites.mutex);
  const Instant now = Now(sites);
  if (sites.lastCleared < now - TimeInterval(3600LL * 1000000)) {
    sites.tags.clear();
    sites.lastCleared = now;
  }
  return sites.tags.insert(EncodingCast<std::string>(tag)).second;
}

// Only the log lines name a URL here.
std::string Text(const URL& url) {
  return EncodingCast<std::string>(URLForLog(url).Ref());
}

bool IsHttps(const URL& url) {
  const URLInfo info(url);
  return info.HasScheme() && EqualIgnoringCase<UTF8>(info.Scheme(), U8("https"));
}

// Status 200 or UnexpectedHTTPResponse; everything else passes to the target.
class Require200 : public HTTPResponseReceiver {
public:
  explicit Require200(HTTPResponseReceiver& target) : target_(target) {}
  void Start(HTTP::StatusCode status, const UStringRef<UTF8>& reason) override {
    if (status != 200)
      throw UnexpectedHTTPResponse(status, reason);
    target_.Start(status, reason);
  }
  DataReceiver& StartField(const UStringRef<UTF8>& name) override { return target_.StartField(name); }
  void EndField() override { target_.EndField(); }
  DataReceiver& StartBody() override { return target_.StartBody(); }
  void ReceiveEnd() override { target_.ReceiveEnd(); }

private:
  HTTPResponseReceiver& target_;
};

} // namespace

HTTPRequester::~HTTPRequester() = default;

void HTTPRequester::SetClockForTesting(std::function<Instant()> clock) {
  FallbackSites& sites = Sites();
  std::scoped_lock lock(sites.mutex);
  sites.clock = std::move(clock);
}

void HTTPRequester::ResetFallbackSitesForTesting() {
  FallbackSites& sites = Sites();
  std::scoped_lock lock(sites.mutex);
  sites.tags.clear();
  sites.lastCleared = Instant::Jan_1_1970_GMT();
}

void HTTPRequester::Get(const URL& url, HTTPResponseReceiver& receiver, const HTTPHeaders& headers,
                        const Interruptor* interruptor, bool requireTLS,
                        const HTTPRequestOptions& options) const {
  Request(HTTPMethod::GET, url, receiver, DataReader::Empty(), 0, headers, interruptor, false, requireTLS,
          options);
}

HTTPResponse HTTPRequester::Get(const URL& url, bool downstream, const HTTPHeaders& headers,
                                const HTTPRequestOptions& options) const {
  HTTPResponse response;
  HTTPResponseMaker maker;
  Require200 receiver(maker(response));
  Request(HTTPMethod::GET, url, receiver, DataReader::Empty(), 0, headers, nullptr, downstream, true,
          options);
  return response;
}

void HTTPRequester::Get(const URL& url, const FileLocation& file, const HTTPHeaders& headers,
                        const HTTPRequestOptions& options) const {
  // An unended sink deletes its temporary file, so a failure leaves the old file.
  FileReplacingDataSink sink;
  HTTP200ResponseReceiver receiver(sink(file, file));
  Request(HTTPMethod::GET, url, receiver, DataReader::Empty(), 0, headers, nullptr, false, true, options);
}

void HTTPRequester::Get(const URL& url, const FileLocation& file, const HTTPRequestOptions& options) const {
  Get(url, file, HTTPHeaders(), options);
}

void HTTPRequester::Post(const URL& url, ConstData body, HTTPResponseReceiver& receiver,
                         const HTTPHeaders& headers, const Interruptor* interruptor) const {
  ConstDataReader reader(body);
  Request(HTTPMethod::POST, url, receiver, reader, body.Length(), headers, interruptor, false, true,
          HTTPRequestOptions());
}

HTTPResponse HTTPRequester::Post(const URL& url, const FileLocation& file, const HTTPHeaders& headers,
                                 const HTTPRequestOptions& options) const {
  FileReadingPath path(file, false);
  FileReader reader(path, 0);
  HTTPResponse response;
  HTTPResponseMaker maker;
  Require200 receiver(maker(response));
  Request(HTTPMethod::POST, url, receiver, reader, reader.Platform().Length(), headers, nullptr, false, true,
          options);
  return response;
}

HTTPResponse HTTPRequester::Post(const URL& url, ConstData body, const HTTPHeaders& headers,
                                 const Interruptor* interruptor, bool downstream,
                                 const HTTPRequestOptions& options) const {
  ConstDataReader reader(body);
  HTTPResponse response;
  HTTPResponseMaker maker;
  Require200 receiver(maker(response));
  Request(HTTPMethod::POST, url, receiver, reader, body.Length(), headers, interruptor, downstream, true,
          options);
  return response;
}

void HTTPRequester::Request(HTTPMethod method, const URL& url, HTTPResponseReceiver& receiver,
                            DataReader& body, uint64_t length, const HTTPHeaders& headers,
                            const Interruptor* interruptor, bool downstream, bool requireTLS,
                            const HTTPRequestOptions& options) const {
  const int32_t usage = options.httpsMode;
  const URL https = MakeURLHttpsIfRequested(url, usage == 1 || usage == 2);
  if (usage != 2 || IsHttps(url)) {
    RequestImpl(method, https, receiver, body, length, headers, interruptor, downstream, requireTLS, options);
    return;
  }

  bool newSite = false;
  std::string note;
  try {
    RequestImpl(method, https, receiver, body, length, headers, interruptor, downstream, requireTLS, options);
    return;
  } catch (const StopRequest&) {
    // The service is stopping: a second attempt would only delay it.
    throw;
  } catch (...) {
    const GatherURLInfo info(url);
    newSite = NoteFailedSite(info.SiteTag());
    note = "HTTPS connection to {" + Text(https) + "} was unsuccessful due to {" +
           EncodingCast<std::string>(MakeDiagnosticMessage().Ref()) + "}";
  }
  body.Reset();
  try {
    RequestImpl(method, url, receiver, body, length, headers, interruptor, downstream, requireTLS, options);
  } catch (...) {
    LogLine(newSite ? U8("critical") : U8("debug"), note);
    throw;
  }
  LogLine(newSite ? U8("critical") : U8("debug"),
          "HTTP gather for " + Text(url) + " was successful. " + note + "; retried using HTTP");
}

void HTTPRequester::RequestImpl(HTTPMethod method, const URL& url, HTTPResponseReceiver& receiver,
                                DataReader& body, uint64_t length, const HTTPHeaders& headers,
                                const Interruptor*, bool, bool, const HTTPRequestOptions& options) const {
  HTTPRequest(method, url, body, length, receiver, options, headers);
}
