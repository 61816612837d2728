#include "gather/MastheadFromURL.h"

#include <optional>

#include "core/TextView.h"
#include "net/GatherURLInfo.h"
#include "platform/FileLoop.h"
#include "relay/DeploymentMastheadLocation.h"
#include "sitefiles/FileListReading.h"
#include "trust/CustomSiteSignaturePolicy.h"
#include "trust/FileListSignaturePolicy.h"
#include "trust/MastheadCollection.h"
#include "trust/MastheadTypes.h"

namespace {

constexpr MastheadTypeSet kAccepted =
    MastheadTypes::Enterprise | MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite;

// Loads one file into the collection; any failure of that file only skips it.
void TryAdd(MastheadCollection& collection, const FileLocation& file) {
  try {
    collection.AddFromFile(file, kAccepted);
  } catch (...) {
  }
}

// One call, not a test and a get: another thread may replace the item in between.
std::optional<MastheadItem> Held(const MastheadCollection& collection, const URL& lookup) {
  try {
    return collection.GetMastheadWithGatherURL(lookup);
  } catch (const MastheadDoesNotExistException&) {
    return std::nullopt;
  }
}

// The files of one folder, in byte order, until the collection holds a masthead for the URL.
std::optional<MastheadItem> SearchFolder(MastheadCollection& collection, const URL& lookup,
                                         const FileLocation& folder, const char* pattern) {
  for (FileLoop loop(folder, TextView::Ref(pattern), false); loop.Unfinished(); ++loop) {
    const FileItem& item = *loop;
    if (!item.IsFile())
      continue;
    TryAdd(collection, item.Location());
    if (std::optional<MastheadItem> found = Held(collection, lookup))
      return found;
  }
  return std::nullopt;
}

std::optional<MastheadItem> Search(MastheadCollection& collection, const URL& lookup,
                                   const GatherOptionsManager& options,
                                   const FileLocation& clientMastheadFile) {
  if (!clientMastheadFile.IsEmpty()) {
    // A missing file fails its load like any other bad file.
    TryAdd(collection, clientMastheadFile);
    if (std::optional<MastheadItem> found = Held(collection, lookup))
      return found;
  }
  const FileLocation actionSite = options.GetClientActionSiteFolder();
  if (std::optional<MastheadItem> found = SearchFolder(collection, lookup, actionSite, "*.?vdm"))
    return found;
  if (std::optional<MastheadItem> found =
          SearchFolder(collection, lookup, actionSite.Sibling(FileName(U8("__Global"))), "*.*vdm"))
    return found;
  return SearchFolder(collection, lookup, options.GetGatherDBDataPath().Child(FileName(U8("gather"))),
                      "*.?vdm");
}

} // namespace

MastheadItem GetMastheadFromURL(const URL& url, const GatherOptionsManager& options,
                                const FileLocation& clientMastheadFile) {
  const GatherURLInfo info(url);
  const URL lookup = info.IsCustomSite() || info.IsOperatorSite() ? info.BuildActionSiteURL() : url;
  MastheadCollection& collection = MastheadCollection::The();
  if (std::optional<MastheadItem> found = Held(collection, lookup))
    return *found;
  std::optional<MastheadItem> found;
  try {
    found = Search(collection, lookup, options, clientMastheadFile);
  } catch (...) {
    // A folder that cannot be listed ends the search like finding nothing; the caller decides what a
    // missing masthead means for the gather.
  }
  if (!found)
    throw NoMastheadMatchesURL();
  return *found;
}

MastheadItem GetMastheadFromURL(const URL& url, const GatherOptionsManager& options) {
  return GetMastheadFromURL(url, options, DeploymentMastheadLocationAsRead());
}

void ParseAndVerifySiteFileList(const URL& site, const GatherOptionsManager& options,
                                const FileLocation& file, STDFileList& list, FileListHeaderSet& headers) {
  const GatherURLInfo info(site);
  const MastheadItem masthead = GetMastheadFromURL(site, options);
  if (info.IsCustomSite()) {
    const CustomSiteSignaturePolicy policy(masthead.Signatures(), info.SiteTag(),
                                           CustomSiteSignaturePolicy::kOwnerOrUser);
    ReadSTDFileList(file, 0, list, policy, headers, nullptr);
    return;
  }
  const uint32_t operatorSite = info.IsOperatorSite() ? static_cast<uint32_t>(info.OperatorSiteNumber()) : 0;
  FileListSignaturePolicy policy(true, operatorSite, operatorSite > 0, false, UStringRef<UTF8>());
  policy.SetKeys(masthead.Signatures());
  ReadSTDFileList(file, 0, list, policy, headers, nullptr);
}
