// The content of one site version: difference files and archives come from the parent, so none of it is
// trusted. Archives are unpacked only below a temporary directory of the unpack location, bounded by the
// size the listing announced; a file reaches the site folder or the shared hash cache only after its hash
// matched the signed list (difference files are checked as they are applied).

#include "gather/SiteContent.h"

#include <map>
#include <string>
#include <vector>

#include "core/Streams.h"
#include "crypto/Digest.h"
#include "gather/GatherURLFetch.h"
#include "gather/internal/SiteContentSteps.h"
#include "net/URLInfo.h"
#include "net/URLPath.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "platform/NamedLogLine.h"
#include "platform/SafeSubLocation.h"
#include "platform/TemporaryFile.h"
#include "sitefiles/BinaryDifference.h"
#include "sitefiles/DirectoryArchive.h"
#include "text/Exceptions.h"
#include "text/PercentEncoding.h"
#include "trust/AllowableHashAlgorithms.h"

using namespace SiteContentSteps;

namespace {

// Marks a difference inside an unpacked archive: for the file "a.txt" the archive may hold "a.txt"
// whole or "__dif_a.txt".
constexpr const char* kDifferencePrefix = "__dif_";

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

// Only a view: the string must outlive it. A temporary passed in lasts just to the end of the
// calling statement.
UStringRef<UTF8> Ref(const std::string& text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

void Log(const char* name, const std::string& line) {
  WriteNamedLogLine(Ref(name), Ref(line));
}

FileLocation Child(const FileLocation& folder, const std::string& name) {
  return folder.Child(FileName(Ref(name)));
}

// The difference commands of one file applied to its old copy, into a new file.
void ExpandDifference(const FileLocation& difference, const FileLocation& old, const FileLocation& target) {
  const FileReadingPath oldPath(old, false);
  FileReader reference(oldPath, 0);
  const FileWritingPath out(target, FileWritingPath::OpenNewFileOrAsNewFile{});
  FileDataSink sink;
  // Commands flow from the difference file through DifferenceMaker into the expander, which has
  // the old copy as its reference and the new file as its output.
  DifferenceExpander expander(reference, sink(out, 0));
  DifferenceMaker commands(expander);
  const FileReadingPath commandPath(difference, false);
  FileReader reader(commandPath, 0);
  std::vector<unsigned char> chunk(kCopyChunk);
  commands.Start();
  for (;;) {
    // A new Buffer over the same memory for each turn, so WrittenLength tells what this read
    // brought; zero means the end of the file.
    Buffer b(Data(chunk.data(), static_cast<uint32_t>(chunk.size())));
    reader >> b;
    if (b.WrittenLength() == 0)
      break;
    commands.Receive(b.Written());
  }
  // Start, the Receive calls and ReceiveEnd must come in this order. An exception before this
  // point can leave a partial target, which the caller must not use.
  commands.ReceiveEnd();
}

} // namespace

namespace SiteContentSteps {

// False for a folder as well as for a path whose status cannot be read. The callers rely on this,
// since a cache lookup without a copy yields the cache folder itself.
bool IsPlainFile(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  return info.Set(location) == 0 && S_ISREG(info.TargetStatus().st_mode);
}

bool Exists(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  return info.Set(location) == 0 && info.Exists();
}

ExpectedHash BestHash(const HashAlgorithms& algorithms, const STDFileItem& item) {
  ExpectedHash best;
  best.value = AllowableHashAlgorithms::ChooseBestHash(algorithms, item.hashes);
  // Without an acceptable hash the value stays null and no digest is chosen, so callers test
  // Usable() before they dereference it.
  if (best.value != nullptr)
    best.digest = GetSignatureMD(*best.value);
  return best;
}

bool Matches(const FileLocation& file, const ExpectedHash& expected) {
  // The file test comes first, so a missing file is a mismatch and is never opened for hashing.
  // The expected value must not be null.
  return IsPlainFile(file) && HashFile(file, expected.digest, 0) == *expected.value;
}

void CopyIntoCache(const FileLocation& source, const FileLocation& target) {
  if (Exists(target))
    return;
  // Staged in the target's own folder, so the move stays within that folder and a half-copied file
  // never bears the final name.
  TemporaryFileLocation staged(target.Parent());
  ForceCopyFile(source, staged.Location());
  try {
    MoveFile(staged.Location(), target);
  } catch (const FileFoundError&) {
    // Another gather placed the same content first.
  }
}

void CopyIntoSite(const FileLocation& source, const FileLocation& target) {
  // The item's name can contain subfolders, so these are made first. The old file is then removed,
  // so a differing earlier version does not stay in place.
  CreateDirectoryTree(target.Parent());
  ForceNonexistence(target);
  CopyFile(source, target);
}

FileLocation CacheTarget(const FileLocation& cache, const FileLocation& lookedUp, const STDFileItem& item,
                         const OpenSSLHashValue& best) {
  // The looked-up place is used only if the item has an haURLName and the lookup gave more than
  // the cache folder. Otherwise the name is built from the hash: hex "0a1b" with algorithm name
  // "sha256" gives "0a1b.sha256".
  if (!item.haURLName.Ref().IsEmpty() && lookedUp.PathText() != cache.PathText())
    return lookedUp;
  return Child(cache, Text(best.AsHexUString().Ref()) + "." + Text(best.GetAlgorithmName().Ref()));
}

} // namespace SiteContentSteps

AutoUString<UTF8> DecodedURLFileName(const URL& url) {
  const URLInfo info(url);
  if (!info.HasPath())
    throw URLHasNoLastComponent();
  // The loop starts at the end, so its first component is the last of the path: "/a/b%20c.txt"
  // gives "b c.txt". Finished at once means that the path has no component.
  const URLPathLoop loop(info.Path(), URLPathLoop::AtEnd());
  if (loop.Finished())
    throw URLHasNoLastComponent();
  // Decoding comes after the split, so "%2F" can put a slash into the name; users of the result
  // must not take it for a single plain file name.
  return PercentDecodeUTF8(loop.Current().Name());
}

FileLocation SiteFileLocation(const FileLocation& siteFolder, const STDFileItem& item) {
  std::string name = Text(DecodedURLFileName(item.url).Ref());
  // Items of this type keep their own subfolder: path "sub" and file "x.bin" give "sub/x.bin".
  // Other types lie directly in the site folder.
  if (Text(item.type.Ref()) == Text(STDFileItem::NonClientFilePathType().Ref()))
    name = Text(item.path.Ref()) + "/" + name;
  return MakeSafeSubLocation(siteFolder, Ref(name));
}

// ---------------------------------------------------------------------------------------------------------
// The check and the whole-version archive, shared by both kinds of site.

bool VerifySiteContent(const STDFileList& list, const GatherSHA1Cache* cache, const FileLocation& siteFolder,
                       const HashAlgorithms& algorithms) {
  // Ordered by path, so that the log names them in a stable order.
  std::map<std::string, FileLocation> corrupted;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    const STDFileItem& item = list[i];
    // With a cache the cached copies are checked, without one the files in the site folder; the
    // removal below acts on the same places.
    const FileLocation location = cache != nullptr ? cache->Lookup(item) : SiteFileLocation(siteFolder, item);
    // The cache's own folder stands for an item without a cached copy.
    if (!IsPlainFile(location))
      return false;
    const ExpectedHash best = BestHash(algorithms, item);
    if (!best.Usable())
      return false;
    // A mismatch does not stop the loop, so one pass finds all of them. Items that share a cached
    // file share a map key, so that file is deleted once.
    if (HashFile(location, best.digest, 0) != *best.value)
      corrupted.emplace(Text(location.PathRef()), location);
  }
  if (corrupted.empty())
    return true;
  Log("debug", "Removing corrupted files: ");
  for (const auto& [path, location] : corrupted) {
    Log("debug", path);
    DeleteFile(location);
  }
  // Still false after the removal: the deleted files have to be obtained again before the content
  // is complete.
  return false;
}

// Builds the new version file by file, trying the cached copy, then the whole file from the
// archive, then the old copy plus a difference. Returns true only if each item of the new list was
// placed; files already placed stay when it returns false.
bool ApplyManyDifferenceArchive(const FileLocation& diffArchive, const ManyDifferencePlaces& places,
                                const STDFileList& oldList, const STDFileList& newList,
                                const HashAlgorithms& algorithms) {
  // Must live until the loop ends, because the whole files and the differences are read from below
  // it.
  const UnpackDirectory unpacked(places.unpackLocation);
  ReadArchive(diffArchive, unpacked.Location(), places.unpackLimit);
  const GatherSHA1Cache& hashCache = *places.cache;
  const FileLocation& cache = places.cacheFolder;
  bool result = true;
  for (uint32_t i = 0; i < newList.Count(); ++i) {
    const STDFileItem& item = newList[i];
    const FileLocation cached = hashCache.Lookup(item);
    const FileLocation target = SiteFileLocation(places.siteFolder, item);
    if (IsPlainFile(cached)) {
      // Content already in the cache needs nothing from the archive, only its copy in the site
      // folder.
      CopyIntoSite(cached, target);
      continue;
    }
    const ExpectedHash best = BestHash(algorithms, item);
    if (!best.Usable())
      throw NoValidHashAlgorithm();
    const UStringRef<UTF8> name = item.name.NameText().Ref();
    const FileLocation whole = MakeSafeSubLocation(unpacked.Location(), name);
    bool placed = Matches(whole, best);
    if (!placed) {
      // Looked up by name and path together, so a file of the same name in another subfolder does
      // not serve as the base.
      const STDFileItem* old = oldList.FindByName(item.name, item.path.Ref());
      const FileLocation oldCopy = old != nullptr ? hashCache.Lookup(*old) : cache;
      const FileLocation difference =
          MakeSafeSubLocation(unpacked.Location(), Ref(kDifferencePrefix + Text(name)));
      if (old != nullptr && IsPlainFile(oldCopy) && IsPlainFile(difference)) {
        try {
          // A file that just failed its hash may lie here, and the expanded result takes the same
          // path.
          ForceNonexistence(whole);
          ExpandDifference(difference, oldCopy, whole);
          placed = Matches(whole, best);
        } catch (const GatherCancelled&) {
          // Must stand before the catch-all, or a cancelled gather would count as one missing file
          // and the loop would go on.
          throw;
        } catch (...) {
          // A difference that cannot be applied is treated like an absent one: the file is
          // reported below and the next item gets its turn.
          placed = false;
        }
      }
    }
    if (!placed) {
      Log("critical", "Unable to find file \"" + Text(target.PathRef()) + "\" in diffsite \"" +
                          Text(diffArchive.PathRef()) + "\"");
      // Going on lets the log name each file that could not be placed, not just the first.
      result = false;
      continue;
    }
    // Only content whose hash matched gets here. The cache is filled first, then the site folder,
    // both from the unpacked file.
    CopyIntoCache(whole, CacheTarget(cache, cached, item, *best.value));
    CopyIntoSite(whole, target);
  }
  return result;
}
