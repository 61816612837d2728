#include "downloads/DownloadPluginMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/TextView.h"
#include "formats/HashValueJSON.h"
#include "formats/JSONValue.h"
#include "formats/JSONWriter.h"
#include "net/URLJSON.h"
#include "platform/FileName.h"
#include "platform/FileWriter.h"
#include "platform/OwnedDescriptor.h"
#include "platform/TemporaryFile.h"
#include "text/TextReceiver.h"

namespace {

std::string SystemErrorText(int error) {
  char buffer[256] = {};
  return ::strerror_r(error, buffer, sizeof buffer);
}

void WriteDocument(JSONWriter& writer, unsigned long long batchID, const DownloadPluginDownloads& downloads,
                   const FileLocation& inbox) {
  writer.BeginDocument();
  writer.BeginObject();
  writer.AddKey(U8("id"));
  JSONSaveInteger(writer, batchID);
  JSONSerialize(writer, "inbox", inbox);
  writer.AddKey(U8("downloads"));
  writer.BeginArray();
  for (const auto& [number, download] : downloads) {
    const DownloadRequestTarget& target = download.first;
    writer.BeginObject();
    JSONSerialize(writer, "id", number);
    JSONSerialize(writer, "file", download.second);
    JSONSerialize(writer, "url", target.Url());
    if (target.Hashes().empty()) {
      writer.AddKey(U8("sha1"));
      writer.WriteNull();
    } else {
      const OpenSSLHashValue& hash = target.Hashes().front();
      const AutoUString<UTF8> name = hash.GetAlgorithmName();
      writer.AddKey(name.Ref());
      JSONSerialize(writer, hash);
    }
    writer.AddKey(U8("size"));
    if (target.Size().IsNull())
      writer.WriteNull();
    else
      JSONSaveInteger(writer, target.Size().Value());
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  writer.EndDocument();
}

// The whole text into a new or emptied file, which is closed before anything is passed on.
void WriteWholeFile(const FileLocation& file, const UStringRef<UTF8>& text) {
  const FileWritingPath path(file, FileWritingPath::OpenNewFileOrAsNewFile());
  FileWriter writer(path, 0);
  writer << text;
}

} // namespace

void JSONSerialize(JSONWriter& writer, const DownloadPluginStatus& status) {
  BeginObject(writer);
  JSONSerialize(writer, "id", status.id);
  JSONSerialize(writer, "success", status.success);
  JSONSerialize(writer, "error", status.error);
  EndObject(writer);
}

void JSONSerialize(JSONNode& node, DownloadPluginStatus& status) {
  BeginObject(node);
  JSONSerialize(node, "id", status.id);
  JSONSerialize(node, "success", status.success);
  JSONSerialize(node, "error", status.error);
  EndObject(node);
}

DownloadPluginMessage::Type DownloadPluginMessage::AsType(const UStringRef<UTF8>& text) noexcept {
  const std::string_view kind = TextView::StdView(text);
  if (kind == "add")
    return Add;
  if (kind == "remove")
    return Remove;
  if (kind == "status")
    return Status;
  return Unrecognized;
}

DownloadPluginMessage::DownloadPluginMessage(const FileLocation& file)
    : DownloadPluginMessage(FromText(TextView::Ref(ReadTrustedPluginMessageFile(file)))) {}

DownloadPluginMessage DownloadPluginMessage::FromText(const UStringRef<UTF8>& text) {
  const SharingPtr<JSONValue> root = ParseJSONToTree(text);
  BeginObject(root);
  CopiedUString<UTF8> kind;
  JSONSerialize(root, "message", kind);
  DownloadPluginMessage message;
  message.type = AsType(kind.Ref());
  switch (message.type) {
  case Add:
    JSONSerialize(root, "protocol", message.protocol);
    JSONSerialize(root, "location", message.location);
    break;
  case Remove:
    JSONSerialize(root, "protocol", message.protocol);
    break;
  case Status:
    JSONSerialize(root, "id", message.id);
    JSONSerialize(root, "status", message.status);
    break;
  default:
    break;
  }
  return message;
}

std::string UntrustedFileReason(uid_t owner, mode_t mode) {
  if (!S_ISREG(mode))
    return "not a regular file";
  if (owner != ::geteuid() && owner != 0)
    return "owned by user " + std::to_string(owner);
  if ((mode & (S_IWGRP | S_IWOTH)) != 0)
    return "writable by group or others";
  return {};
}

std::string ReadTrustedPluginMessageFile(const FileLocation& file) {
  // O_NOFOLLOW: a link is refused as what it is, not judged by its target. O_NONBLOCK: a pipe put there
  // must not hold the loop; fstat refuses it below.
  const OwnedDescriptor fd(::open(file.LibPath().CString(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.Get() < 0)
    throw RefusedPluginMessage(errno == ELOOP ? std::string("not a regular file") : SystemErrorText(errno));
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0)
    throw RefusedPluginMessage(SystemErrorText(errno));
  const std::string reason = UntrustedFileReason(status.st_uid, status.st_mode);
  if (!reason.empty())
    throw RefusedPluginMessage(reason);
  if (static_cast<uint64_t>(status.st_size) > kMaxPluginMessageBytes)
    throw RefusedPluginMessage("larger than 1 MiB");
  std::string text;
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw RefusedPluginMessage(SystemErrorText(errno));
    if (n == 0)
      break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    // Grown while it was read.
    if (text.size() > kMaxPluginMessageBytes)
      throw RefusedPluginMessage("larger than 1 MiB");
  }
  return text;
}

AutoUString<UTF8> DownloadPluginArgumentText(unsigned long long batchID,
                                             const DownloadPluginDownloads& downloads,
                                             const FileLocation& inbox) {
  UStringBuilder<UTF8> text(1024);
  JSONWriter writer(text);
  WriteDocument(writer, batchID, downloads, inbox);
  return text.Finish();
}

void WriteDownloadPluginArgumentFile(const FileLocation& file, unsigned long long batchID,
                                     const DownloadPluginDownloads& downloads, const FileLocation& inbox) {
  const AutoUString<UTF8> document = DownloadPluginArgumentText(batchID, downloads, inbox);
  WriteWholeFile(file, document.Ref());
}

void PutDownloadPluginStatusMessage(const FileLocation& inbox, unsigned long long batchID,
                                    const std::vector<DownloadPluginStatus>& statuses) {
  UStringBuilder<UTF8> text(256);
  JSONWriter writer(text);
  writer.BeginDocument();
  writer.BeginObject();
  JSONSerialize(writer, "message", "status");
  writer.AddKey(U8("id"));
  JSONSaveInteger(writer, batchID);
  JSONSerialize(writer, "status", statuses);
  writer.EndObject();
  writer.EndDocument();
  const AutoUString<UTF8> document = text.Finish();

  TemporaryFile message;
  FileWriter out(message.Path(), 0);
  out << document.Ref();
  const std::string name = "plugin_" + std::to_string(batchID);
  message.CommitMovingTo(inbox.Child(FileName(TextView::Ref(name))));
}
