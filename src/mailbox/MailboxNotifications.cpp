/*
 * Decides which announced mailboxes to gather again and clears unreferenced files out of the
 * mailbox files tree. The first decision is a single merge pass over two lists in the same order.
 * The second is a depth-first walk that asks the database about each digest-named file and uses
 * the count of kept files below a directory to decide whether that directory goes too. Neither
 * keeps state between calls.
 */
#include "mailbox/MailboxNotifications.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/TextView.h"
#include "crypto/Digest.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"

namespace {

constexpr long kSHA1 = 64;

void Debug(const std::string& line) {
  if (IsNamedLogLineWanted(U8("debug")))
    WriteNamedLogLine(U8("debug"), TextView::Ref(line));
}

std::string Text(ConstManyVersionRef version) {
  const auto text = ManyVersionToText(version);
  const ConstData bytes = text.AsConstData();
  return {reinterpret_cast<const char*>(bytes.Start()), bytes.Length()};
}

// The walk's view of an entry, from lstat: a link is neither of the first two, so the walk never leaves the
// tree through one.
enum class EntryKind { Directory, RegularFile, Other };

EntryKind KindOf(const FileLocation& location) {
  // A std::string copy gives lstat the terminating null it needs. An entry that cannot be
  // examined, such as one that has vanished since it was listed, counts as Other and is passed
  // over.
  const std::string path(TextView::StdView(location.PathRef()));
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0)
    return EntryKind::Other;
  if (S_ISDIR(status.st_mode))
    return EntryKind::Directory;
  return S_ISREG(status.st_mode) ? EntryKind::RegularFile : EntryKind::Other;
}

// Exactly what the gather names files: 40 lower-case hex digits.
bool IsDigestName(std::string_view name) {
  if (name.size() != 40)
    return false;
  for (const char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

void Remove(const FileLocation& location, const std::string& name) {
  try {
    // The handler swallows every exception, so one undeletable entry does not end the walk in
    // GarbageCollectFiles.
    ForceNonexistence(location);
    Debug("Mailbox cleanup: deleted " + name);
  } catch (...) {
    Debug("Mailbox cleanup: error deleting " + name + ": " +
          std::string(TextView::StdView(MakeDiagnosticMessage().Ref())));
  }
}

} // namespace

std::vector<uint64_t> Computers(const std::vector<MailboxVersion>& versions) {
  std::vector<uint64_t> ids;
  ids.reserve(versions.size());
  for (const MailboxVersion& v : versions)
    ids.push_back(v.ComputerID);
  return ids;
}

std::vector<uint64_t> ProcessMailboxNotification(const std::vector<MailboxVersion>& notified,
                                                 const std::vector<MailboxVersion>& local) {
  std::vector<uint64_t> gather;
  std::size_t j = 0;
  for (const MailboxVersion& n : notified) {
    const MailboxVersion* mine = nullptr;
    // j moves only on a match, so a computer missing in local does not use up another's entry.
    // With notified 3, 5, 9 and local 5, 9, computer 3 finds 5 and is gathered without a
    // comparison, then 5 and 9 meet their own versions. If the orders differed, j would stick and
    // the later computers would all be gathered.
    if (j < local.size() && local[j].ComputerID == n.ComputerID)
      mine = &local[j++];
    if (mine != nullptr && Dominates(mine->Version, n.Version)) {
      Debug("Ignoring mailbox notification for computer " + std::to_string(n.ComputerID) +
            ": the local mailbox version " + Text(mine->Version) +
            " dominates the version in the notification " + Text(n.Version));
      continue;
    }
    Debug("Queueing gather of computer " + std::to_string(n.ComputerID) +
          " mailbox in response to notification");
    gather.push_back(n.ComputerID);
  }
  return gather;
}

unsigned long GarbageCollectFiles(const UnixPlatform::Event& stop, const FileLocation& directory,
                                  const MailboxDatabase& database) {
  unsigned long kept = 0;
  for (FileLoop loop(directory, U8(""), false); loop.Unfinished(); ++loop) {
    if (stop.IsSet())
      break;
    const FileLocation entry = loop->Location();
    const std::string name(TextView::StdView(entry.Name().NameURef()));
    switch (KindOf(entry)) {
    case EntryKind::Directory: {
      // Children come before the parent: the count from below must be known before the directory's
      // own fate is decided.
      const unsigned long below = GarbageCollectFiles(stop, entry, database);
      if (below == 0)
        Remove(entry, name);
      kept += below;
      break;
    }
    case EntryKind::RegularFile:
      if (!IsDigestName(name)) {
        Debug("Mailbox cleanup: skipped " + name + ": not the name of a mailbox file");
        break;
      }
      // The name has passed IsDigestName, so the hex conversion gets exactly 40 valid digits. An
      // exception from the database is not caught here and leaves the whole walk, so no file is
      // deleted on an unanswered question.
      if (database.IsFileReferenced(MakeOpenSSLHashValueFromHex(TextView::Bytes(name), kSHA1)))
        ++kept;
      else
        Remove(entry, name);
      break;
    case EntryKind::Other:
      break;
    }
  }
  return kept;
}
