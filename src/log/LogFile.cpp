#include "log/LogFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "config/ConfigurationString.h"
#include "platform/FileOperations.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/FileRetry.h"
#include "platform/NamedLogLine.h"
#include "platform/ThreadLocal.h"
#include "text/TimeText.h"

namespace {

// Lines of a batch are gathered into writes of about this size.
constexpr std::size_t kChunkBytes = 1 << 20;

// The modification time in whole seconds; nothing when nothing is there.
std::optional<int64_t> ModificationTime(const std::string& path) {
  struct stat status {};
  const FileLocation location(EncodingCast<UStringRef<UTF8>>(path));
  if (::stat(location.LibPath().CString(), &status) != 0)
    return std::nullopt;
  return static_cast<int64_t>(status.st_mtim.tv_sec);
}

std::string Text(const UStringRef<UTF8>& text) {
  return EncodingCast<std::string>(text);
}

} // namespace

FileLocation LogFileDefaults::Location() {
  return UnixPlatform::SystemLocation(U8("/var/log/QRNRelay.log"));
}

StatusUpdater::~StatusUpdater() = default;

LogFileStatusUpdater::LogFileStatusUpdater(const UStringRef<UTF8>& path, uint64_t sizeLimit,
                                           uint32_t rotationLimit)
    : sizeLimit_(sizeLimit), rotationLimit_(rotationLimit == 0 ? 1 : rotationLimit) {
  SetLogFilePath(path);
}

LogFileStatusUpdater::~LogFileStatusUpdater() {
  Sync(false);
}

void LogFileStatusUpdater::SetLogFilePath(const UStringRef<UTF8>& path) {
  AccessLocker locker(lock_);
  path_ = path;
  Reset();
}

void LogFileStatusUpdater::SetLogFileSizeLimit(uint64_t limit) {
  AccessLocker locker(lock_);
  sizeLimit_ = limit;
}

void LogFileStatusUpdater::SetLogFileRotationLimit(uint32_t limit) {
  AccessLocker locker(lock_);
  if (limit > 0)
    rotationLimit_ = limit;
}

void LogFileStatusUpdater::Reset() {
  AccessLocker locker(lock_);
  try {
    Sync(false);
    file_.reset();
    currentSize_ = 0;
    if (!path_.IsEmpty())
      ReloadFWP();
  } catch (...) {
  }
  abort_ = false;
}

void LogFileStatusUpdater::ReloadFWP() {
  file_.reset();
  currentSize_ = 0;
  try {
    auto file = std::make_unique<FileWritingPath>();
    // Appending: lines another process adds (a second instance, an operator's echo) stay.
    file->OpenForAppending(FileLocation(path_.Ref()));
    uint64_t length = file->Length();
    if (length == FileWritingPath::cUnknownLength)
      length = 0;
    // The whole length counts, however large: a file over 4 GiB must still rotate.
    writer_.Start(*file, length);
    currentSize_ = length;
    file_ = std::move(file);
  } catch (...) {
  }
}

void LogFileStatusUpdater::Rotate() {
  if (file_ == nullptr || sizeLimit_ == 0 || currentSize_ < sizeLimit_)
    return;
  file_.reset();
  currentSize_ = 0;
  const std::string base = Text(path_.Ref());
  const auto slotPath = [&base](uint64_t slot) { return base + "_" + std::to_string(slot); };
  std::string target = slotPath(rotations_ % rotationLimit_);
  ++rotations_;
  if (rotations_ == 1) {
    // After start-up: the first missing slot, else the oldest file (the lowest slot among equals).
    if (const std::optional<int64_t> first = ModificationTime(target)) {
      int64_t bestTime = *first;
      uint64_t chosen = 1;
      for (uint64_t counter = 1; counter < rotationLimit_;) {
        const std::string candidate = slotPath(counter % rotationLimit_);
        ++counter;
        const std::optional<int64_t> time = ModificationTime(candidate);
        if (!time) {
          target = candidate;
          chosen = counter;
          break;
        }
        if (*time < bestTime) {
          target = candidate;
          bestTime = *time;
          chosen = counter;
        }
      }
      rotations_ = chosen;
    }
  }
  const FileLocation current(path_.Ref());
  const FileLocation rotated(EncodingCast<UStringRef<UTF8>>(target));
  const FileRetryLog log;
  ForceNonexistenceWithRetry(rotated, log);
  ForceMoveFileWithRetry(current, rotated, log);
  ReloadFWP();
}

const std::string& LogFileStatusUpdater::Stamp() {
  const Instant now = Instant::Now();
  if (now != stampInstant_) {
    const auto text = TimeToText(now, TimeZone::Local());
    stamp_.assign(text.CString(), text.Length());
    stampInstant_ = now;
  }
  return stamp_;
}

void LogFileStatusUpdater::WriteChunk(std::string& chunk) {
  if (chunk.empty())
    return;
  if (file_ == nullptr) {
    WriteToStandardError(chunk);
  } else {
    try {
      writer_ << EncodingCast<ConstData>(EncodingCast<UStringRef<UTF8>>(chunk));
    } catch (...) {
    }
    // What reached the file, also after a failed write, and what others appended.
    currentSize_ = writer_.Position();
    try {
      const uint64_t length = file_->Length();
      if (length != FileWritingPath::cUnknownLength && length > currentSize_)
        currentSize_ = length;
    } catch (...) {
    }
  }
  chunk.clear();
}

void LogFileStatusUpdater::AppendLines(const UStringRef<UTF8>& prefix, const CopiedUString<UTF8>* lines,
                                       std::size_t count) {
  AccessLocker locker(lock_);
  try {
    std::string chunk;
    for (std::size_t i = 0; i < count; ++i) {
      std::string line = Text(prefix);
      line += Stamp();
      line += " - ";
      line.append(reinterpret_cast<const char*>(lines[i].begin()), lines[i].SizeInUnits());
      line += '\n';
      if (file_ == nullptr) {
        WriteToStandardError(line);
        continue;
      }
      chunk += line;
      if (sizeLimit_ != 0 && currentSize_ + chunk.size() >= sizeLimit_) {
        WriteChunk(chunk);
        try {
          Sync(true); // the file about to become a rotation file is complete on disk
          Rotate();
        } catch (...) {
        }
      } else if (chunk.size() >= kChunkBytes) {
        WriteChunk(chunk);
      }
    }
    WriteChunk(chunk);
    if (file_ != nullptr) {
      unsynced_ = true;
      if (std::chrono::steady_clock::now() - lastSync_ >= std::chrono::seconds(1))
        Sync(false);
    }
  } catch (...) {
  }
}

void LogFileStatusUpdater::Sync(bool force) {
  if (file_ == nullptr || (!force && !unsynced_))
    return;
  try {
    file_->Flush();
  } catch (...) {
  }
  unsynced_ = false;
  lastSync_ = std::chrono::steady_clock::now();
}

void LogFileStatusUpdater::LogMessage(const UStringRef<UTF8>& text) {
  try {
    const CopiedUString<UTF8> line(text);
    AppendLines(U8(""), &line, 1);
  } catch (...) {
  }
}

void LogFileStatusUpdater::SetStatus(const UStringRef<UTF8>& text) {
  try {
    const CopiedUString<UTF8> line(text);
    AppendLines(U8("STATUS:"), &line, 1);
  } catch (...) {
  }
}

void LogFileStatusUpdater::LogMessages(const std::vector<CopiedUString<UTF8>>& lines) {
  AppendLines(U8(""), lines.data(), lines.size());
}

void LogFileStatusUpdater::RequestAbort() {
  AccessLocker locker(lock_);
  abort_ = true;
}

bool LogFileStatusUpdater::AbortRequested() {
  AccessLocker locker(lock_);
  return abort_;
}

uint64_t LogFileStatusUpdater::CurrentSize() {
  AccessLocker locker(lock_);
  return currentSize_;
}

LogFileStatusUpdaterLogWriter::LogFileStatusUpdaterLogWriter(LogFileStatusUpdater& updater, bool allLogs,
                                                             bool)
    : updater_(updater), allLogs_(allLogs) {}

void LogFileStatusUpdaterLogWriter::ReadRegistry() {
  const ConfigurationNumber verbose(ConfigurationTypeClient, U8("QRNRelay"), U8("Log"), U8("Verbose"), 0);
  verbose_ = verbose.Value() != 0;
  const ConfigurationString enabled(ConfigurationTypeClient, U8("QRNRelay"), U8("Log"), U8("EnabledLogs"),
                                    verbose_ ? U8("all") : U8(""));
  enabledLogs_ = enabled.Value();
}

bool LogFileStatusUpdaterLogWriter::IsWriting(const UStringRef<UTF8>& name) {
  const std::string n = Text(name);
  if (n == "audit")
    return false;
  if (n == "critical" || allLogs_)
    return true;
  ReadRegistry();
  if (verbose_ && !enabledLogs_.IsEmpty()) {
    // Appended, not "literal" + temporary: GCC 12 warns falsely (-Wrestrict) about that form at -O3.
    std::string list = ";";
    list += Text(enabledLogs_.Ref());
    list += ';';
    if (list.find(";" + n + ";") != std::string::npos)
      return true;
    if (list.find(";!" + n + ";") != std::string::npos)
      return false;
    return list.find(";all;") != std::string::npos;
  }
  return verbose_;
}

AutoUString<UTF8> LogFileStatusUpdaterLogWriter::Format(const UStringRef<UTF8>&,
                                                        const UStringRef<UTF8>& text) {
  AutoUString<UTF8> line = GetThreadName();
  line += U8(" - ");
  line += text;
  return line;
}

AutoUString<UTF8>
LogFileStatusUpdaterLogWriter::Format(const UStringRef<UTF8>& name, AuditMessageVersion version,
                                      AuditMessagePriority priority, const UStringRef<UTF8>& user,
                                      AuditEventSource source, AuditEventLabel label, AuditEventType type,
                                      const UStringRef<UTF8>& address, const UStringRef<UTF8>& text) {
  if (Text(name) != "audit")
    return Format(name, text);
  const auto time = TimeToText(Instant::Now(), TimeZone::Local());
  const UStringRef<UTF8> bar = U8("|");
  AutoUString<UTF8> line = MakeUString(AuditEnum::ToUTF8Ref(version));
  line += bar;
  line += EncodingCast<UStringRef<UTF8>>(time.AsConstData());
  line += bar;
  line += AuditEnum::ToUTF8Ref(priority);
  line += bar;
  line += user;
  line += bar;
  line += AuditEnum::ToUTF8Ref(source);
  line += bar;
  line += AuditEnum::ToUTF8Ref(label);
  line += bar;
  line += AuditEnum::ToUTF8Ref(type);
  line += bar;
  line += address;
  line += bar;
  const AutoUString<UTF8> thread = GetThreadName();
  line += thread.Ref();
  line += U8(" - ");
  line += text;
  return line;
}

void LogFileStatusUpdaterLogWriter::Write(const std::vector<CopiedUString<UTF8>>& lines) {
  updater_.LogMessages(lines);
}
