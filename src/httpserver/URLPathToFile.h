#pragma once

// Which file below a document root a request path names. Each path component is percent-decoded and
// placed inside the directory reached so far, so no spelling of a component ("..", an encoded "/" or "\",
// a NUL) can leave the root or cut a name short. Names are read as UTF-8; a caller that serves a tree named
// in another encoding passes it as a fall-back, tried for directories always and for files when no file
// of the UTF-8 reading exists.

#include <optional>

#include "net/HTTPHeaders.h"
#include "net/URLPath.h"
#include "platform/FileLocation.h"
#include "text/NamedEncoding.h"

struct URLPathToFileResult {
  // 0 when location names what to send (which may still be missing or a directory); else 400 or 404.
  HTTP::StatusCode status = 0;
  FileLocation location;
};

// Never throws: a component that cannot be decoded or converted is answered 400.
URLPathToFileResult MapURLPathToFile(const FileLocation& root, const URLPath& path,
                                     const IANANamedTextEncoding& encoding);

// A regular file, or a link to one.
bool IsExistingRegularFile(const FileLocation& location);
