#include "registration/RegistrationAnswers.h"

#include <string>
#include <vector>

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "core/Text.h"
#include "core/TextView.h"
#include "registration/RegistrationProtocol.h"
#include "registration/internal/RegistrationText.h"

using namespace RegistrationProtocol;

namespace RegistrationAnswers {

namespace {

using RegistrationText::Ref;
using RegistrationText::Str;

AutoUString<UTF8> ReplacePiece(const UStringRef<UTF8>& text, const std::string& separator, std::size_t index,
                               uint32_t port) {
  const std::string all = Str(text);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = all.find(separator, start);
    const std::string untrimmed = all.substr(start, at == std::string::npos ? std::string::npos : at - start);
    std::string piece = MakeString(Trim(TextView::Bytes(untrimmed), Ascii::CWhiteSpace()));
    if (!piece.empty())
      pieces.push_back(std::move(piece));
    if (at == std::string::npos)
      break;
    start = at + separator.size();
  }
  if (pieces.size() > index)
    pieces[index] = std::to_string(port);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0)
      joined += separator;
    joined += pieces[i];
  }
  return MakeUString(Ref(joined));
}

} // namespace

AutoUString<UTF8> ReplaceUDPPortInHeader(const UStringRef<UTF8>& value, uint32_t port) {
  return ReplacePiece(value, ",", 2, port);
}

AutoUString<UTF8> ReplaceUDPPortInBody(const UStringRef<UTF8>& body, uint32_t port) {
  return ReplacePiece(body, "\r\n", 3, port);
}

uint64_t ChosenComputerID(const HTTPResponse& parent) {
  const std::string value = Str(parent.Headers().ValueOrEmpty(U8("x-kelvar-itclient-computerid")));
  const std::string id = value.substr(0, value.find(','));
  return ReadAsciiDecimalNumeral64(EncodingCast<ConstData>(Ref(id)));
}

NullOr<WakeOnLANAdapterInfo> ChosenAdapter(const HTTPResponse& parent) {
  const UStringRef<UTF8> value = parent.Headers().ValueOrEmpty(U8("x-qrn-wakeonlan-adapterinfo"));
  if (value.IsEmpty())
    return NullOr<WakeOnLANAdapterInfo>();
  return NullOr<WakeOnLANAdapterInfo>(TextToWakeOnLANAdapterInfo(value));
}

void CopyHeader(const HTTPResponse& source, HTTPHeaders& target, const UStringRef<UTF8>& name) {
  const UStringRef<UTF8> value = source.Headers().ValueOrEmpty(name);
  if (!value.IsEmpty())
    target.Add(name, value);
}

void ConcatenateHeader(const HTTPResponse& source, HTTPHeaders& target, const UStringRef<UTF8>& name,
                       const UStringRef<UTF8>& newValue, const UStringRef<UTF8>& divider) {
  const UStringRef<UTF8> value = source.Headers().ValueOrEmpty(name);
  if (value.IsEmpty())
    return;
  target.Add(name, Ref(Str(value) + Str(divider) + Str(newValue)));
}

RelayedAnswer RelayedSuccess(const HTTPResponse& parent, uint32_t port, const UStringRef<UTF8>& relayNode) {
  RelayedAnswer answer;
  answer.body = ReplaceUDPPortInBody(parent.GetBody(), port);
  answer.headers.Add(
      U8("x-kelvar-itclient-computerid"),
      ReplaceUDPPortInHeader(parent.Headers().ValueOrEmpty(U8("x-kelvar-itclient-computerid")), port));
  for (const char* name :
       {"Date", "x-kelvar-server", "x-kelvar-clientregister-status", "x-kelvar-clientregister-version",
        "x-qrn-wakeonlan-adapterinfo", REFRESHCOMMAND_HEADER})
    CopyHeader(parent, answer.headers, Ref(name));
  ConcatenateHeader(parent, answer.headers, Ref(RELAYCHAIN_HEADER), relayNode, Ref(RELAYCHAIN_DIVIDER));
  return answer;
}

RelayedAnswer RelayedRefusal(const HTTPResponse& parent, const UStringRef<UTF8>& relayNode) {
  RelayedAnswer answer;
  answer.body = parent.GetBody();
  for (const char* name :
       {"Date", "x-kelvar-server", "x-kelvar-clientregister-status", "x-kelvar-clientregister-version",
        "x-kelvar-clientregister-toomanychildren", "x-kelvar-clientregister-toomanychildrelays"})
    CopyHeader(parent, answer.headers, Ref(name));
  ConcatenateHeader(parent, answer.headers, Ref(RELAYCHAIN_HEADER), relayNode, Ref(RELAYCHAIN_DIVIDER));
  return answer;
}

} // namespace RegistrationAnswers
