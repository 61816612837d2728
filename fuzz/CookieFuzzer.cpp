// Random bytes as a "Cookie" and a "Set-Cookie" value: only InvalidMIMEData may escape, a list never exceeds
// its limit, and cookies written from what was read read back with the same names and values (the names and
// values of atoms, which hold no separator).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/HTTPCookie.h"
#include "formats/StructuredField.h"

namespace {

bool Plain(const CopiedUString<UTF8>& text) {
  for (const uint8_t b : text.Ref())
    if (b <= ' ' || b == '"' || b == '(' || b == '[' || b == ';' || b == '=' || b == ')' || b == ',' ||
        b == '.' || b == ':' || b == '<' || b == '>' || b == '@' || b == '\\' || b == ']')
      return false;
  return !text.IsEmpty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ConstData bytes(data, static_cast<uint32_t>(size));
  HTTPCookieReceiver receiver;
  StructuredFieldMaker maker;
  std::vector<HTTPCookie> cookies;
  try {
    StartReceiveAndEnd(maker(receiver.CookieReader(cookies)), bytes);
  } catch (const InvalidMIMEData&) {
    cookies.clear();
  }
  if (cookies.size() > HTTPCookieReceiver::kMaximumCookies)
    std::abort();
  HTTPCookie single;
  try {
    StartReceiveAndEnd(maker(receiver.SetCookieReader(single)), bytes);
  } catch (const InvalidMIMEData&) {
  }

  std::vector<HTTPCookie> plain;
  for (const HTTPCookie& c : cookies)
    if (Plain(c.name) && Plain(c.value))
      plain.push_back(c);
  if (plain.empty())
    return 0;
  const std::string text = MakeCookieText(plain);
  std::vector<HTTPCookie> again;
  StartReceiveAndEnd(maker(receiver.CookieReader(again)),
                     ConstData(text.data(), static_cast<uint32_t>(text.size())));
  if (again.size() != plain.size())
    std::abort();
  for (size_t i = 0; i < plain.size(); ++i)
    if (!(again[i].name == plain[i].name) || !(again[i].value == plain[i].value))
      std::abort();
  return 0;
}
