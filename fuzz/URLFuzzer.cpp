// Random bytes as URL texts: every accessor behind its presence test, resolution against a fixed base, the
// URL itself and a second text, builder round trips, and the order's agreement with equality. The input
// is split at its first newline into two URL texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "net/URL.h"
#include "net/URLInfo.h"
#include "net/URLPath.h"

namespace {

using FuzzSupport::Check;

// Touches every byte of a view, so that a view outside its text shows up under the address sanitizer.
unsigned Touch(const UStringRef<UTF8>& text) {
  unsigned sum = 0;
  for (const unsigned char* p = text.begin(); p < text.end(); ++p)
    sum += *p;
  return sum;
}

unsigned Accessors(const URL& url) {
  const URLInfo info(url);
  unsigned sum = Touch(info.UTextWithoutFragment());
  sum += info.IsOpaque() + info.HasRelativePath() + info.HasBracketedHost();
  if (info.HasScheme()) {
    sum += Touch(info.Scheme());
    sum += Touch(info.SchemeSpecificPart().Text());
  }
  if (info.HasAuthority()) {
    sum += Touch(info.Authority().Text());
    sum += Touch(info.UHost());
    sum += Touch(info.UnbracketedHost());
    Check(info.EndOfAuthority() >= info.Authority().begin());
  }
  if (info.HasUserInfo())
    sum += Touch(info.UserInfo().Text());
  if (info.HasPort()) {
    try {
      sum += info.Port();
    } catch (const InvalidPortNumber&) {
    }
  }
  if (info.HasPath()) {
    const URLPath path = info.Path();
    sum += Touch(path.Text());
    for (URLPathLoop loop(path, URLPathLoop::AtStart()); !loop.Finished(); ++loop)
      sum += Touch(loop.Current().Text());
    for (URLPathLoop loop(path, URLPathLoop::AtEnd()); !loop.Finished(); --loop)
      sum += Touch(loop.Current().Name());
    Check(HasPathComponent(0, path) == !URLPathLoop(path, URLPathLoop::AtStart()).Finished());
    if (HasPathComponent(0, path)) {
      sum += Touch(FirstComponent(path).Text()) + Touch(LastComponent(path).Text());
      sum += Touch(LastComponentName(info).Ref());
      Check(LastComponentName(info).SizeInUnits() <= 256);
    }
    sum += Touch(PopLastComponent(path).Text());
    sum += Touch(RemoveDotSegments(path).Text());
  }
  if (info.HasQuery())
    sum += Touch(info.Query().Text());
  if (info.HasFragment())
    sum += Touch(info.Fragment().Text());
  sum += url.EndsWith(U8("a"));
  return sum;
}

// A host without ":", or one IPv6-style literal in brackets. Other hosts holding ":" (a "[" in the user
// info, a second port separator) are split differently once the builder has bracketed them.
bool PlainHost(const URLInfo& info) {
  if (!info.HasAuthority())
    return true;
  const UStringRef<UTF8> host = info.UHost();
  unsigned colons = 0, opens = 0, closes = 0;
  for (const unsigned char* p = host.begin(); p < host.end(); ++p) {
    colons += *p == ':';
    opens += *p == '[';
    closes += *p == ']';
  }
  if (colons == 0)
    return opens == 0 && closes == 0;
  return opens == 1 && closes == 1 && info.HasBracketedHost();
}

// The builder's rendering is a fixed point after one pass.
void RoundTrip(const URL& url) {
  try {
    const URL once = URLBuilder(url).Finish();
    const URL twice = URLBuilder(once).Finish();
    Check(!PlainHost(URLInfo(url)) || once.UTextWithFragment() == twice.UTextWithFragment());
  } catch (const InvalidPortNumber&) {
  }
}

void Order(const std::vector<URL>& urls) {
  const std::size_t n = urls.size();
  for (std::size_t i = 0; i < n; ++i) {
    Check(urls[i] == urls[i] && !(urls[i] < urls[i]));
    for (std::size_t j = 0; j < n; ++j) {
      const bool less = urls[i] < urls[j], more = urls[j] < urls[i], equal = urls[i] == urls[j];
      Check(int(less) + int(more) + int(equal) == 1);
      Check(equal == (urls[j] == urls[i]));
      for (std::size_t k = 0; k < n; ++k) {
        if (less && urls[j] < urls[k])
          Check(urls[i] < urls[k]);
        if (equal && urls[j] == urls[k])
          Check(urls[i] == urls[k]);
      }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096)
    return 0;
  const unsigned char* const begin = data;
  const unsigned char* const end = data + size;
  const void* newline = size == 0 ? nullptr : std::memchr(begin, '\n', size);
  const unsigned char* const split = newline ? static_cast<const unsigned char*>(newline) : end;
  const URL a(UStringRef<UTF8>(begin, split));
  const URL b(UStringRef<UTF8>(split < end ? split + 1 : end, end));
  static const URL base(U8("http://u@a:81/b/c/d;p?q#f"));

  unsigned sum = Accessors(a) + Accessors(b);
  RoundTrip(a);
  RoundTrip(b);

  std::vector<URL> urls = {a, b};
  // Resolution copies authorities through URLBuilder::Authority, which refuses user info that is not ASCII.
  try {
    // The base always has a scheme, so the result does too and resolves to itself. Not so for an opaque
    // reference: its "?" is path, and once dot-segment removal has made that path absolute it starts a query.
    const URL resolved = a + base;
    sum += Accessors(resolved);
    const URL again = resolved + base;
    Check(URLInfo(a).IsOpaque() || again.UTextWithFragment() == resolved.UTextWithFragment());
    urls.push_back(resolved);
  } catch (const URLEncodedDataNonAscii&) {
  }
  try {
    const URL self = a + a;
    sum += Accessors(self);
    urls.push_back(self);
  } catch (const URLEncodedDataNonAscii&) {
  }
  try {
    const URL other = a + b;
    sum += Accessors(other);
    URL copy = a;
    copy += b;
    Check(copy.UTextWithFragment() == other.UTextWithFragment());
    urls.push_back(other);
  } catch (const URLEncodedDataNonAscii&) {
  }
  try {
    urls.push_back(URLBuilder(a).Finish());
  } catch (const InvalidPortNumber&) {
  }
  Order(urls);
  return sum == 0xFFFFFFFFu ? 1 : 0;
}
