#pragma once
// Re-encoding of a URL's path so that every segment carries only unreserved bytes unescaped: two spellings
// of one path (a~ and a%7e) become one, while an escaped "/" stays escaped inside its segment. It lives with
// the URL model it walks; the byte-level percent encoding is in text/PercentEncoding.
#include "net/URL.h"
#include "text/NamedEncoding.h"

// A URL without a path comes back unchanged; scheme, authority, query and fragment always do.
URL PercentEncodeURL(const URL& url);
// The same, with each segment decoded twice (so %2541 becomes A) and its text expressed in encoding; a
// character the encoding lacks throws CharacterSetResult.
URL PercentEncodeURLWithEncoding(const URL& url, const IANANamedTextEncoding& encoding);
