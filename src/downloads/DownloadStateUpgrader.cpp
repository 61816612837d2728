/*
 * Turns old folders and request files into records through the DownloadState it owns. DoWork runs
 * one timed slice: the folder pass first, then the inbox pass, each looking at the clock and the
 * stop event after an item rather than before it. A folder's marker files decide the status its
 * targets get, and its digest names supply their hash and size. Both passes mark the action's URL
 * request completed, and the inbox pass reads that mark to leave a list already recorded alone.
 */
#include "downloads/DownloadStateUpgrader.h"

#include <string>
#include <string_view>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "downloads/DownloadRequestFile.h"
#include "platform/FileHelpers.h"
#include "platform/FileItem.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "text/Exceptions.h"
#include "text/ProcessEncodings.h"

namespace {

// Chosen from the marker files in an action's folder. Pending and Failed are both recorded as
// FAILED; they differ only in the retry count, which Failed sets to the maximum.
enum class OldOutcome { Completed, Pending, Failed };

bool IsThere(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  return info.Exists();
}

std::string NameText(const FileItem& item) {
  return std::string(TextView::StdView(item.Name().NameURef()));
}

// A name that is not UTF-8 is no action number (and must not end the loop).
NullOr<ActionID> ActionNumberOf(const FileItem& item) {
  const FileName name = item.Name();
  if (name.IsBinary())
    return {};
  return DownloadStateUpgrader::ReadActionNumber(name.NameURef());
}

} // namespace

// Settings and the stop event are kept by reference and must outlive this object. The cache
// directory is read from the settings once, here.
DownloadStateUpgrader::DownloadStateUpgrader(const DownloadSettingsProvider& settings,
                                             const DownloadCache& cache, const FileLocation& inbox,
                                             const UnixPlatform::Event& stop)
    : settings_(settings), cache_(cache), state_(settings), inbox_(inbox),
      cacheDirectory_(settings.DownloadCacheLocation()), stop_(stop) {}

// Every character must be a digit before the numeral is parsed, so "12a" gives none; so does
// 4294967296, one past the 32-bit range.
NullOr<ActionID> DownloadStateUpgrader::ReadActionNumber(const UStringRef<UTF8>& name) {
  const std::string_view text = TextView::StdView(name);
  if (text.empty())
    return {};
  for (const char c : text)
    if (c < '0' || c > '9')
      return {};
  uint32_t value = 0;
  if (TryReadAsciiDecimalNumeral(TextView::Bytes(text), value) != ReadNumeralResult::Read)
    return {};
  return ActionID(value);
}

// With the default work time, a slice at exactly 60 seconds still goes on. The zero wait only
// polls the event and does not block.
bool DownloadStateUpgrader::ShouldStop() const {
  if (stopwatch_.ElapsedTime() > workTime_)
    return true;
  return UnixPlatform::WaitForSingleEvent(stop_, TimeInterval::Zero());
}

void DownloadStateUpgrader::DoWork() {
  if (!workLeft_)
    return;
  stopwatch_.Reset();
  stopwatch_.Start();
  // Cleared before the folder pass, so an error that escapes its loop leaves the upgrade finished,
  // and later calls return at once.
  workLeft_ = false;
  workLeft_ = UpgradeDownloadFolders();
  // When time is up after folders were found, the inbox waits for the next slice. When no folder
  // was found the inbox is looked at in any case.
  if (workLeft_ && ShouldStop())
    return;
  // The call stands left of the "||" on purpose: the other way round, a folder found earlier would
  // short-circuit it and the inbox would be skipped.
  workLeft_ = UpgradeActionsInInbox() || workLeft_;
}

bool DownloadStateUpgrader::UpgradeDownloadFolders() {
  bool found = false;
  FileLoop loop;
  // A name that is not UTF-8 is skipped: it is no action number, and must not end the loop.
  loop.InspectorStart(settings_.DownloadContentLocation(), U8(""), true, false);
  for (; loop.Unfinished(); ++loop) {
    const FileItem& entry = *loop;
    if (!entry.IsDirectory())
      continue;
    const NullOr<ActionID> action = ActionNumberOf(entry);
    if (!action)
      continue;
    found = true;
    const FileLocation folder = entry.Location();
    // An error stays with its own folder, which is then deleted all the same, so the loop goes on
    // to the next action.
    try {
      UpgradeActionFolder(*action, folder);
    } catch (...) {
    }
    // A link to a directory loses only the link: nothing outside the content folder goes.
    try {
      DeleteRecursive(folder);
    } catch (...) {
    }
    // Tested after the work, so even a very short work time gets through one folder per slice.
    if (ShouldStop())
      return true;
  }
  return found;
}

std::pair<NullOr<OpenSSLHashValue>, NullOr<unsigned long long>>
DownloadStateUpgrader::FindOldDownloadHash(const FileLocation& cacheDirectory, const FileLocation& folder,
                                           uint32_t index) {
  static constexpr std::pair<const char*, const char*> kKinds[] = {{"sha256_", "sha256"}, {"sha1_", "sha1"}};
  for (const auto& [prefix, algorithm] : kKinds) {
    // The underscore after the index keeps index 3 ("sha256_3_*") from matching a name of index
    // 30.
    const std::string pattern = std::string(prefix) + std::to_string(index) + "_*";
    FileLoop loop;
    loop.InspectorStart(folder, TextView::Ref(pattern), true, false);
    if (loop.Finished())
      continue;
    const std::string name = NameText(*loop);
    const std::string hex = name.substr(name.rfind('_') + 1);
    const OpenSSLHashValue digest =
        MakeOpenSSLHashValueFromHex(TextView::Bytes(hex), TextView::Ref(algorithm));
    NullOr<unsigned long long> size;
    UnixPlatform::FileItem cached;
    if (cached.Get(cacheDirectory.Child(FileName(TextView::Ref(hex)))) == 0 && cached.Exists())
      size = cached.Size();
    return {digest, size};
  }
  return {};
}

// Records each target of the request file by the folder's outcome. For action 42 that file is
// "dl_42"; an error reading it leaves before anything is recorded.
void DownloadStateUpgrader::UpgradeActionFolder(ActionID action, const FileLocation& folder) {
  const std::string requestName = "dl_" + std::to_string(action.Value());
  const DownloadRequestInfo info =
      ReadDownloadRequestFile(folder.Child(FileName(TextView::Ref(requestName))));
  OldOutcome outcome = OldOutcome::Failed;
  if (IsThere(folder.Child(FileName(U8("0")))))
    outcome = OldOutcome::Completed;
  else if (IsThere(folder.Child(FileName(U8("pending")))))
    outcome = OldOutcome::Pending;
  const FileLocation failureFile = folder.Child(FileName(U8("lastFailure")));
  AutoUString<UTF8> failureText;
  if (IsThere(failureFile))
    failureText = ReadFileIntoUString(failureFile, GetUTF8Encoding());

  for (const DownloadRequestTarget& target : info.Downloads) {
    try {
      // A target without an index is treated as index 0, both in the digest name and in the
      // record.
      const uint32_t index = target.Index() ? *target.Index() : 0;
      const auto [digest, size] = FindOldDownloadHash(cacheDirectory_, folder, index);
      if (outcome == OldOutcome::Completed) {
        // The status comes first because it makes the record: SetHash and SetSize change nothing
        // when there is none.
        state_.MarkCompleted(target);
        if (digest)
          state_.SetHash(action, index, *digest);
        if (size)
          state_.SetSize(action, index, *size);
      } else {
        state_.MarkFailed(target, DownloadError(DownloadError::Generic, failureText.Ref()));
        if (outcome == OldOutcome::Failed)
          state_.SetMaxRetryCount(target);
      }
    } catch (...) {
      // Reached for a digest name whose tail is not hex, for example. Only this target becomes
      // FAILED, with the error's text, and the remaining targets are still carried over.
      const AutoUString<UTF8> message = MakeDiagnosticMessage();
      state_.MarkFailed(target, DownloadError(DownloadError::Generic, message.Ref()));
    }
  }
  state_.MarkCompleted(DownloadRequestTarget::URLRequest(action));
}

bool DownloadStateUpgrader::UpgradeActionsInInbox() {
  bool found = false;
  FileLoop loop;
  loop.InspectorStart(inbox_, U8("dl_*"), true, false);
  for (; loop.Unfinished(); ++loop) {
    const FileItem& entry = *loop;
    if (!entry.IsFile())
      continue;
    const FileName name = entry.Name();
    if (name.IsBinary())
      continue;
    const std::string_view text = TextView::StdView(name.NameURef());
    // The text after the first underscore must be all digits: "dl_42" is action 42, while
    // "dl_42_old" is passed over and stays in the inbox.
    const NullOr<ActionID> action = ReadActionNumber(TextView::Ref(text.substr(text.find('_') + 1)));
    if (!action)
      continue;
    found = true;
    const DownloadRequestTarget list = DownloadRequestTarget::URLRequest(*action);
    const NullOr<DownloadStatus> status = state_.GetStatus(list);
    // The list of an action recorded complete is newer than any old file.
    if (!status || status->state != DownloadStatus::COMPLETED) {
      const DownloadRequestInfo info = ReadDownloadRequestFile(entry.Location());
      // The list is stored before it is marked completed. In the reverse order, an error in
      // between would leave an action that counts as complete without its downloads. An error here
      // also leaves the loop before the file is deleted.
      state_.SetIndexedDownloads(*action, info.Downloads);
      state_.MarkCompleted(list);
    }
    // A file that cannot be deleted does no harm to the records: its action is completed by now,
    // so the next visit does not replace the list.
    try {
      ForceNonexistence(entry.Location());
    } catch (...) {
    }
    if (ShouldStop())
      return true;
  }
  return found;
}
