#include "diagnostics/SessionToken.h"

#include <vector>

#include "crypto/SecureRandom.h"
#include "text/Format.h"
#include "text/HTMLEscaping.h"

InvalidSessionToken::InvalidSessionToken() : ExceptionPL("Invalid session token") {}

SessionToken::SessionToken(const UStringRef<UTF8>& text) : SessionToken(text, TimeMark::Now()) {}

SessionToken::SessionToken(const UStringRef<UTF8>& text, TimeMark created) : created_(created) {
  if (text.SizeInUnits() > kMaximumBytes)
    throw InvalidSessionToken();
  text_ = CopiedUString<UTF8>(text);
}

AutoUString<UTF8> RelayDiagnosticsLoginRnd() {
  const std::vector<unsigned char> bytes = SecureRandomBytes(16);
  return SHA1Base64(ConstData(bytes.data(), bytes.data() + bytes.size()));
}

namespace {

AutoUString<UTF8> Message(const UStringRef<UTF8>& key) {
  const AutoUString<UTF8> text = MakeUString(UFormat(key, key));
  return MakeUString<UTF8>(EscapeHTML(text.Ref(), 0).Ref());
}

} // namespace

AutoUString<UTF8> RelayDiagnosticsLoginOut(const UStringRef<UTF8>& nonce) {
  const AutoUString<UTF8> title = Message(U8("Relay Diagnostics Login page"));
  const AutoUString<UTF8> text =
      Message(U8("Please, enter the password to access the Relay Diagnostics page:"));
  const AutoUString<UTF8> password = Message(U8("Password"));
  const AutoUString<UTF8> login = Message(U8("Login"));
  const AutoUString<UTF8> rnd = MakeUString<UTF8>(EscapeHTML(nonce, 0).Ref());
  return MakeUString(
      UFixedFormat("<html><head>\t<title>{title}</title></head><body>\t"
                   "<form action=\"/rd\" method=\"POST\">"
                   "\t\t{text}"
                   "\t\t<br />"
                   "\t\t<input type=\"password\" placeholder=\"{password}\" name=\"password\" />"
                   "\t\t<br />"
                   "\t\t<input type=\"submit\" value=\"{login}\" />"
                   "\t\t<input type=\"hidden\" name=\"rnd\" value=\"{rnd}\" />"
                   "\t</form></body></html>") +
      title.Ref() + text.Ref() + password.Ref() + login.Ref() + rnd.Ref());
}
