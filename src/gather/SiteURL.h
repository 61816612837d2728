#pragma once

// The addresses the site requests hand out for the mirror and mailbox files below the web root.

#include "core/DebuggableException.h"
#include "core/UString.h"
#include "platform/FileLocation.h"

// A location handed to BuildSiteURL that does not lie below the root it was given.
class LocationNotBelowWebRoot : public DebuggableException {};

// The URL by which a file or folder below the web root is fetched: the base URL (setting "Hostname", made
// once per process) with the names between root and location as its path, trailing "/" on request.
// LocationNotBelowWebRoot when the walk up from location never meets root.
CopiedUString<UTF8> BuildSiteURL(const FileLocation& root, const FileLocation& location, bool trailingSlash);
