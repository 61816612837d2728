#pragma once

// Where report files go, as the intake, the collection writers and the forwarders see it: the report
// directories, the optional carbon-copy directories and the numbered-file sources. Only the configuration
// implements it; users depend on this much of it.

#include "core/Holders.h"
#include "platform/FileLocation.h"

class PostResultsFileLocations {
public:
  virtual ~PostResultsFileLocations() = default;

  virtual FileLocation TemporaryDirectory() const = 0;
  virtual FileLocation NormalCollectionDirectory() const = 0;
  virtual FileLocation FastCollectionDirectory() const = 0;
  virtual FileLocation ForwardingDirectory() const = 0;
  virtual FileLocation DebugDirectory() const = 0;
  // Null when the directory is not configured or cannot be made.
  virtual NullOr<FileLocation> NormalInputCarbonCopyDirectory() const = 0;
  virtual NullOr<FileLocation> FastInputCarbonCopyDirectory() const = 0;
  virtual NullOr<FileLocation> NormalRawCarbonCopyDirectory() const = 0;
  virtual NullOr<FileLocation> FastRawCarbonCopyDirectory() const = 0;
  // Each name is handed out once.
  virtual FileLocation NextNormalCollectionDirectoryFile() = 0;
  virtual FileLocation NextFastCollectionDirectoryFile() = 0;
  virtual FileLocation NextForwardingDirectoryFile() = 0;
  // Null while no raw carbon copy is configured.
  virtual NullOr<FileLocation> NextNormalRawCarbonDirectoryFile() = 0;
  virtual NullOr<FileLocation> NextFastRawCarbonDirectoryFile() = 0;
};
