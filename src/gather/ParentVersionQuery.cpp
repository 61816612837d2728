/*
 * Asks the parent relay one question about a site by GET and takes the answer from a response
 * header. RequestVersionFromParent builds the URL and hands a VersionAnswer to the requester,
 * which feeds it fields and body as they arrive. The header's text comes back unparsed;
 * GetExpectedVersionOfParent turns it into a number and folds whatever goes wrong into one
 * exception type.
 */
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
class VersionAnswer : public HTTPResponseReceiver {
public:
  // Only the pointer is kept, so the header name must outlive the transfer.
  explicit VersionAnswer(const char* header) : header_(header) {}

  void Start(HTTP::StatusCode, const UStringRef<UTF8>&) override {
    // A retried attempt starts over.
    found_ = false;
    value_.clear();
    bytes_.Reset();
  }
  DataReceiver& StartField(const UStringRef<UTF8>& name) override {
    // Name bytes count too, so a flood of fields with empty values still reaches the limit.
    bytes_.Count(name.SizeInUnits());
    bytes_.value = nullptr;
    // A repeated field of the same name is counted but not kept.
    if (!found_ && EqualIgnoringCase<UTF8>(name, Ref(header_))) {
      found_ = true;
      bytes_.value = &value_;
    }
    return bytes_;
  }
  DataReceiver& StartBody() override {
    // Without this, body bytes would be appended to the version when the wanted field came last.
    bytes_.value = nullptr;
    return bytes_;
  }

  bool Found() const noexcept { return found_; }
  const std::string& Value() const noexcept { return value_; }

private:
  struct Counter : DataReceiver {
    void Start() override {}
    void Receive(ConstData data) override {
      // Counting comes before the append, so the kept value cannot grow past the limit. Exactly
      // 65536 bytes pass, one more throws.
      Count(data.Length());
      if (value != nullptr)
        value->append(reinterpret_cast<const char*>(data.Start()), data.Length());
    }
    void ReceiveEnd() override {}
    using DataReceiver::Receive;

    void Reset() {
      bytes = 0;
      value = nullptr;
    }
    void Count(std::size_t n) {
      bytes += n;
      if (bytes > ParentVersionQuery::kMaxAnswerBytes)
        throw ExceptionPL("Parent response exceeds " + std::to_string(ParentVersionQuery::kMaxAnswerBytes) +
                          " bytes");
    }

    // Points at the enclosing answer's value_ while the wanted field arrives, otherwise null:
    // count only.
    std::string* value = nullptr;
    std::size_t bytes = 0;
  };

  const char* header_;
  bool found_ = false;
  std::string value_;
  Counter bytes_;
};

} // namespace

AutoUString<UTF8> RequestVersionFromParent(const URL& siteURL, const char* command, const char* header,
                                           bool useCRC, const RelayHTTPRequester& requester) {
  const ParentRelayConfiguration parent;
  // With the command "-siteversion" and useCRC set, the path ends in
  // "qrngathermirror.exe/-siteversion?url=...&useCRC=1".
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
    // Parsed inside the try, so a value that is not a number is logged and reported like a failed
    // transfer.
    return ReadAsciiDecimalNumeral(Bytes(value.Ref()));
  } catch (...) {
    // The message is built before the throw below replaces the original exception. URL user info
    // is removed first, then the text is escaped for the log.
    if (IsNamedLogLineWanted(U8("critical")))
      WriteNamedLogLine(U8("critical"),
                        Ref("GetExpectedVersionOfParent Error: " +
                            EscapeForLog(WithoutURLUserInfo(MakeDiagnosticMessage().Ref()).Ref())));
    throw UnableToGetVersionFromParent();
  }
}
