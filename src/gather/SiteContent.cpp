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
#include "gather/GatherOptionsManager.h"
#include "gather/GatherURLFetch.h"
#include "gather/SiteDifference.h"
#include "gather/SiteGatherContext.h"
#include "net/URLInfo.h"
#include "net/URLPath.h"
#include "platform/FileItem.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "platform/NamedLogLine.h"
#include "platform/SafeSubLocation.h"
#include "platform/TemporaryFile.h"
#include "sitefiles/BinaryDifference.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/DirectoryArchive.h"
#include "sitefiles/FileListReading.h"
#include "sitefiles/MirroredSiteLocation.h"
#include "text/Exceptions.h"
#include "text/PercentEncoding.h"
#include "trust/AllowableHashAlgorithms.h"

namespace {

constexpr unsigned long long kUnpackSlack = 1ull << 20;
constexpr unsigned long long kUnannouncedLimit = 4ull << 30;
constexpr uint32_t kCopyChunk = 1u << 16;
constexpr const char* kDifferencePrefix = "__dif_";
constexpr const char* kFailedChecks = "Unable to get site content (failed to pass sha1 hash value checks).";

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

UStringRef<UTF8> Ref(const std::string& text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

std::string Text(ConstData bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.Length());
}

void Log(const char* name, const std::string& line) {
  WriteNamedLogLine(Ref(name), Ref(line));
}

FileLocation Child(const FileLocation& folder, const std::string& name) {
  return folder.Child(FileName(Ref(name)));
}

bool IsPlainFile(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  return info.Set(location) == 0 && S_ISREG(info.TargetStatus().st_mode);
}

bool Exists(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  return info.Set(location) == 0 && info.Exists();
}

bool EqualIgnoringASCIICase(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// "__diffsite" and a version in decimal.
bool IsSingleDifferenceName(const std::string& name) {
  const std::string prefix = cDiffSite;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9')
      return false;
  return true;
}

// "__diffsite_", a version, and the suffix naming the new version.
bool IsManyDifferenceName(const std::string& name, const std::string& toThis) {
  static const std::string prefix = "__diffsite_";
  return name.size() > prefix.size() + toThis.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - toThis.size(), toThis.size(), toThis) == 0;
}

std::vector<FileItem> PlainFiles(const FileLocation& folder, const char* pattern) {
  std::vector<FileItem> files;
  for (FileLoop loop(folder, Ref(pattern), false); loop.Unfinished(); ++loop)
    if ((*loop).IsFile())
      files.push_back(*loop);
  return files;
}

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

ExpectedHash BestHash(const HashAlgorithms& algorithms, const STDFileItem& item) {
  ExpectedHash best;
  best.value = AllowableHashAlgorithms::ChooseBestHash(algorithms, item.hashes);
  if (best.value != nullptr)
    best.digest = GetSignatureMD(*best.value);
  return best;
}

bool Matches(const FileLocation& file, const ExpectedHash& expected) {
  return IsPlainFile(file) && HashFile(file, expected.digest, 0) == *expected.value;
}

// The cache never has an entry replaced and is shared by concurrent gathers: a copy lands beside its
// target first and is renamed into place, so that no reader sees half a file; an entry already there stays.
void CopyIntoCache(const FileLocation& source, const FileLocation& target) {
  if (Exists(target))
    return;
  TemporaryFileLocation staged(target.Parent());
  ForceCopyFile(source, staged.Location());
  try {
    MoveFile(staged.Location(), target);
  } catch (const FileFoundError&) {
    // Another gather placed the same content first.
  }
}

// The site folder is this gather's own until it is committed, which makes it durable as a whole: a copy into
// it needs no flush of its own. Makes the folders above a file that a path item needs.
void CopyIntoSite(const FileLocation& source, const FileLocation& target) {
  CreateDirectoryTree(target.Parent());
  ForceNonexistence(target);
  CopyFile(source, target);
}

// Where a file of the list goes in the hash cache when no copy is there yet: its cache name when it has
// one, else the name of its best hash.
FileLocation CacheTarget(const FileLocation& cache, const FileLocation& lookedUp, const STDFileItem& item,
                         const OpenSSLHashValue& best) {
  if (!item.haURLName.Ref().IsEmpty() && lookedUp.PathText() != cache.PathText())
    return lookedUp;
  return Child(cache, Text(best.AsHexUString().Ref()) + "." + Text(best.GetAlgorithmName().Ref()));
}

// The difference commands of one file applied to its old copy, into a new file.
void ExpandDifference(const FileLocation& difference, const FileLocation& old, const FileLocation& target) {
  const FileReadingPath oldPath(old, false);
  FileReader reference(oldPath, 0);
  const FileWritingPath out(target, FileWritingPath::OpenNewFileOrAsNewFile{});
  FileDataSink sink;
  DifferenceExpander expander(reference, sink(out, 0));
  DifferenceMaker commands(expander);
  const FileReadingPath commandPath(difference, false);
  FileReader reader(commandPath, 0);
  std::vector<unsigned char> chunk(kCopyChunk);
  commands.Start();
  for (;;) {
    Buffer b(Data(chunk.data(), static_cast<uint32_t>(chunk.size())));
    reader >> b;
    if (b.WrittenLength() == 0)
      break;
    commands.Receive(b.Written());
  }
  commands.ReceiveEnd();
}

} // namespace

AutoUString<UTF8> DecodedURLFileName(const URL& url) {
  const URLInfo info(url);
  if (!info.HasPath())
    throw URLHasNoLastComponent();
  const URLPathLoop loop(info.Path(), URLPathLoop::AtEnd());
  if (loop.Finished())
    throw URLHasNoLastComponent();
  return PercentDecodeUTF8(loop.Current().Name());
}

unsigned long long SiteGatherContext::UnpackLimit(unsigned long long announced) {
  if (announced == 0)
    return kUnannouncedLimit;
  return announced > ~0ull - kUnpackSlack ? ~0ull : announced + kUnpackSlack;
}

FileLocation SiteFileLocation(const FileLocation& siteFolder, const STDFileItem& item) {
  std::string name = Text(DecodedURLFileName(item.url).Ref());
  if (Text(item.type.Ref()) == Text(STDFileItem::NonClientFilePathType().Ref()))
    name = Text(item.path.Ref()) + "/" + name;
  return MakeSafeSubLocation(siteFolder, Ref(name));
}

FileLocation SiteGatherContext::SiteFileLocation(const STDFileItem& item) const {
  return ::SiteFileLocation(siteFolder, item);
}

// ---------------------------------------------------------------------------------------------------------
// The check and the whole-version archive, shared by both kinds of site.

bool VerifySiteContent(const STDFileList& list, const GatherSHA1Cache* cache, const FileLocation& siteFolder,
                       const HashAlgorithms& algorithms) {
  // Ordered by path, so that the log names them in a stable order.
  std::map<std::string, FileLocation> corrupted;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    const STDFileItem& item = list[i];
    const FileLocation location = cache != nullptr ? cache->Lookup(item) : SiteFileLocation(siteFolder, item);
    // The cache's own folder stands for an item without a cached copy.
    if (!IsPlainFile(location))
      return false;
    const ExpectedHash best = BestHash(algorithms, item);
    if (!best.Usable())
      return false;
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
  return false;
}

bool SiteGatherContext::VerifyContent(const STDFileList& list, bool many) const {
  return VerifySiteContent(list, many ? &hashCache : nullptr, siteFolder, hashAlgorithms);
}

void SiteGatherContext::MakeFullSite(const FileLocation& target, const STDFileList& list, bool single) const {
  if (Exists(target))
    return;
  try {
    const FileWritingPath file(target, FileWritingPath::OpenNewFile{});
    ArchiveWriter archive(file, ArchiveWriter::Compressed, ArchiveWriter::Below4GiB);
    for (uint32_t i = 0; i < list.Count(); ++i) {
      const STDFileItem& item = list[i];
      const UStringRef<UTF8> name = item.name.NameText().Ref();
      const FileLocation source = single ? MakeSafeSubLocation(siteFolder, name) : hashCache.Lookup(item);
      archive.AddFile(source, name, item.modified);
    }
    archive.End();
  } catch (...) {
    // Half an archive would be served as the whole version.
    ForceNonexistence(target);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Single-version sites.

void SiteGatherContext::ProcessSingleSite(const STDFileList& list, const FileListHeaderSet& headers) const {
  FetchSingleDiffs(headers);
  if (!VerifySingleContent(list)) {
    LoadContentFromSingleDiff(list, headers);
    if (!VerifySingleContent(list)) {
      LoadContentFromSingleFullSite(list);
      if (!VerifySingleContent(list))
        throw ExceptionPL(kFailedChecks);
    }
  }
  STDFileList stored(0);
  ReadSTDFileList(Child(siteFolder, cSDirList), 0, stored, nullptr);
  MakeFullSite(Child(siteFolder, cFullSite), stored, true);
}

void SiteGatherContext::FetchSingleDiffs(const FileListHeaderSet& headers) const {
  const FileLocation allDiffs = Child(siteFolder, cAllDiffs);
  URL base;
  try {
    base = singleFullSiteURL.UTextWithFragment().IsEmpty() ? URL(headers.SiteDifferenceBaseURL())
                                                           : singleFullSiteURL;
    const AutoUString<UTF8> prefix = GetHTTPLocalURL();
    GetURLUsingProperProtocolWithRetries(
        retryCount, retryWait, MakeRelativeURLFromFileName(Ref(cAllDiffs)) + base, allDiffs, prefix.Ref());
    const UnpackDirectory unpacked(options.GetUnpackLocation());
    ReadArchive(allDiffs, unpacked.Location(), UnpackLimit(diffSiteSize));
    // Only difference files: any other name could put unchecked bytes over the folder's list or a file.
    for (const FileItem& file : PlainFiles(unpacked.Location(), ""))
      if (IsSingleDifferenceName(Text(file.Name().NameText().Ref())))
        CompressFile(file.Location(), siteFolder.Child(file.Name()));
    return;
  } catch (const GatherCancelled&) {
    throw;
  } catch (...) {
  }
  try {
    ForceNonexistence(allDiffs);
    const FileWritingPath file(allDiffs, FileWritingPath::OpenNewFile{});
    ArchiveWriter archive(file, ArchiveWriter::Compressed, ArchiveWriter::Below4GiB);
    const std::string offered = Text(headers.SiteDifferenceList());
    const AutoUString<UTF8> prefix = GetHTTPLocalURL();
    for (std::size_t i = 0; i < offered.size() && i + 1 <= headers.version; ++i) {
      if (offered[i] != '1')
        continue;
      const uint32_t from = headers.version - 1 - static_cast<uint32_t>(i);
      if (from == 0)
        break;
      const std::string name = cDiffSite + std::to_string(from);
      const FileLocation compressed = Child(siteFolder, name);
      GetURLUsingProperProtocolWithRetries(
          retryCount, retryWait, MakeRelativeURLFromFileName(Ref(name)) + base, compressed, prefix.Ref());
      const UnpackDirectory unpacked(options.GetUnpackLocation());
      const FileLocation plain = Child(unpacked.Location(), name);
      {
        const FileReadingPath source(compressed, false);
        CompressedFileReader reader;
        reader.untrustedByteLimit = UnpackLimit(diffSiteSize);
        reader.Start(source);
        const FileWritingPath out(plain, FileWritingPath::OpenNewFile{});
        FileDataSink sink;
        DataReceiver& to = sink(out, 0);
        std::vector<unsigned char> chunk(kCopyChunk);
        to.Start();
        for (;;) {
          Buffer b(Data(chunk.data(), static_cast<uint32_t>(chunk.size())));
          reader >> b;
          if (b.WrittenLength() == 0)
            break;
          to.Receive(b.Written());
        }
        to.ReceiveEnd();
      }
      archive.AddFile(plain, Ref(name), Instant::Now());
    }
    archive.End();
  } catch (const GatherCancelled&) {
    ForceNonexistence(allDiffs);
    throw;
  } catch (...) {
    ForceNonexistence(allDiffs);
  }
}

void SiteGatherContext::LoadContentFromSingleDiff(const STDFileList& list,
                                                  const FileListHeaderSet& headers) const {
  const std::string offered = Text(headers.SiteDifferenceList());
  for (std::size_t i = 0; i < offered.size() && i + 1 <= headers.version; ++i) {
    if (offered[i] != '1')
      continue;
    const uint32_t from = headers.version - 1 - static_cast<uint32_t>(i);
    if (from == 0)
      break;
    const FileLocation oldFolder =
        MakeMirroredSiteLocation(options.GetContentLocation(), request.siteID, from, ConstManyVersionRef());
    if (!Exists(oldFolder))
      continue;
    try {
      UpdateSiteFromDiff(Child(siteFolder, cDiffSite + std::to_string(from)), oldFolder, siteFolder, list);
      return;
    } catch (const GatherCancelled&) {
      throw;
    } catch (...) {
      Log("critical",
          "Unable to apply diffsite " + std::to_string(from) + ": " + Text(MakeDiagnosticMessage().Ref()));
    }
  }
}

void SiteGatherContext::LoadContentFromSingleFullSite(const STDFileList& list) const {
  const URL url = singleFullSiteURL.UTextWithFragment().IsEmpty() ? list.fullSiteURL : singleFullSiteURL;
  const unsigned long long announced =
      singleFullSiteURL.UTextWithFragment().IsEmpty() ? fullSiteSize : singleFullSiteSize;
  const UnpackDirectory download(options.GetUnpackLocation());
  const FileLocation archive = Child(download.Location(), cFullSite);
  const AutoUString<UTF8> prefix = GetHTTPLocalURL();
  GetURLUsingProperProtocolWithRetries(retryCount, retryWait, url, archive, prefix.Ref());
  const FileLocation unpacked = Child(download.Location(), "content");
  CreateDirectoryTree(unpacked);
  ReadArchive(archive, unpacked, UnpackLimit(announced));
  // The archive holds each file under its list name; it goes where the check looks for it.
  for (uint32_t i = 0; i < list.Count(); ++i) {
    const STDFileItem& item = list[i];
    const ExpectedHash best = BestHash(hashAlgorithms, item);
    const FileLocation whole = MakeSafeSubLocation(unpacked, item.name.NameText().Ref());
    if (!best.Usable() || !Matches(whole, best))
      continue;
    const FileLocation target = SiteFileLocation(item);
    CreateDirectoryTree(target.Parent());
    ForceMoveFile(whole, target);
    FileItem(target).SetModificationTime(FileItem::RoundToFileSystem(item.modified));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Many-version sites.

void SiteGatherContext::ProcessManySite(const STDFileList& list, const FileListHeaderSet& headers) const {
  FetchManyDiffs(list);
  if (!VerifyManyContent(list)) {
    LoadContentFromManyDiff(list, headers);
    if (!VerifyManyContent(list)) {
      LoadContentFromManyFullSite(list);
      if (!VerifyManyContent(list))
        throw ExceptionPL(kFailedChecks);
    }
  }
  STDFileList stored(0);
  ReadSTDFileList(listingCache.FileListLocation(list.sourceVersions), 0, stored, nullptr);
  MakeFullSite(listingCache.FullSiteLocation(list.sourceVersions), stored, false);
}

void SiteGatherContext::FetchManyDiffs(const STDFileList& list) const {
  try {
    const FileLocation allDiffs = listingCache.AllDiffsLocation(list.sourceVersions);
    GetURLUsingProperProtocolWithRetries(retryCount, retryWait, allDiffsURL, allDiffs, U8(""));
    const UnpackDirectory unpacked(options.GetUnpackLocation());
    ReadArchive(allDiffs, unpacked.Location(), UnpackLimit(diffSiteSize));
    const FileLocation folder = listingCache.FileListLocation(list.sourceVersions).Parent();
    // Only the differences toward this version: the folder's lists and whole-version archives are read
    // and served as they stand, so no other name may come from the parent's archive.
    const std::string own =
        Text(listingCache.DiffSiteLocation(list.sourceVersions, list.sourceVersions).Name().NameText().Ref());
    const std::string toThis = own.substr(own.rfind("_to_"));
    for (const FileItem& file : PlainFiles(unpacked.Location(), "")) {
      const std::string name = Text(file.Name().NameText().Ref());
      if (EqualIgnoringASCIICase(name, cAllDiffs) || !IsManyDifferenceName(name, toThis))
        continue;
      const FileLocation stored = folder.Child(file.Name());
      if (!Exists(stored))
        CompressFile(file.Location(), stored);
    }
  } catch (const GatherCancelled&) {
    throw;
  } catch (...) {
  }
}

void SiteGatherContext::LoadContentFromManyDiff(const STDFileList& list,
                                                const FileListHeaderSet& headers) const {
  static_cast<void>(headers);
  const FileLocation newListFile = listingCache.FileListLocation(list.sourceVersions);
  STDFileList newList(0);
  ReadSTDFileList(newListFile, 0, newList, nullptr);
  for (const FileItem& file : PlainFiles(newListFile.Parent(), "__mdirlist_*")) {
    if (file.Location().PathText() == newListFile.PathText())
      continue;
    STDFileList oldList(0);
    ReadSTDFileList(file.Location(), 0, oldList, nullptr);
    const FileLocation archive =
        listingCache.DiffSiteLocation(oldList.sourceVersions, newList.sourceVersions);
    if (Exists(archive) && ApplyManyDiffFile(archive, oldList, newList))
      return;
  }
}

bool ApplyManyDifferenceArchive(const FileLocation& diffArchive, const ManyDifferencePlaces& places,
                                const STDFileList& oldList, const STDFileList& newList,
                                const HashAlgorithms& algorithms) {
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
      const STDFileItem* old = oldList.FindByName(item.name, item.path.Ref());
      const FileLocation oldCopy = old != nullptr ? hashCache.Lookup(*old) : cache;
      const FileLocation difference =
          MakeSafeSubLocation(unpacked.Location(), Ref(kDifferencePrefix + Text(name)));
      if (old != nullptr && IsPlainFile(oldCopy) && IsPlainFile(difference)) {
        try {
          ForceNonexistence(whole);
          ExpandDifference(difference, oldCopy, whole);
          placed = Matches(whole, best);
        } catch (const GatherCancelled&) {
          throw;
        } catch (...) {
          placed = false;
        }
      }
    }
    if (!placed) {
      Log("critical", "Unable to find file \"" + Text(target.PathRef()) + "\" in diffsite \"" +
                          Text(diffArchive.PathRef()) + "\"");
      result = false;
      continue;
    }
    CopyIntoCache(whole, CacheTarget(cache, cached, item, *best.value));
    CopyIntoSite(whole, target);
  }
  return result;
}

bool SiteGatherContext::ApplyManyDiffFile(const FileLocation& diffArchive, const STDFileList& oldList,
                                          const STDFileList& newList) const {
  ManyDifferencePlaces places;
  places.unpackLocation = options.GetUnpackLocation();
  places.unpackLimit = UnpackLimit(diffSiteSize);
  places.cache = &hashCache;
  places.cacheFolder = options.GetGatherCacheLocation();
  places.siteFolder = siteFolder;
  return ApplyManyDifferenceArchive(diffArchive, places, oldList, newList, hashAlgorithms);
}

void SiteGatherContext::LoadContentFromManyFullSite(const STDFileList& list) const {
  const UnpackDirectory download(options.GetUnpackLocation());
  const FileLocation archive = Child(download.Location(), cFullSite);
  GetURLUsingProperProtocolWithRetries(retryCount, retryWait, fullSiteURL, archive, U8(""));
  const FileLocation unpacked = Child(download.Location(), "content");
  CreateDirectoryTree(unpacked);
  ReadArchive(archive, unpacked, UnpackLimit(fullSiteSize));
  const FileLocation cache = options.GetGatherCacheLocation();
  for (uint32_t i = 0; i < list.Count(); ++i) {
    const STDFileItem& item = list[i];
    const ExpectedHash best = BestHash(hashAlgorithms, item);
    const FileLocation whole = MakeSafeSubLocation(unpacked, item.name.NameText().Ref());
    if (!best.Usable() || !Matches(whole, best))
      continue;
    CopyIntoCache(whole, CacheTarget(cache, hashCache.Lookup(item), item, *best.value));
    CopyIntoSite(whole, SiteFileLocation(item));
  }
}
