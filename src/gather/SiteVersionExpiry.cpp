#include "gather/SiteVersionExpiry.h"

#include <string>
#include <string_view>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "gather/MirrorDirectoryLock.h"
#include "platform/FileLoop.h"
#include "platform/FileOperationsWithRetry.h"

uint32_t LowestKeptSiteVersion(uint32_t currentVersion, uint32_t versionsToKeep) noexcept {
  // At least the current one; counted below it so that nothing wraps at the top of the range.
  const uint32_t below = versionsToKeep == 0 ? 0 : versionsToKeep - 1;
  return below >= currentVersion ? 0 : currentVersion - below;
}

void RemoveExpiredSiteVersions(const FileLocation& directory, uint32_t siteID, uint32_t currentVersion,
                               uint32_t versionsToKeep) {
  const std::string prefix = "enterprisemirror_" + std::to_string(siteID) + "_";
  RemoveExpiredSiteVersions(directory, TextView::Ref(prefix), currentVersion, versionsToKeep);
}

void RemoveExpiredSiteVersions(const FileLocation& directory, const UStringRef<UTF8>& prefix,
                               uint32_t currentVersion, uint32_t versionsToKeep) {
  const uint32_t low = LowestKeptSiteVersion(currentVersion, versionsToKeep);
  const std::string pattern = std::string(TextView::StdView(prefix)) + "*";
  for (FileLoop loop(directory, TextView::Ref(pattern), false); loop.Unfinished(); ++loop) {
    const FileItem& item = *loop;
    if (!item.IsDirectory())
      continue;
    const FileName name = item.Name();
    if (name.IsBinary())
      continue;
    const std::string_view text = TextView::StdView(name.NameText().Ref());
    if (text.size() <= prefix.SizeInUnits())
      continue;
    // A stray folder of the prefix ("..._old") is not a version; it must not end the walk with the later
    // versions left on disk.
    uint32_t version = 0;
    if (TryReadAsciiDecimalNumeral(TextView::Bytes(text.substr(prefix.SizeInUnits())), version) !=
        ReadNumeralResult::Read)
      continue;
    if (version >= low)
      continue;
    // A folder a gather or an archive is writing stays until they are done with it.
    if (MirrorDirectoryLock::The().IsLocked(item.Location()))
      continue;
    // A link named like a version loses only the link: the delete never follows it out of the directory.
    ForceDeleteRecursive(item.Location());
  }
}
