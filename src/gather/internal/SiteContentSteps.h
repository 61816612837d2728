#pragma once

// The file steps that the checks of a site's content (gather/SiteContent.h) and the gather context's loading
// of a version (gather/SiteGatherContext.cpp) share; defined once, in SiteContent.cpp.

#include <openssl/evp.h>

#include <cstdint>

#include "platform/FileLocation.h"
#include "platform/FileOperations.h"
#include "platform/TemporaryFile.h"
#include "sitefiles/STDFileList.h"
#include "trust/AllowableHashAlgorithms.h"

namespace SiteContentSteps {

// The chunk in which files are copied and expanded.
inline constexpr uint32_t kCopyChunk = 1u << 16;

bool IsPlainFile(const FileLocation& location);
bool Exists(const FileLocation& location);

// A directory of its own below the unpack location (made when missing), removed with its content when the
// step ends, whatever way it ends.
class UnpackDirectory {
public:
  explicit UnpackDirectory(const FileLocation& unpackLocation) : directory_(Created(unpackLocation)) {}
  const FileLocation& Location() const noexcept { return directory_.Location(); }

private:
  static const FileLocation& Created(const FileLocation& location) {
    CreateDirectoryTree(location);
    return location;
  }
  TemporaryDirectoryLocation directory_;
};

// The best allowed hash of the item with its digest, or none.
struct ExpectedHash {
  const OpenSSLHashValue* value = nullptr;
  const EVP_MD* digest = nullptr;
  bool Usable() const noexcept { return value != nullptr && digest != nullptr; }
};

ExpectedHash BestHash(const HashAlgorithms& algorithms, const STDFileItem& item);
// Whether the file is there, plain, with the expected hash.
bool Matches(const FileLocation& file, const ExpectedHash& expected);
// The cache never has an entry replaced and is shared by concurrent gathers: a copy lands beside its
// target first and is renamed into place, so that no reader sees half a file; an entry already there stays.
void CopyIntoCache(const FileLocation& source, const FileLocation& target);
// The site folder is this gather's own until it is committed, which makes it durable as a whole: a copy into
// it needs no flush of its own. Makes the folders above a file that a path item needs.
void CopyIntoSite(const FileLocation& source, const FileLocation& target);
// Where a file of the list goes in the hash cache when no copy is there yet: its cache name when it has
// one, else the name of its best hash.
FileLocation CacheTarget(const FileLocation& cache, const FileLocation& lookedUp, const STDFileItem& item,
                         const OpenSSLHashValue& best);

} // namespace SiteContentSteps
