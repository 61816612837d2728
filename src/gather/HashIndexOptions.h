#pragma once

// What the download hash index reads of its settings. The gather options answer it; the index itself lives
// with the downloads, above gather, and receives the options under this type only.

#include <cstdint>

#include "platform/FileLocation.h"

class HashIndexOptions {
public:
  virtual ~HashIndexOptions();
  virtual FileLocation GetHashIndexPath() const = 0;
  virtual FileLocation GetUrlIndexPath() const = 0;
  virtual FileLocation GetIndexerTriggerPath() const = 0;
  // The bound, in seconds, of the doubling wait for the indexer.
  virtual uint32_t GetIndexerWaitTime() const = 0;
  virtual bool GetHasHashIndex() const = 0;
  virtual bool GetHasUrlIndex() const = 0;
};
