#pragma once
// Locations as "file" URLs and back.
#include "net/URL.h"
#include "net/URLInfo.h"
#include "platform/FileLocation.h"

namespace UnixPlatform {

// file:// and the path, each component percent-encoded as a path segment; doubled "/" come out as one.
// UnrepresentableBinaryStringU8 for a byte-held location whose bytes are not UTF-8.
URL MakeFileURL(const UnixPlatform::FileLocation& location);
// The same as MakeFileURL: no "/" is added for a directory.
URL MakeDirectoryURL(const UnixPlatform::FileLocation& location);
// The location the URL's path names, segments percent-decoded; scheme, host, query and fragment are ignored.
// NoPathError for a URL without a path.
UnixPlatform::FileLocation ResolveFileURL(const URLInfo& url);

} // namespace UnixPlatform
