/*
 * Supplies the defaults of a transfer's options, turns proxy settings into the text libcurl takes,
 * and reports upload progress. SetProxy joins host and port and lets ProxyString add encoded
 * credentials. ProgressMakingDataReceiver is bound to a target by its call operator, then forwards
 * the stream while counting bytes.
 */
#include "net/HTTPRequestOptions.h"

#include "config/ConfigurationString.h"
#include "text/PercentEncoding.h"
#include "text/URLEncoding.h"

const TimeInterval HTTPRequestOptions::NoTimeout = TimeInterval::Zero();
// Shared by all options as default targets, so the interruptor and progress pointers start out
// non-null.
const Interruptor HTTPRequestOptions::uninterruptor_;
ProgressReceiver HTTPRequestOptions::unprogressReceiver_;

ProgressReceiver::~ProgressReceiver() = default;
void ProgressReceiver::ReceiveProgress(double) {}

ProxyInfo::~ProxyInfo() = default;

HTTPRequestOptions::HTTPRequestOptions() {
  const ConfigurationNumber seconds(ConfigurationTypeClient, U8("HTTPRequestSender"), U8("Connect"),
                                    U8("TimeoutSeconds"), 10);
  // Seconds become microseconds, 10 giving 10000000; widening first keeps the product from
  // overflowing int.
  connectTimeout = TimeInterval(static_cast<int64_t>(seconds.Value()) * 1000000);
}

HTTPRequestOptions& HTTPRequestOptions::SetProxy(const ProxyInfo& info) {
  const UStringRef<UTF8> server = info.GetProxyServer();
  if (server.IsEmpty())
    return *this;
  AutoUString<UTF8> hostAndPort = MakeUString(server);
  hostAndPort += U8(":");
  const std::string port = std::to_string(static_cast<unsigned>(info.GetProxyPort()));
  hostAndPort += EncodingCast<UStringRef<UTF8>>(port);
  const UStringRef<UTF8> user = info.GetProxyUser();
  const UStringRef<UTF8> pass = user.IsEmpty() ? UStringRef<UTF8>() : info.GetProxyPass();
  // Credentials are used only when both parts are present; otherwise the proxy is plain
  // "host:port".
  if (!user.IsEmpty() && !pass.IsEmpty())
    proxy = ProxyString(user, pass, hostAndPort.Ref());
  else
    proxy = hostAndPort.Ref();
  proxyTunnel = info.GetProxyUseSecureTunnel();
  proxyAuthMethods = info.GetProxyAuthMethod();
  noProxy = info.GetProxyExceptionList();
  return *this;
}

AutoUString<UTF8> ProxyString(const UStringRef<UTF8>& user, const UStringRef<UTF8>& pass,
                              const UStringRef<UTF8>& server) {
  // Credentials in front of a scheme ("u:p@http://h") is no URL libcurl can read.
  uint32_t authority = 0;
  const CopiedUString<UTF8> text(server);
  const uint32_t scheme = text.find(U8("://"));
  if (scheme != CopiedUString<UTF8>::NotFound)
    authority = scheme + 3;
  AutoUString<UTF8> result = MakeUString(text.substr(0, authority));
  result += PercentEncodeUTF8(user, URLEncoder::Unreserved()).Ref();
  result += U8(":");
  // Encoding turns "@" or ":" in a password into %40 or %3A, so neither is taken for a separator.
  result += PercentEncodeUTF8(pass, URLEncoder::Unreserved()).Ref();
  result += U8("@");
  result += text.substr(authority);
  return result;
}

DataReceiver& ProgressMakingDataReceiver::operator()(DataReceiver& target, ProgressReceiver& progress,
                                                     uint64_t total) {
  target_ = &target;
  progress_ = &progress;
  total_ = total;
  passed_ = 0;
  return *this;
}

void ProgressMakingDataReceiver::Start() {
  target_->Start();
  passed_ = 0;
  progress_->ReceiveProgress(0.0);
}

void ProgressMakingDataReceiver::Receive(ConstData data) {
  target_->Receive(data);
  passed_ += data.Length();
  // A total of 0 would divide by zero, so nothing is reported; 50 of 200 bytes reports 0.25.
  if (total_ > 0)
    progress_->ReceiveProgress(static_cast<double>(passed_) / static_cast<double>(total_));
}

void ProgressMakingDataReceiver::ReceiveEnd() {
  target_->ReceiveEnd();
}
