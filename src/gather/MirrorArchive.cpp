#include "gather/MirrorArchive.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/TextView.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/MastheadFromURL.h"
#include "gather/MirrorDirectoryLock.h"
#include "gather/SiteContent.h"
#include "gather/SiteGather.h"
#include "gather/SiteGatherContext.h"
#include "gather/SiteVersionExpiry.h"
#include "gather/URLToGatherIDMap.h"
#include "net/URL.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "platform/NamedLogLine.h"
#include "platform/SafeSubLocation.h"
#include "platform/TemporaryFile.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/DirectoryArchive.h"
#include "sitefiles/FileListHeaderSet.h"
#include "sitefiles/MirroredSiteLocation.h"
#include "sitefiles/STDFileList.h"
#include "text/Exceptions.h"
#include "trust/AllowableHashAlgorithms.h"

namespace {

using TextView::Ref;

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(TextView::StdView(text));
}

// What ReadArchive may take from an archive of that size: the content is compressed at best 64 to 1, and
// nothing of a site version comes near 4 GiB.
unsigned long long UnpackLimit(uint64_t archiveSize) {
  constexpr unsigned long long kMost = 4ull << 30;
  if (archiveSize >= kMost / 64)
    return kMost;
  return std::max<unsigned long long>(archiveSize * 64, 1);
}

// The site's last gather failed.
constexpr uint32_t kSiteError = 18;

uint64_t FileSize(const FileLocation& file) {
  UnixPlatform::UnixFileInfo info;
  if (info.Set(file) != 0 || !info.Exists())
    return 0;
  return info.Size();
}

uint32_t Decimal(std::string_view text) {
  uint32_t value = 0;
  IntegerMaker maker(value);
  maker.Start();
  maker.Receive(TextView::Bytes(text));
  maker.ReceiveEnd();
  return value;
}

// Empty when the unpacked version may be served: its "__sdirlist" is signed for the site under the masthead
// that governs it and names the manifest's version, and every listed file is there with its hash. Else why
// not.
std::string CheckArchiveContent(const FileLocation& unpacked, const MirrorManifest& manifest,
                                const GatherOptionsManager& options, STDFileList& list) {
  const FileLocation listFile = unpacked.Child(FileName(Ref(cSDirList)));
  UnixPlatform::UnixFileInfo info;
  if (info.Set(listFile) != 0 || !S_ISREG(info.TargetStatus().st_mode))
    return "the archive holds no __sdirlist";
  FileListHeaderSet headers;
  try {
    ParseAndVerifySiteFileList(URL(manifest.gatherURL.Ref()), options, listFile, list, headers);
  } catch (...) {
    return Text(MakeDiagnosticMessage().Ref());
  }
  if (list.version != manifest.version)
    return "its file list is of version " + std::to_string(list.version);
  const HashAlgorithms algorithms = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
  if (!VerifySiteContent(list, nullptr, unpacked, algorithms))
    return "a listed file is missing or does not match its hash";
  return std::string();
}

// Only what the check vouched for goes into the folder: each listed file (its time the list's), the list and
// the manifest. Anything else the archive holds, a whole-version archive or a compressed list among it, was
// never checked; those two are made here from the checked files, as a gather makes them.
void InstallCheckedContent(const FileLocation& unpacked, const STDFileList& list,
                           const FileLocation& folder) {
  for (const STDFileItem& item : list.entries) {
    const FileLocation target = SiteFileLocation(folder, item);
    CreateReadableDirectoryTree(target.Parent());
    ForceCopyFile(SiteFileLocation(unpacked, item), target);
    FileItem(target).SetModificationTime(FileItem::RoundToFileSystem(item.modified));
  }
  const FileLocation listFile = folder.Child(FileName(Ref(cSDirList)));
  ForceCopyFile(unpacked.Child(FileName(Ref(cSDirList))), listFile);
  ForceCopyFile(unpacked.Child(FileName(U8("Manifest"))), folder.Child(FileName(U8("Manifest"))));
  CompressFile(listFile, folder.Child(FileName(Ref(cSDirListC))));
  const FileLocation fullSite = folder.Child(FileName(Ref(cFullSite)));
  const FileWritingPath file(fullSite, FileWritingPath::OpenNewFileOrAsNewFile{});
  ArchiveWriter whole(file, ArchiveWriter::Compressed, ArchiveWriter::Below4GiB);
  for (const STDFileItem& item : list.entries) {
    const UStringRef<UTF8> name = item.name.NameText().Ref();
    whole.AddFile(MakeSafeSubLocation(folder, name), name, item.modified);
  }
  whole.End();
}

} // namespace

void ManifestReceiver::Start(unsigned long long) {
  line_ = 0;
  lineBytes_ = 0;
  text_.clear();
}

void ManifestReceiver::Receive(ConstData piece) {
  if (piece.IsEmpty())
    return;
  if (line_ >= kManifestLineCount || piece.Length() > kManifestLineLimit - lineBytes_)
    throw ManifestTooLarge();
  lineBytes_ += static_cast<uint32_t>(piece.Length());
  text_.append(reinterpret_cast<const char*>(piece.begin()), piece.Length());
}

void ManifestReceiver::ReceiveLineBreak(Range<unsigned long long>) {
  if (line_ >= kManifestLineCount)
    throw ManifestTooLarge();
  EndOfLine();
}

void ManifestReceiver::ReceiveEnd(unsigned long long) {
  if (line_ < kManifestLineCount)
    EndOfLine();
}

void ManifestReceiver::EndOfLine() {
  switch (line_) {
  case 0:
    manifest_.id = Decimal(text_);
    break;
  case 1: {
    manifest_.versionLine = Ref(text_);
    const std::size_t comma = text_.find(',');
    manifest_.version = Decimal(std::string_view(text_).substr(0, comma));
    if (comma != std::string::npos) {
      // Written dotted ("3.1.4") as well as in the comma form; the reader of the comma form would stop at
      // the first dot and keep only the first part.
      std::string many = text_.substr(comma + 1);
      std::replace(many.begin(), many.end(), '.', ',');
      manifest_.manyVersion = TextToManyVersion(TextView::Bytes(many));
    }
    break;
  }
  default:
    manifest_.gatherURL = Ref(text_);
    break;
  }
  ++line_;
  lineBytes_ = 0;
  text_.clear();
}

MirrorManifest ReadMirrorManifest(const FileLocation& file) {
  MirrorManifest manifest;
  ManifestReceiver receiver(manifest);
  LineMaker lines(receiver);
  FileReadingPath path(file, false);
  FileReader reader(path, 0);
  lines.Start();
  unsigned char chunk[4096];
  while (reader.Unfinished()) {
    Buffer buffer(chunk, chunk + sizeof chunk);
    reader >> buffer;
    if (buffer.Next() == chunk)
      break;
    lines.Receive(ConstData(chunk, buffer.Next()));
  }
  lines.ReceiveEnd();
  return manifest;
}

void ProcessMirrorArchive(const FileLocation& archive, GatherOptionsManager& options, GatherState& state,
                          URLToGatherIDMap& siteIDs, const UnixPlatform::Event& /*stop*/) {
  const TemporaryDirectoryLocation unpacked(options.GetUnpackLocation());
  ReadArchive(archive, unpacked, UnpackLimit(FileSize(archive)));
  const MirrorManifest manifest = ReadMirrorManifest(unpacked.Child(FileName(U8("Manifest"))));

  const URL url(manifest.gatherURL.Ref());
  const uint32_t siteID = siteIDs.GetOrAddID(url);
  if (siteID == 0)
    throw UnableToGenerateSiteID();
  const FileLocation content = options.GetContentLocation();
  const FileLocation folder = MakeMirroredSiteLocation(content, siteID, manifest.version, ManyVersionZero());
  MirrorDirectoryLockToken token;
  token.AcquireLock(folder);

  const bool install =
      !state.HasSite(url) || manifest.version > state.GetCurrentVersionOfSite(url) ||
      (manifest.version == state.GetCurrentVersionOfSite(url) && state.GetStatus(url).status == kSiteError);
  if (!install) {
    if (IsNamedLogLineWanted(U8("debug")))
      WriteNamedLogLine(U8("debug"),
                        Ref("Archive for site: " + Text(manifest.gatherURL.Ref()) +
                            " version: " + std::to_string(manifest.version) + " not processed."));
    return;
  }

  STDFileList list(0);
  const std::string refusal = CheckArchiveContent(unpacked, manifest, options, list);
  if (!refusal.empty()) {
    WriteNamedLogLine(U8("critical"), Ref("Archive for site: " + Text(manifest.gatherURL.Ref()) +
                                          " failed verification: " + refusal));
    return;
  }

  // A site the state never heard of gets its status here, so that the commit below has one to land in. No
  // gather can be running for it (a queued request makes the status), so there is nothing to wait for.
  if (!state.HasStatus(siteID))
    state.GetOrInitializeStatus(url);
  else
    state.LockSiteForGather(siteID);
  try {
    PrepareMirrorFolder(folder);
    InstallCheckedContent(unpacked, list, folder);
    state.SuccessfulSiteGather(siteID, U8("Successfully unpacked archived site."), manifest.version,
                               manifest.manyVersion, VersionOrCRC(), folder);
  } catch (...) {
    state.FailedSiteGather(siteID, VersionOrCRC(), MakeDiagnosticMessage().Ref());
    throw;
  }
  // As after a gather: old versions go once this one is the committed one, never a newer one.
  if (state.GetCurrentLocation(siteID) == folder)
    RemoveExpiredSiteVersions(content, siteID, manifest.version, options.GetNumVersionsToServe());
}
