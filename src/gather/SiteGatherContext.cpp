/*
 * Brings one version of a site into the relay's folders from the parent, trying the cheaper
 * sources before the whole version. The listing request fills in the addresses, the prefix and the
 * announced sizes that later downloads and unpack limits read, so it has to run before the content
 * steps, which also need siteFolder set. Both kinds of site then alternate a loading step with a
 * check of the content, and the check alone decides whether the next source is tried, since the
 * fetching and difference steps swallow or log many of their failures. Cancellation passes through
 * those handlers. The archive of the whole version is built last, from content that passed the
 * check.
 */
#include "gather/SiteGatherContext.h"

#include <string>
#include <vector>

#include "core/Streams.h"
#include "gather/DirectoryHeaderHandler.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/GatherURLFetch.h"
#include "gather/MastheadFromURL.h"
#include "gather/SiteContent.h"
#include "gather/SiteDifference.h"
#include "gather/internal/SiteContentSteps.h"
#include "net/HTTPRequestOptions.h"
#include "net/URL.h"
#include "platform/FileItem.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "platform/NamedLogLine.h"
#include "platform/SafeSubLocation.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/DirectoryArchive.h"
#include "sitefiles/FileListReading.h"
#include "sitefiles/MirroredSiteLocation.h"
#include "text/Exceptions.h"

using namespace SiteContentSteps;

namespace {

constexpr unsigned long long kUnpackSlack = 1ull << 20;
constexpr unsigned long long kUnannouncedLimit = 4ull << 30;
constexpr const char* kFailedChecks = "Unable to get site content (failed to pass sha1 hash value checks).";

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

// The result points into the string and does not keep it alive. A temporary argument is fine
// inside a call, since it lives to the end of the full expression, but the result must not be
// stored beyond that.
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

// Folds only A to Z, so the answer does not depend on the locale and bytes of multi-byte
// characters must be equal as they stand.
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
  // The bare prefix is refused too, as at least one digit has to follow: "__diffsite12" passes,
  // "__diffsite", "__diffsite_3" and "__diffsite1x" do not.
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
  // The strict length test asks for at least one byte between prefix and suffix and keeps the two
  // from overlapping. With the suffix "_to_7", "__diffsite_5_to_7" passes, while
  // "__diffsite__to_7" has exactly 11 + 5 bytes and is refused. What stands in between is not
  // checked.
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

// An empty text becomes a default URL instead of being parsed. Later steps test for empty URL text
// to learn that the listing offered no such address.
URL MakeURL(const AutoUString<UTF8>& text) {
  return text.Ref().IsEmpty() ? URL() : URL(text.Ref());
}

} // namespace

bool IsRetriedTransferCode(int32_t code) noexcept {
  // These are libcurl result codes, in the order in which the header names the failures: 5 is the
  // proxy, 6 the host name, 7 the connection, 28 the time-out, 55 sending and 56 receiving. With
  // any other code a download ends at that failure.
  switch (code) {
  case 5:
  case 6:
  case 7:
  case 28:
  case 55:
  case 56:
    return true;
  default:
    return false;
  }
}

// The request, options, stop event, state, requester and hash algorithms are held by reference, so
// they must outlive the context. siteFolder is not set here; whoever drives the gather has to set
// it before a content step runs.
SiteGatherContext::SiteGatherContext(const SiteGatherParams& request_, const GatherOptionsManager& options_,
                                     const UnixPlatform::Event& stop_, GatherState& state_,
                                     const RelayHTTPRequester& requester_,
                                     const HashAlgorithms& hashAlgorithms_)
    : request(request_), options(options_), stop(stop_), state(state_), requester(requester_),
      hashCache(options_.GetGatherCacheLocation()),
      listingCache(state_.GetManyDirFolder(request_.siteID), options_), hashAlgorithms(hashAlgorithms_) {}

void SiteGatherContext::GetNewDirectoryListing(const FileLocation& target) {
  const AutoUString<UTF8> text = DirectoryListingURL(options.GetRelayUrl().Text(), request);
  const URL url(text.Ref());
  DirectoryHeaderHandler handler;
  handler.SetRequestFrom(request);
  GetURLDirectoryUsingProperProtocol(url, target, handler);
  // Thrown before any member is filled, so after an empty answer the context still has no
  // addresses and announced sizes of 0.
  if (handler.ContentLength() == 0)
    throw GatherFinishedEarly();
  localAddressPrefix = handler.GetHttpLocalAddrString(url).Ref();
  fullSiteURL = MakeURL(handler.GetFullsiteUrlString(url));
  allDiffsURL = MakeURL(handler.GetAllDiffsUrlString(url));
  // When this one is empty, the single-version steps take their addresses from the file list and
  // its headers, and use the local address prefix and fullSiteSize with them.
  singleFullSiteURL = MakeURL(handler.GetSingleFullsiteUrlString(url));
  diffSiteSize = handler.diffsiteSize;
  fullSiteSize = handler.fullsiteSize;
  singleFullSiteSize = handler.singleFullsiteSize;
}

void SiteGatherContext::ParseAndVerifyFileList(const FileLocation& file, STDFileList& list,
                                               FileListHeaderSet& headers) const {
  ParseAndVerifySiteFileList(URL(request.siteURL.Ref()), options, file, list, headers);
}

AutoUString<UTF8> SiteGatherContext::GetHTTPLocalURL() const {
  AutoUString<UTF8> prefix;
  // The prefix goes only with addresses taken from the list or its headers. A single full-site URL
  // given by the listing is used without one.
  if (singleFullSiteURL.UTextWithFragment().IsEmpty())
    prefix += localAddressPrefix.Ref();
  return prefix;
}

void SiteGatherContext::GetURLUsingProperProtocolWithRetries(unsigned long retries, unsigned long waitSeconds,
                                                             const URL& url, const FileLocation& target,
                                                             const UStringRef<UTF8>& prefix) const {
  // With 2 retries and a wait of 30 seconds, a download that keeps failing is tried, waits 30
  // seconds, is tried again, waits 60, and is tried a third time; that failure then passes to the
  // caller with its original code.
  for (;;) {
    try {
      GetURLUsingProperProtocol(url, target, prefix);
      return;
    } catch (const GatherURLFailure& failure) {
      if (retries == 0 || !IsRetriedTransferCode(failure.Code()))
        throw;
      // Waiting on the stop event instead of sleeping lets a service stop end the wait at once.
      // The seconds are widened to 64 bits before they are multiplied, so a long wait does not
      // overflow where unsigned long has 32 bits.
      if (UnixPlatform::WaitForSingleEvent(stop, TimeInterval(static_cast<int64_t>(waitSeconds) * 1000000)))
        throw GatherCancelled();
      WriteNamedLogLine(U8("debug"),
                        Ref("cURL error code : " + std::to_string(failure.Code()) + ". Retrying Get of URL " +
                            Text(URLForLog(url).Ref()) + " after an interval of " +
                            std::to_string(waitSeconds) + " seconds"));
      --retries;
      waitSeconds *= 2;
    }
  }
}

void SiteGatherContext::GetURLUsingProperProtocol(const URL& url, const FileLocation& target,
                                                  const UStringRef<UTF8>& prefix) const {
  const HTTPRequestOptions requestOptions;
  GetURL(url, target, prefix, stop, requester, requestOptions);
}

void SiteGatherContext::GetURLDirectoryUsingProperProtocol(const URL& url, const FileLocation& target,
                                                           HeaderHandler& handler) const {
  const HTTPRequestOptions requestOptions;
  GetURLDirectory(url, target, handler, stop, requester, requestOptions);
}

unsigned long long SiteGatherContext::UnpackLimit(unsigned long long announced) {
  if (announced == 0)
    return kUnannouncedLimit;
  // Adding the slack to a size near the top of the range would wrap round to a tiny limit, so the
  // sum is held at the largest value. An ordinary size of 5,000,000 gives 6,048,576.
  return announced > ~0ull - kUnpackSlack ? ~0ull : announced + kUnpackSlack;
}

FileLocation SiteGatherContext::SiteFileLocation(const STDFileItem& item) const {
  return ::SiteFileLocation(siteFolder, item);
}

// ---------------------------------------------------------------------------------------------------------
// The content of the version: difference files and archives come from the parent, so none of it is trusted
// (the steps of gather/SiteContent.h check and place it). The check and the whole-version archive, shared
// by both kinds of site.

bool SiteGatherContext::VerifyContent(const STDFileList& list, bool many) const {
  return VerifySiteContent(list, many ? &hashCache : nullptr, siteFolder, hashAlgorithms);
}

void SiteGatherContext::MakeFullSite(const FileLocation& target, const STDFileList& list, bool single) const {
  // An archive that exists is taken to be whole and is not opened, which is why the failure path
  // below has to delete what it began.
  if (Exists(target))
    return;
  try {
    // Both objects belong to the try block, so they are destroyed before the handler deletes the
    // target.
    const FileWritingPath file(target, FileWritingPath::OpenNewFile{});
    ArchiveWriter archive(file, ArchiveWriter::Compressed, ArchiveWriter::Below4GiB);
    for (uint32_t i = 0; i < list.Count(); ++i) {
      const STDFileItem& item = list[i];
      const UStringRef<UTF8> name = item.name.NameText().Ref();
      // Whichever place the bytes come from, the entry gets the name and time of the list, so a
      // cache file's own name does not show up in the archive.
      const FileLocation source = single ? MakeSafeSubLocation(siteFolder, name) : hashCache.Lookup(item);
      archive.AddFile(source, name, item.modified);
    }
    // Ending the archive inside the try block means that a failure to finish it also removes the
    // target.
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
  // Runs even when the folder already holds the right content, because it also leaves the
  // difference files, and their common archive when it can, in the site folder. A failed
  // difference download does not end the gather here.
  FetchSingleDiffs(headers);
  if (!VerifySingleContent(list)) {
    // Gives no sign of success: a difference that cannot be applied is only logged, so the check
    // has to be repeated after it. The whole version that follows is different, as a failed
    // download there throws and ends the gather with its own error.
    LoadContentFromSingleDiff(list, headers);
    if (!VerifySingleContent(list)) {
      LoadContentFromSingleFullSite(list);
      if (!VerifySingleContent(list))
        throw ExceptionPL(kFailedChecks);
    }
  }
  // The names and times in the archive come from the list file in the site folder, not from the
  // list passed in, so that file must be in place before this method is called.
  STDFileList stored(0);
  ReadSTDFileList(Child(siteFolder, cSDirList), 0, stored, nullptr);
  MakeFullSite(Child(siteFolder, cFullSite), stored, true);
}

void SiteGatherContext::FetchSingleDiffs(const FileListHeaderSet& headers) const {
  const FileLocation allDiffs = Child(siteFolder, cAllDiffs);
  // Declared outside the first try block because the second way of getting the differences builds
  // its addresses on it too.
  URL base;
  try {
    base = singleFullSiteURL.UTextWithFragment().IsEmpty() ? URL(headers.SiteDifferenceBaseURL())
                                                           : singleFullSiteURL;
    const AutoUString<UTF8> prefix = GetHTTPLocalURL();
    GetURLUsingProperProtocolWithRetries(
        retryCount, retryWait, MakeRelativeURLFromFileName(Ref(cAllDiffs)) + base, allDiffs, prefix.Ref());
    const UnpackDirectory unpacked(options.GetUnpackLocation());
    // The files are unpacked outside the site folder first, and those with an accepted name are
    // then stored compressed, the form in which the second way downloads them.
    ReadArchive(allDiffs, unpacked.Location(), UnpackLimit(diffSiteSize));
    // Only difference files: any other name could put unchecked bytes over the folder's list or a file.
    for (const FileItem& file : PlainFiles(unpacked.Location(), ""))
      if (IsSingleDifferenceName(Text(file.Name().NameText().Ref())))
        CompressFile(file.Location(), siteFolder.Child(file.Name()));
    return;
  } catch (const GatherCancelled&) {
    // This handler must stand before the catch-all; otherwise a service stop would count as a
    // failed download and the second way would start.
    throw;
  } catch (...) {
  }
  try {
    // Reached after any other failure above, which may have left part of an archive under this
    // name. It is removed before a new file is opened there, and the archive is then built here
    // from single downloads.
    ForceNonexistence(allDiffs);
    const FileWritingPath file(allDiffs, FileWritingPath::OpenNewFile{});
    ArchiveWriter archive(file, ArchiveWriter::Compressed, ArchiveWriter::Below4GiB);
    const std::string offered = Text(headers.SiteDifferenceList());
    const AutoUString<UTF8> prefix = GetHTTPLocalURL();
    // Character i of the offered text stands for the version i + 1 below the current one, and '1'
    // means that a difference from it exists. For version 7 and "101", i = 0 gives 6, i = 1 is
    // passed over and i = 2 gives 4. The bound on i keeps the subtraction from wrapping below 0,
    // and version 0 never enters the loop.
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
        // The inner block closes the reader and the output before the archive reads the plain
        // copy. The compressed download stays in the site folder.
        const FileReadingPath source(compressed, false);
        CompressedFileReader reader;
        // The parent's bytes decide how much comes out, so the output is bounded before reading
        // starts.
        reader.untrustedByteLimit = UnpackLimit(diffSiteSize);
        reader.Start(source);
        const FileWritingPath out(plain, FileWritingPath::OpenNewFile{});
        FileDataSink sink;
        DataReceiver& to = sink(out, 0);
        std::vector<unsigned char> chunk(kCopyChunk);
        to.Start();
        for (;;) {
          // A new Buffer over the same chunk starts each round with nothing written, so a written
          // length of 0 after the read marks the end of the data.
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
    // One failed difference gives up the common archive but not the gather. Differences already
    // downloaded stay in the site folder, where LoadContentFromSingleDiff can still use them.
    ForceNonexistence(allDiffs);
  }
}

void SiteGatherContext::LoadContentFromSingleDiff(const STDFileList& list,
                                                  const FileListHeaderSet& headers) const {
  const std::string offered = Text(headers.SiteDifferenceList());
  // Walks the offered versions from the newest down, as in FetchSingleDiffs. For version 9 and
  // "1101" the candidates are 8, 7 and 5; if only 7 and 5 are mirrored here, 7 is tried first and
  // 5 only if applying 7 throws.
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
      // The first difference applied without an exception ends the search. Whether the folder is
      // now right is left to the caller's check.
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
  // The size has to be chosen by the same test as the address, or the archive would be unpacked
  // under the limit of another one.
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
    // A file that fails its hash is left out and raises nothing here; the caller's next check
    // finds the gap and ends the gather. The hash is tested before the move, while the file is
    // still outside the site folder.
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
  // The same ladder as for a single-version site, except that the check looks in the hash cache.
  // Files that were cached beforehand count as well and can spare both loading steps.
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
    // The name of a difference from this version to itself is built only to cut the suffix from
    // its last "_to_" on, which keeps the naming rule in the listing cache. Were the separator
    // absent, substr would throw and the catch-all below would leave the version without fetched
    // differences.
    const std::string toThis = own.substr(own.rfind("_to_"));
    for (const FileItem& file : PlainFiles(unpacked.Location(), "")) {
      const std::string name = Text(file.Name().NameText().Ref());
      if (EqualIgnoringASCIICase(name, cAllDiffs) || !IsManyDifferenceName(name, toThis))
        continue;
      const FileLocation stored = folder.Child(file.Name());
      // A difference already stored is kept, so a repeated gather does not write it again.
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
  // The older versions are found by the list files lying beside the new one, and no order of age
  // is imposed on them.
  for (const FileItem& file : PlainFiles(newListFile.Parent(), "__mdirlist_*")) {
    if (file.Location().PathText() == newListFile.PathText())
      continue;
    STDFileList oldList(0);
    ReadSTDFileList(file.Location(), 0, oldList, nullptr);
    const FileLocation archive =
        listingCache.DiffSiteLocation(oldList.sourceVersions, newList.sourceVersions);
    // An archive that did not place every file counts as failed, and the search goes on with the
    // next list. Running out of lists is no error, since the caller checks and then turns to the
    // whole version.
    if (Exists(archive) && ApplyManyDiffFile(archive, oldList, newList))
      return;
  }
}
bool SiteGatherContext::ApplyManyDiffFile(const FileLocation& diffArchive, const STDFileList& oldList,
                                          const STDFileList& newList) const {
  ManyDifferencePlaces places;
  places.unpackLocation = options.GetUnpackLocation();
  places.unpackLimit = UnpackLimit(diffSiteSize);
  // The cache is lent by pointer for the length of this call; it belongs to the context.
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
    // Copied, not moved, because the file is needed twice: in the cache, where the check and
    // MakeFullSite look, and in the site folder. Dereferencing the hash value relies on the Usable
    // test above.
    CopyIntoCache(whole, CacheTarget(cache, hashCache.Lookup(item), item, *best.value));
    CopyIntoSite(whole, SiteFileLocation(item));
  }
}
