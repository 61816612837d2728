/*
 * Walks the mirror directories, the mailbox tree and the gather state's site list, and turns each
 * defect found into a call on the state that owns the item. ScheduleTasks registers Check, which
 * runs the three walks one after the other, so an exception that leaves one walk skips those after
 * it. Inside a walk, a defect in a single item is mostly caught on the spot, logged and reported.
 * Damaged mirrors and missing site files go to CorruptedSiteGather one by one, while mailbox
 * findings are collected first and handed over in one call.
 */
#include "startup/RelayHealthCheck.h"

#include <openssl/obj_mac.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "config/ConfigurationString.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "crypto/X509Files.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "mailbox/MailboxLocations.h"
#include "mailbox/MailboxState.h"
#include "net/GatherURLInfo.h"
#include "platform/FileItem.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/NamedLogLine.h"
#include "platform/TemporaryFile.h"
#include "sitefiles/DirectoryArchive.h"
#include "sitefiles/FileListReading.h"
#include "sitefiles/STDFileList.h"
#include "tasks/TaskScheduler.h"
#include "text/Exceptions.h"

namespace {

void Debug(const std::string& line) {
  if (IsNamedLogLineWanted(U8("debug")))
    WriteNamedLogLine(U8("debug"), TextView::Ref(line));
}

std::string Path(const FileLocation& location) {
  return std::string(TextView::StdView(location.PathRef()));
}

std::string Name(const FileLocation& location) {
  return std::string(TextView::StdView(location.Name().NameURef()));
}

uint32_t Setting(const char* name, uint32_t defaultValue) {
  return ConfigurationNumber(ConfigurationTypeClient, U8("QRNRelay"), U8("HealthCheck"), TextView::Ref(name),
                             defaultValue)
      .Value();
}

// The name without its last extension, read as a decimal numeral; NotANumeral or NumeralTooLarge.
uint32_t DecimalBaseName(const FileLocation& location) {
  const AutoUString<UTF8> base = location.Name().BaseNameString();
  return ReadAsciiDecimalNumeral(TextView::Bytes(base.Ref()));
}

// An archive may give at most 64 times its size, and never more than 4 GiB: the gather's own bound, so
// a damaged archive cannot fill the disk while it is checked.
unsigned long long UnpackLimit(uint64_t archiveSize) {
  constexpr unsigned long long kMost = 4ull << 30;
  // Comparing with the quotient keeps the multiplication below from overflowing. The quotient is
  // 64 MiB: a 10 MiB archive may unpack to 640 MiB, one of 64 MiB or more to 4 GiB.
  if (archiveSize >= kMost / 64)
    return kMost;
  // An empty archive gets a limit of 1, so the result is never 0.
  return std::max<unsigned long long>(archiveSize * 64, 1);
}

// Lists and archives of one mirror directory; the first that does not read is the directory's report.
// The scratch directory is emptied after each archive: a run unpacks every archive of every mirror, and
// keeping them all would take as much disk again as the mirrors themselves.
bool ExamineMirrorDirectory(const FileLocation& directory, const FileLocation& scratch, STDFileList& list,
                            FileLocation& failed) {
  // The caller passes an empty "failed": it doubles as the flag that ends the loop, so a location
  // left from an earlier directory would count as a failure here.
  for (FileLoop files(directory, U8("__*"), false); files.Unfinished(); ++files) {
    const FileLocation file = files->Location();
    // Declared outside the guard because the clean-up after the catch needs it, whether or not the
    // reading raised.
    bool unpacked = false;
    try {
      if (!files->IsFile())
        continue;
      const std::string name = Name(file);
      // Only these two name parts mark a list; every other "__" file is taken for an archive. What
      // was read is not looked at here: a file passes when its reader does not raise.
      if (name.find("__mdirlist") != std::string::npos || name.find("__sdirlist") != std::string::npos) {
        ReadSTDFileList(file, 0, list, nullptr);
      } else {
        // Set before the call, so that what an archive leaves behind when it breaks off halfway is
        // removed too.
        unpacked = true;
        ReadArchive(file, scratch, UnpackLimit(files->Size()));
      }
    } catch (...) {
      failed = file;
    }
    // Outside the guard: a scratch directory that cannot be emptied is no fault of the archive.
    if (unpacked)
      DeleteContents(scratch);
    if (!failed.IsEmpty())
      return false;
  }
  return true;
}

// "enterprisemirror_12_7" gives 12 and 7, "manydirlists_12" gives 12 and 0. A text that is no decimal
// numeral raises and ends the run.
void ReportCorruptedSite(GatherState& gatherState, const std::string& directoryName,
                         const FileLocation& file) {
  // The caller passes only names that contain "manydirlists_" or "enterprisemirror_", so an
  // underscore is always found.
  const std::size_t first = directoryName.find('_');
  std::string_view rest = std::string_view(directoryName).substr(first + 1);
  uint32_t version = 0;
  const std::size_t second = rest.find('_');
  if (second != std::string_view::npos) {
    // The version is read before the text is cut. For "12_7" the underscore is at 2, which gives
    // version 7 and leaves "12" for the site ID.
    version = ReadAsciiDecimalNumeral(TextView::Bytes(rest.substr(second + 1)));
    rest = rest.substr(0, second);
  }
  Debug("Cleanup corrupted site: " + std::string(rest));
  const uint32_t siteID = ReadAsciiDecimalNumeral(TextView::Bytes(rest));
  gatherState.CorruptedSiteGather(siteID, version, file.Name().NameURef(), false);
}

// Reports at most one defect per call: the file is looked for only when the folder exists, so a
// missing folder is not reported a second time through its file.
void CheckSiteFolderAndFile(const FileLocation& folder, const FileLocation& file, GatherState& gatherState,
                            uint32_t expectedVersion, uint32_t siteID) {
  if (!UnixPlatform::FileItem(folder).Exists()) {
    Debug("Folder " + Path(folder) + " does not exist anymore.");
    gatherState.CorruptedSiteGather(siteID, expectedVersion, folder.PathRef(), false);
  } else if (!UnixPlatform::FileItem(file).Exists()) {
    Debug("File " + Path(file) + " is missing.");
    gatherState.CorruptedSiteGather(siteID, expectedVersion, file.PathRef(), false);
  }
}

} // namespace

RelayHealthCheck::RelayHealthCheck(GatherOptionsManager& options, const UnixPlatform::Event& stop,
                                   GatherState& gatherState, MailboxState& mailboxes)
    : options_(options), stop_(stop), gatherState_(gatherState), mailboxes_(mailboxes) {}

void RelayHealthCheck::ScheduleTasks(TaskScheduler& scheduler) {
  // The two settings are independent: the run at startup can be had without the schedule, and the
  // schedule without that run.
  const uint32_t enable = Setting("Enable", 0);
  const uint32_t atStartup = Setting("EnableAtStartup", 0);
  if (atStartup != 0) {
    Debug("Health Check enabled at startup");
    // Guarded as a task run is: a failing check must not keep the relay from starting.
    scheduler.Run([this](const UnixPlatform::Event&) { Check(); }, "HealthCheck");
  }
  if (enable == 0)
    return;
  const uint32_t minutes = Setting("IntervalMinutes", 60);
  Debug("Health Check enabled every: " + std::to_string(minutes) + " min");
  scheduler.Every("QRNRelay", "HealthCheck", "HealthCheckIntervalMinutes")
      .Units(TimeInterval::Second())
      .Default(static_cast<int64_t>(minutes) * 60 * TimeInterval::Second())
      .Name("HealthCheck")
      .Run([this](const UnixPlatform::Event&) { Check(); });
}

void RelayHealthCheck::Check() {
  Debug("Health Check start");
  CheckMirroredSites();
  CheckMailbox();
  CheckGatherStateDirectories();
  Debug("Health Check end");
}

void RelayHealthCheck::CheckMirroredSites() {
  Debug("Checking mirrored sites");
  {
    STDFileList list(0);
    const FileLocation unpack = options_.GetUnpackLocation();
    // The scratch directory is made inside this one, so the tree has to exist first.
    CreateDirectoryTree(unpack);
    TemporaryDirectoryLocation scratch(unpack);
    for (FileLoop entries(options_.GetContentLocation(), U8("*"), false); entries.Unfinished(); ++entries) {
      const FileLocation directory = entries->Location();
      const std::string name = Name(directory);
      // The text may stand anywhere in the name, not only at its start.
      if (name.find("manydirlists_") == std::string::npos &&
          name.find("enterprisemirror_") == std::string::npos)
        continue;
      if (!entries->IsDirectory())
        continue;
      // Made anew for each directory, since ExamineMirrorDirectory takes a location already filled
      // in as a failure.
      FileLocation failed;
      if (ExamineMirrorDirectory(directory, scratch, list, failed))
        continue;
      Debug("Corrupted file: " + Path(failed));
      ReportCorruptedSite(gatherState_, name, failed);
    }
  }
  Debug("Checking mirrored sites end");
}

void RelayHealthCheck::CheckMailbox() {
  Debug("Checking mailbox");
  const FileLocation& base = mailboxes_.BaseDirectory();
  std::vector<OpenSSLHashValue> files = CheckMailboxFiles(MailboxFileDirectory(base));
  std::vector<uint32_t> certificates = CheckMailboxCertificates(MailboxCertificateDirectory(base));
  // Reached only when both walks completed: if the certificate walk raises, the digests already
  // found are not handed over in this run. With nothing damaged, no call is made.
  if (!files.empty() || !certificates.empty())
    mailboxes_.PollCorruptedMailboxes(std::move(files), std::move(certificates));
  Debug("Checking mailbox end");
}

std::vector<OpenSSLHashValue> RelayHealthCheck::CheckMailboxFiles(const FileLocation& directory) {
  std::vector<OpenSSLHashValue> corrupted;
  for (FileLoop entries(directory, U8("*"), false); entries.Unfinished(); ++entries) {
    const FileLocation location = entries->Location();
    // Links are skipped before the directory test, so the recursion cannot leave the tree or run
    // in a circle through one.
    if (entries->GetKind() != UnixPlatform::UnixFileInfo::kNotALink)
      continue;
    if (entries->IsDirectory()) {
      std::vector<OpenSSLHashValue> below = CheckMailboxFiles(location);
      corrupted.insert(corrupted.end(), below.begin(), below.end());
      continue;
    }
    if (!entries->IsFile())
      continue;
    // Anything that raises in this block, from reading the digest out of the name to hashing the
    // content, leads to deletion. A mere mismatch does not: that file stays and is reported.
    try {
      const AutoUString<UTF8> base = location.Name().BaseNameString();
      const OpenSSLHashValue expected = MakeOpenSSLHashValueFromHex(TextView::Bytes(base.Ref()), NID_sha1);
      const OpenSSLHashValue actual = HashFile(location, SHA1(), 0);
      if (!(expected == actual)) {
        Debug("Corrupted file: " + Path(location));
        // The digest from the name is reported, not the computed one, because it tells which file
        // was meant to be here.
        corrupted.push_back(expected);
      }
    } catch (...) {
      Debug("Unable to check file: " + Path(location) + ", removing it");
      // A guard of its own, so that a file that cannot be deleted is logged and the walk goes on.
      try {
        DeleteFileWithRetry(location, FileRetryLog());
      } catch (...) {
        Debug("Unable to delete file " + std::string(TextView::StdView(MakeDiagnosticMessage().Ref())));
      }
    }
  }
  return corrupted;
}

std::vector<uint32_t> RelayHealthCheck::CheckMailboxCertificates(const FileLocation& directory) {
  std::vector<uint32_t> corrupted;
  for (FileLoop entries(directory, U8("*"), false); entries.Unfinished(); ++entries) {
    const FileLocation location = entries->Location();
    // Subdirectories are not entered, unlike in CheckMailboxFiles.
    if (!entries->IsFile() || entries->IsDirectory())
      continue;
    try {
      if (!IsValidX509File(location)) {
        Debug("Corrupted certificate: " + Path(location));
        // The name is read only once the certificate has failed. A damaged "1234.crt" is reported
        // as 1234; a damaged file without a decimal name raises here and is deleted below, while a
        // valid certificate under such a name stays unnoticed.
        corrupted.push_back(DecimalBaseName(location));
      }
    } catch (...) {
      Debug("Unable to check certificate: " + Path(location) + ", removing it");
      try {
        DeleteFileWithRetry(location, FileRetryLog());
      } catch (...) {
        Debug("Unable to delete certificate " +
              std::string(TextView::StdView(MakeDiagnosticMessage().Ref())));
      }
    }
  }
  return corrupted;
}

void RelayHealthCheck::CheckGatherStateDirectories() {
  Debug("Checking GatherState directories");
  // No guard stands around a single site: an exception for one ends the loop, and the sites after
  // it wait for the next run.
  for (const auto& [key, expectedVersion] : gatherState_.GetExpectedVersionsOfSites()) {
    Debug("Checking site with gather URL " + std::string(TextView::StdView(key.Ref())));
    const URL url(key.Ref());
    const uint32_t siteID = gatherState_.GetGatherSiteID(url);
    CheckSiteFolderAndFile(gatherState_.GetCurrentLocation(url), gatherState_.GetSingleFullSiteLocation(url),
                           gatherState_, expectedVersion, siteID);
    const GatherURLInfo info(url);
    // These kinds of site have a second folder and archive to check, so one site can be reported
    // twice in a run, once for each pair.
    if (info.IsActionSite() || info.IsCustomSite() || info.IsOperatorSite())
      CheckSiteFolderAndFile(gatherState_.GetManyDirFolder(siteID), gatherState_.GetFullSiteLocation(url),
                             gatherState_, expectedVersion, siteID);
  }
  Debug("Checking GatherState directories end");
}
