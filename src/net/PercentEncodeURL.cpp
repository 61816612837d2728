#include "net/PercentEncodeURL.h"

#include "net/URLEncoder.h"
#include "net/URLInfo.h"
#include "net/URLPath.h"
#include "text/PercentEncoding.h"

namespace {

template <class Reencode>
URL ReencodePath(const URL& url, Reencode reencode) {
  const URLInfo info(url);
  if (!info.HasPath())
    return url;
  const URLPath path = info.Path();
  URLBuilder builder(info);
  builder.RemovePath();
  URLPathBuilder segments = builder.Path();
  if (path.IsAbsolute())
    segments.Absolute();
  for (URLPathLoop loop(path, URLPathLoop::AtStart()); !loop.Finished(); ++loop) {
    const AutoUString<UTF8> decoded = URLEncodedData(loop.Current().Text()).DecodedUText();
    // The result holds only unreserved bytes and "%", which the builder leaves as they are.
    segments.Add(reencode(decoded.Ref()).Ref());
  }
  return segments.End().Finish();
}

} // namespace

URL PercentEncodeURL(const URL& url) {
  return ReencodePath(
      url, [](const UStringRef<UTF8>& text) { return PercentEncodeUTF8(text, URLEncoder::Unreserved()); });
}

URL PercentEncodeURLWithEncoding(const URL& url, const IANANamedTextEncoding& encoding) {
  return ReencodePath(url, [&encoding](const UStringRef<UTF8>& text) {
    const AutoUString<UTF8> twice = PercentDecodeUTF8(text);
    return PercentEncodeToUTF8WithEncoding(twice.Ref(), encoding, URLEncoder::Unreserved(),
                                           CharacterSet::StopOnInvalidCharacter);
  });
}
