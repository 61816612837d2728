#include "gather/ParentVersionQuery.h"

#include <string>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "gather/SiteGatherStatus.h"
#include "gather/SiteURLQueryValue.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPRequestOptions.h"
#include "net/HTTPResponseReceiver.h"
#include "platform/NamedLogLine.h"
#include "relay/ParentRelayConfiguration.h"
#include "text/Exceptions.h"
#include "text/LogEscaping.h"

namespace {

using TextView::Bytes;
using TextView::Ref;
using TextView::StdView;

// Keeps the value of the first field of the wanted name and counts every byte the answer brings, so that a
// parent cannot make the relay hold more than the limit.
class VersionAnswer : public HTTPResponseReceiver, private DataReceiver {
public:
  explicit VersionAnswer(const char* header) : header_(header) {}

  void Start(HTTP::StatusCode, const UStringRef<UTF8>&) override {
    // A retried attempt starts over.
    found_ = false;
    collecting_ = false;
    value_.clear();
    bytes_ = 0;
  }
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    Count(name.SizeInUnits());
    collecting_ = !found_ && EqualIgnoringCase<UTF8>(name, Ref(header_));
    if (collecting_)
      found_ = true;
    return *this;
  }
  DataReceiver& StartBody() override {
    collecting_ = false;
    return *this;
  }

  bool Found() const noexcept { return found_; }
  const std::string& Value() const noexcept { return value_; }

private:
  void Start() override {}
  void Receive(ConstData bytes) override {
    Count(bytes.Length());
    if (collecting_)
      value_.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

  void Count(std::size_t n) {
    bytes_ += n;
    if (bytes_ > ParentVersionQuery::kMaxAnswerBytes)
      throw ExceptionPL("Parent response exceeds " + std::to_string(ParentVersionQuery::kMaxAnswerBytes) +
                        " bytes");
  }

  const char* header_;
  bool found_ = false;
  bool collecting_ = false;
  std::string value_;
  std::size_t bytes_ = 0;
};

} // namespace

AutoUString<UTF8> RequestVersionFromParent(const URL& siteURL, const char* command, const char* header,
                                           bool useCRC, const RelayHTTPRequester& requester) {
  const ParentRelayConfiguration parent;
  const std::string text = std::string(StdView(parent.GetParentRelayHost())) +
                           "/cgi-bin/kventerprise/qrngathermirror.exe/" + command +
                           "?url=" + SiteURLQueryValue(siteURL.UTextWithFragment()) +
                           (useCRC ? "&useCRC=1" : "&useCRC=0");
  VersionAnswer answer(header);
  requester.Get(URL(Ref(text)), answer, HTTPHeaders(), ParentRequest::kStopEventOnly,
                ParentRequest::kApplyDeploymentTLS12, HTTPRequestOptions());
  if (!answer.Found() || answer.Value().empty())
    throw ExceptionPL("Parent response did not contain a site version");
  AutoUString<UTF8> value;
  value += Ref(answer.Value());
  return value;
}

uint32_t GetExpectedVersionOfParent(const URL& siteURL, bool useCRC, const RelayHTTPRequester& requester) {
  try {
    const AutoUString<UTF8> value =
        RequestVersionFromParent(siteURL, "-siteversion", "x-qrn-siteversion", useCRC, requester);
    return ReadAsciiDecimalNumeral(Bytes(value.Ref()));
  } catch (...) {
    if (IsNamedLogLineWanted(U8("critical")))
      WriteNamedLogLine(U8("critical"),
                        Ref("GetExpectedVersionOfParent Error: " +
                            EscapeForLog(WithoutURLUserInfo(MakeDiagnosticMessage().Ref()).Ref())));
    throw UnableToGetVersionFromParent();
  }
}
