/*
 * Builds a folder name from decimal numbers and joins it to the parent location.
 */
#include "sitefiles/MirroredSiteLocation.h"

#include <string>

#include "core/VersionChecksum.h"

FileLocation MakeMirroredSiteLocation(const FileLocation& parent, unsigned long siteID, unsigned long version,
                                      ConstManyVersionRef manyVersion) {
  std::string name;
  // Site 12 at version 7 gives enterprisemirror_12_7, or manymirror_12_7_ and the CRC when any
  // part is nonzero.
  if (manyVersion == ManyVersionZero())
    name = "enterprisemirror_" + std::to_string(siteID) + "_" + std::to_string(version);
  else
    name = "manymirror_" + std::to_string(siteID) + "_" + std::to_string(version) + "_" +
           std::to_string(CRC(manyVersion));
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  return FileLocation(parent, UStringRef<UTF8>(bytes, bytes + name.size()));
}
