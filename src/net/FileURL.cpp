#include "net/FileURL.h"

#include "net/URLPath.h"
#include "text/PercentEncoding.h"

namespace UnixPlatform {

URL MakeFileURL(const UnixPlatform::FileLocation& location) {
  URLBuilder builder;
  builder.Scheme("file").Authority(URLEncodedData(U8("")));
  const UStringRef<UTF8> path = location.PathRef();
  URLPathBuilder segments;
  segments.Absolute();
  // Empty pieces add nothing: the builder puts one "/" before a segment only where none ends the path.
  const unsigned char* start = path.begin();
  const unsigned char* const end = path.end();
  while (start != end) {
    const unsigned char* slash = start;
    while (slash != end && *slash != '/')
      ++slash;
    if (slash != start)
      segments.Add(UStringRef<UTF8>(start, slash));
    start = slash == end ? end : slash + 1;
  }
  builder.Path(segments.Result().Text());
  return builder.Finish();
}

URL MakeDirectoryURL(const UnixPlatform::FileLocation& location) {
  return MakeFileURL(location);
}

UnixPlatform::FileLocation ResolveFileURL(const URLInfo& url) {
  AutoUString<UTF8> text = MakeUString(U8("/"));
  bool first = true;
  // Whole segments, ";" parameters included; an escaped "/" decodes into the text and adds a level.
  for (URLPathLoop loop(url.Path(), URLPathLoop::AtStart()); !loop.Finished(); ++loop) {
    if (!first)
      text += U8("/");
    first = false;
    text += PercentDecodeUTF8(loop.Current().Text()).Ref();
  }
  return UnixPlatform::FileLocation(text);
}

} // namespace UnixPlatform
