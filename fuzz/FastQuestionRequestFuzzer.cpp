// Random request targets, methods and certificate verdicts through the fast query endpoint's answer, with a
// few questions held: no crash, and every answer is the one its table gives. The "query-id" value is checked
// against an oracle of its own (decimal digits only, at most 4294967295); a value that is no id must end in
// NotANumeral or NumeralTooLarge, a repeated parameter in MoreThanOneURLValue, and nothing else may escape.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "httpserver/CGIParameterMgr.h"
#include "relay/RelayHTTPRequester.h"
#include "relay/TLS12Requirement.h"
#include "relay/ThrottleTestSupport.h"
#include "reports/fastquery/FastQuestionCollection.h"
#include "reports/fastquery/FastQuestionPlugIn.h"

namespace {

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInBytes());
}

// The id the text names, or -1 when it is none.
long long Oracle(const std::string& text) {
  if (text.empty())
    return -1;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return -1;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 4294967295ull)
      return -1;
  }
  return static_cast<long long>(value);
}

struct Endpoint {
  TestSupport::ThrottleSettings throttle;
  FixedTLS12Requirement tls12{false};
  UnixPlatform::Event stop;
  RelayHTTPRequester requester{throttle, tls12, stop};
  RelayFastQuestionPlugIn open{false, requester};
  RelayFastQuestionPlugIn authenticating{true, requester};
  std::map<uint32_t, std::string> held{{0, "zero"}, {5, ""}, {7, "seven"}, {4294967295u, "last"}};

  Endpoint() {
    for (const auto& [id, text] : held)
      FastQuestionCollection::The().AddFastQuestion(
          SerializedFastQuestion(id, 1, TextView::Ref(text), std::nullopt));
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Endpoint endpoint;
  if (size == 0)
    return 0;
  const HTTPMethod methods[] = {HTTPMethod::GET, HTTPMethod::POST, HTTPMethod::PUT, HTTPMethod::None};
  const HTTPMethod method = methods[data[0] & 3];
  const bool authenticating = (data[0] & 4) != 0;
  const bool valid = (data[0] & 8) != 0;
  const std::string target = "http://h/retrieve-query-content?" + std::string(data + 1, data + size);
  std::unique_ptr<CGIParameterMgr> parameters;
  try {
    parameters = std::make_unique<CGIParameterMgr>(URL(TextView::Ref(target)));
  } catch (...) {
    // Before the endpoint: the framework's part.
    return 0;
  }
  const UStringRef<UTF8> name = U8("query-id");
  RelayFastQuestionPlugIn& plugIn = authenticating ? endpoint.authenticating : endpoint.open;
  const bool has = parameters->ExistsParam(name);
  const bool repeated = has && parameters->GetParameterObject(name).GetValues().size() > 1;
  long long id = -1;
  if (has && !repeated)
    id = Oracle(Text(parameters->GetSingleValueString(name)));
  HTTP::StatusCode status = 0;
  std::string body;
  try {
    const HTTPResponse response = plugIn.Answer(*parameters, method, valid);
    status = response.GetStatus();
    body = Text(response.GetBody());
  } catch (const MoreThanOneURLValue&) {
    FuzzSupport::Check(repeated && method == HTTPMethod::GET && (!authenticating || valid));
    return 0;
  } catch (const NotANumeral&) {
    status = 1;
  } catch (const NumeralTooLarge&) {
    status = 1;
  }
  if (!has) {
    FuzzSupport::Check(status == 400);
  } else if (method != HTTPMethod::GET) {
    FuzzSupport::Check(status == 405);
  } else if (authenticating && !valid) {
    FuzzSupport::Check(status == 403);
  } else {
    FuzzSupport::Check(!repeated);
    if (id < 0) {
      FuzzSupport::Check(status == 1);
    } else {
      const auto found = endpoint.held.find(static_cast<uint32_t>(id));
      if (found != endpoint.held.end() && !found->second.empty())
        FuzzSupport::Check(status == 200 && body == found->second);
      else
        FuzzSupport::Check(status == 503 && body == "No query available for the required id");
    }
  }
  return 0;
}
