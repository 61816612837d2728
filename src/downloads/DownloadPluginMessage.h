#pragma once

// The relay and its download plug-ins talk through files only: the relay writes each plug-in run an
// argument file naming the batch, the inbox and every download; the plug-in answers with "plugin_*" JSON
// files in the inbox that register or unregister it for a URL scheme or report the downloads' results.
//
// Whoever can put a message into the inbox chooses what the relay runs, so a message file is trusted only
// when it is a regular file owned by the relay's user (or root) and writable by nobody else, and it is read
// through the one descriptor that was checked (a link or a swap after the check changes nothing). A file
// over 1 MiB is refused unread: no message comes near it.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/Holders.h"
#include "core/UString.h"
#include "downloads/DownloadRequestTarget.h"
#include "formats/JSONMapping.h"
#include "platform/FileLocation.h"
#include "text/Exceptions.h"

// A message file that may not be acted upon; the text is the reason.
class RefusedPluginMessage : public ExceptionPL {
public:
  using ExceptionPL::ExceptionPL;
};

class DownloadPluginStatus {
public:
  DownloadPluginStatus() = default;
  DownloadPluginStatus(long long id, bool success, const NullOr<CopiedUString<UTF8>>& error)
      : id(id), success(success), error(error) {}

  long long id = 0;
  bool success = false;
  NullOr<CopiedUString<UTF8>> error;
};

// One object with "id", "success" and "error" (each present; "error" may be null).
void JSONSerialize(JSONWriter& writer, const DownloadPluginStatus& status);
void JSONSerialize(JSONNode& node, DownloadPluginStatus& status);

class DownloadPluginMessage {
public:
  enum Type : uint32_t { Unrecognized = 0, Add = 1, Remove = 2, Status = 3 };

  // Reads and checks one message file: RefusedPluginMessage for an untrusted or oversized file, else what
  // the text gives (below).
  explicit DownloadPluginMessage(const FileLocation& file);
  // The parser's error for text that is no JSON; JSONTypeMismatch when the root is no object or a member
  // has the wrong type; NoSuchJSONValue when "message" or a member its kind needs is absent.
  static DownloadPluginMessage FromText(const UStringRef<UTF8>& text);

  // Exact and case-sensitive: "add", "remove", "status"; anything else is Unrecognized.
  static Type AsType(const UStringRef<UTF8>& text) noexcept;

  Type type = Unrecognized;
  NullOr<FileLocation> location;
  NullOr<CopiedUString<UTF8>> protocol;
  NullOr<long long> id;
  std::vector<DownloadPluginStatus> status;

private:
  DownloadPluginMessage() = default;
};

// The largest message file read.
constexpr uint64_t kMaxPluginMessageBytes = 1024 * 1024;

// The text of a message file, read through the checked descriptor; RefusedPluginMessage with the reason.
std::string ReadTrustedPluginMessageFile(const FileLocation& file);
// Whether a file may be trusted as the relay's own: a regular file owned by the relay's user or root, not
// writable by group or others. The reason of a refusal, empty when it passes.
std::string UntrustedFileReason(uid_t owner, mode_t mode);

using DownloadPluginDownloads = std::map<long long, std::pair<DownloadRequestTarget, FileLocation>>;

// The argument file's JSON text.
AutoUString<UTF8> DownloadPluginArgumentText(unsigned long long batchID,
                                             const DownloadPluginDownloads& downloads,
                                             const FileLocation& inbox);
// The argument file of one run, compact JSON; the file is created or emptied. On an error the file is closed
// and the error passed on (the caller removes the file).
void WriteDownloadPluginArgumentFile(const FileLocation& file, unsigned long long batchID,
                                     const DownloadPluginDownloads& downloads, const FileLocation& inbox);

// A status message for the batch as a plug-in would write it: made in the temporary-files directory and
// moved complete into the inbox as "plugin_<batch ID>".
void PutDownloadPluginStatusMessage(const FileLocation& inbox, unsigned long long batchID,
                                    const std::vector<DownloadPluginStatus>& statuses);
