#pragma once

// A name that comes from outside (a site file list, a directory archive, a URL path) becomes a location
// only through MakeSafeSubLocation, so that no such name can reach a place above the directory it is put
// in, whatever separators, dots or NUL bytes it holds.

#include <string>
#include <vector>

#include "core/Text.h"
#include "platform/FileLocation.h"
#include "platform/FileName.h"

// parent extended by the components of relativePath, one child name each: "/" and "\" both separate,
// empty and "." components are dropped, and everything from the first NUL on is ignored. A ".." component
// raises IllegalFileName: it is refused rather than resolved, so a name never climbs, not even inside the
// path it came with. With nothing left the result is parent itself.
FileLocation MakeSafeSubLocation(const FileLocation& parent, const UStringRef<UTF8>& relativePath);

namespace SafeSubLocationInternal {
// The components of the text up to its first NUL, split at every "/" and "\" (empty ones included).
std::vector<std::string> BreakPath(const UStringRef<UTF8>& path);
// Drops empty and "." components; IllegalFileName for "..".
void ResolvePath(std::vector<std::string>& components);
} // namespace SafeSubLocationInternal
