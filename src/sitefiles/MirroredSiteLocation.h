#pragma once

// Every gathered site version lies in a folder of its own below the mirror content directory. The folder's
// name is made from the site's number and version, and for a many-part version from the version's CRC, so
// that two versions of one site never share a folder and the name stays short whatever the version holds.

#include "core/ManyVersion.h"
#include "platform/FileLocation.h"

// "enterprisemirror_<siteID>_<version>" when manyVersion is the zero version (all zero parts included),
// else "manymirror_<siteID>_<version>_<CRC of manyVersion>", all in decimal; a child of parent.
FileLocation MakeMirroredSiteLocation(const FileLocation& parent, unsigned long siteID, unsigned long version,
                                      ConstManyVersionRef manyVersion);
