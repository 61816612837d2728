// Random parent answers, header lines up to the first empty line and the body after it, through the handling
// of a registration answer: reading the chosen computer ID and adapter fails only with their own errors, and
// the answers relayed down keep the promises of the rewrite: no empty line, no leading or final CR LF and
// this relay's port as the fourth line of an accepted body, no empty field in the computer ID header, the
// refusal's body unchanged, a chain only where the parent sent one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/DebuggableException.h"
#include "core/Numerals.h"
#include "net/HTTPHeaders.h"
#include "net/HTTPResponse.h"
#include "net/WakeOnLANAdapter.h"
#include "registration/RegistrationAnswers.h"

using FuzzSupport::Check;

namespace {

UStringRef<UTF8> Ref(const std::string& s) {
  return EncodingCast<UStringRef<UTF8>>(s);
}

std::string Str(const UStringRef<UTF8>& s) {
  return EncodingCast<std::string>(s);
}

std::string Value(const HTTPHeaders& headers, const char* name) {
  return Str(headers.ValueOrEmpty(Ref(name)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x20000)
    return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\r\n\r\n");
  const std::string head = input.substr(0, split);
  const std::string body = split == std::string::npos ? std::string() : input.substr(split + 4);
  HTTPResponse parent(200, Ref(body));
  try {
    parent.ReplaceHeaders(HTTPHeaders(Ref(head + "\r\n")));
  } catch (const std::exception&) {
    return 0;
  }

  try {
    const uint64_t id = RegistrationAnswers::ChosenComputerID(parent);
    const std::string field = Value(parent.Headers(), "x-kelvar-itclient-computerid");
    std::string digits = field.substr(0, field.find(','));
    const std::size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    Check(std::to_string(id) == digits);
  } catch (const NotANumeral&) {
  } catch (const NumeralTooLarge&) {
  }
  try {
    RegistrationAnswers::ChosenAdapter(parent);
  } catch (const std::exception&) {
    // The adapter reader's own error or that of the MAC, address or subnet part it reads.
  }

  const RegistrationAnswers::RelayedAnswer success =
      RegistrationAnswers::RelayedSuccess(parent, 52320, Ref(std::string("r:4711(relay)")));
  const std::string relayed = Str(success.body.Ref());
  Check(relayed.find("\r\n\r\n") == std::string::npos);
  Check(relayed.compare(0, 2, "\r\n") != 0);
  Check(relayed.size() < 2 || relayed.compare(relayed.size() - 2, 2, "\r\n") != 0);
  std::size_t line = 0;
  std::size_t at = 0;
  for (; line < 3 && at != std::string::npos; ++line) {
    at = relayed.find("\r\n", at);
    if (at != std::string::npos)
      at += 2;
  }
  if (line == 3 && at != std::string::npos)
    Check(relayed.compare(at, 5, "52320") == 0 &&
          (relayed.size() == at + 5 || relayed.compare(at + 5, 2, "\r\n") == 0));
  const std::string computer = Value(success.headers, "x-kelvar-itclient-computerid");
  Check(computer.find(",,") == std::string::npos);
  Check(computer.empty() || (computer.front() != ',' && computer.back() != ','));
  Check(success.headers.Contains(Ref(std::string("x-kelvar-itclient-computerid"))));

  const RegistrationAnswers::RelayedAnswer refusal =
      RegistrationAnswers::RelayedRefusal(parent, Ref(std::string("r:4711(relay)")));
  Check(Str(refusal.body.Ref()) == body);
  const std::string chain = Value(parent.Headers(), "x-kelvar-itclient-relay-chain");
  Check(Value(refusal.headers, "x-kelvar-itclient-relay-chain") ==
        (chain.empty() ? "" : chain + " - r:4711(relay)"));
  Check(Value(success.headers, "x-kelvar-itclient-relay-chain") ==
        Value(refusal.headers, "x-kelvar-itclient-relay-chain"));
  return 0;
}
