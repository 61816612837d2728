/*
 * Turns a parent's registration response into the answer for the requester below. On success the
 * UDP port is replaced in the computer ID header and in the body, selected headers are copied and
 * the relay chain grows by this node; a refusal keeps its body and copies a slightly different set
 * of headers. RelayedSuccessFields does the work for success, and RelayedSuccess repacks its
 * result as HTTPHeaders. ReadsField is built from the same name tables, so it follows changes made
 * to them.
 */
#include "registration/RegistrationAnswers.h"

#include <string>
#include <string_view>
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

// The pieces between separators, trimmed, the empty ones dropped and the index-th replaced by the port,
// joined again: built in one string, since every registration answer passes here twice.
AutoUString<UTF8> ReplacePiece(const UStringRef<UTF8>& text, const std::string& separator, std::size_t index,
                               uint32_t port) {
  // With separator ",", index 2 and port 4000, "7, ,a,b" becomes "7,a,4000": the blank piece is
  // dropped and not counted, so "b" is the piece at index 2. A text with too few pieces comes back
  // without the port.
  const ConstData all = TextView::Bytes(text);
  const std::string_view view(reinterpret_cast<const char*>(all.Start()), all.Length());
  std::string joined;
  joined.reserve(view.size() + 8);
  std::size_t kept = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = view.find(separator, start);
    const std::size_t end = at == std::string_view::npos ? view.size() : at;
    const ConstData piece = Trim(ConstData(all.Start() + start, all.Start() + end), Ascii::CWhiteSpace());
    if (!piece.IsEmpty()) {
      // Written ahead of each piece but the first, so separators at the start or end of the text
      // disappear; a body that ended in CR LF no longer does.
      if (kept > 0)
        joined += separator;
      if (kept == index)
        joined += std::to_string(port);
      else
        joined.append(reinterpret_cast<const char*>(piece.Start()), piece.Length());
      ++kept;
    }
    // Tested after the piece is handled, so the text behind the last separator counts as well.
    if (at == std::string_view::npos)
      break;
    start = at + separator.size();
  }
  return MakeUString(Ref(joined));
}

} // namespace

AutoUString<UTF8> ReplaceUDPPortInHeader(const UStringRef<UTF8>& value, uint32_t port) {
  // The index counts from 0 over non-empty pieces, so this is the third value of the header.
  return ReplacePiece(value, ",", 2, port);
}

AutoUString<UTF8> ReplaceUDPPortInBody(const UStringRef<UTF8>& body, uint32_t port) {
  // The fourth non-blank line of the body.
  return ReplacePiece(body, "\r\n", 3, port);
}

uint64_t ChosenComputerID(const HTTPResponse& parent) {
  const std::string value = Str(parent.Headers().ValueOrEmpty(U8("x-kelvar-itclient-computerid")));
  // "12,4,4000" gives "12". Without a comma, find returns npos and substr takes the whole value.
  const std::string id = value.substr(0, value.find(','));
  return ReadAsciiDecimalNumeral64(EncodingCast<ConstData>(Ref(id)));
}

NullOr<WakeOnLANAdapterInfo> ChosenAdapter(const HTTPResponse& parent) {
  const UStringRef<UTF8> value = parent.Headers().ValueOrEmpty(U8("x-qrn-wakeonlan-adapterinfo"));
  // An absent and an empty header both mean that the parent chose no adapter. A text that does not
  // read throws, and the caller has to expect that.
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
  // The chain is extended but not started here: without one from the parent, the function has
  // already returned and no header is added.
  target.Add(name, Ref(Str(value) + Str(divider) + Str(newValue)));
}

namespace {

// Every field that ChosenComputerID, ChosenAdapter, RelayedSuccess and RelayedRefusal read, and the status.
const char* const kSuccessCopies[] = {"Date",
                                      "x-kelvar-server",
                                      "x-kelvar-clientregister-status",
                                      "x-kelvar-clientregister-version",
                                      "x-qrn-wakeonlan-adapterinfo",
                                      REFRESHCOMMAND_HEADER};
// Differs from the success list in carrying the two "too many" headers and in leaving out the
// refresh command.
const char* const kRefusalCopies[] = {"Date",
                                      "x-kelvar-server",
                                      "x-kelvar-clientregister-status",
                                      "x-kelvar-clientregister-version",
                                      "x-kelvar-clientregister-toomanychildren",
                                      "x-kelvar-clientregister-toomanychildrelays"};

} // namespace

bool ReadsField(const UStringRef<UTF8>& name) {
  // Asked for every field of every answer: the names' lengths are taken once.
  static const std::vector<std::string_view> read = [] {
    // These two names are handled outside the tables and so are listed by hand; another field read
    // that way must be added here. Names that stand in both tables appear twice, which does not
    // change the answer.
    std::vector<std::string_view> names = {"x-kelvar-itclient-computerid", RELAYCHAIN_HEADER};
    names.insert(names.end(), std::begin(kSuccessCopies), std::end(kSuccessCopies));
    names.insert(names.end(), std::begin(kRefusalCopies), std::end(kRefusalCopies));
    return names;
  }();
  for (const std::string_view candidate : read)
    if (EqualIgnoringCase<UTF8>(name, Ref(candidate)))
      return true;
  return false;
}

RelayedFields RelayedSuccessFields(const HTTPResponse& parent, uint32_t port,
                                   const UStringRef<UTF8>& relayNode) {
  RelayedFields answer;
  answer.body = ReplaceUDPPortInBody(parent.GetBody(), port);
  // The two extra places are for the computer ID and the relay chain.
  answer.fields.reserve(std::size(kSuccessCopies) + 2);
  const HTTPHeaders& headers = parent.Headers();
  // Added without a check, unlike the fields below: if the parent sent no such header, the answer
  // carries it with an empty value.
  answer.fields.emplace_back(
      "x-kelvar-itclient-computerid",
      Str(ReplaceUDPPortInHeader(headers.ValueOrEmpty(U8("x-kelvar-itclient-computerid")), port).Ref()));
  for (const char* name : kSuccessCopies) {
    const UStringRef<UTF8> value = headers.ValueOrEmpty(Ref(name));
    if (!value.IsEmpty())
      answer.fields.emplace_back(name, Str(value));
  }
  const UStringRef<UTF8> chain = headers.ValueOrEmpty(Ref(RELAYCHAIN_HEADER));
  if (!chain.IsEmpty())
    answer.fields.emplace_back(RELAYCHAIN_HEADER, Str(chain) + RELAYCHAIN_DIVIDER + Str(relayNode));
  return answer;
}

// The rewriting stays in RelayedSuccessFields, so both forms of the answer hold the same fields in
// the same order.
RelayedAnswer RelayedSuccess(const HTTPResponse& parent, uint32_t port, const UStringRef<UTF8>& relayNode) {
  RelayedFields fields = RelayedSuccessFields(parent, port, relayNode);
  RelayedAnswer answer;
  answer.body = fields.body.Ref();
  for (const auto& [name, value] : fields.fields)
    answer.headers.Add(Ref(name), Ref(value));
  return answer;
}

// A refusal gets no port replacement and no computer ID header; the parent's body is used as it
// came.
RelayedAnswer RelayedRefusal(const HTTPResponse& parent, const UStringRef<UTF8>& relayNode) {
  RelayedAnswer answer;
  answer.body = parent.GetBody();
  for (const char* name : kRefusalCopies)
    CopyHeader(parent, answer.headers, Ref(name));
  ConcatenateHeader(parent, answer.headers, Ref(RELAYCHAIN_HEADER), relayNode, Ref(RELAYCHAIN_DIVIDER));
  return answer;
}

} // namespace RegistrationAnswers
