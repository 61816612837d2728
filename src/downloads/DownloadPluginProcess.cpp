#include "downloads/DownloadPluginProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/TextView.h"
#include "downloads/DownloadWorkers.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/FileRetry.h"
#include "platform/FileWriter.h"
#include "platform/NamedLogLine.h"
#include "platform/TemporaryFile.h"
#include "text/Exceptions.h"

namespace {

bool IsBlank(char c) noexcept {
  return c == ' ' || c == '\t';
}

std::string SystemErrorText(int error) {
  char buffer[256] = {};
  return ::strerror_r(error, buffer, sizeof buffer);
}

void Debug(const std::string& text) {
  if (IsNamedLogLineWanted(U8("debug")))
    WriteNamedLogLine(U8("debug"), TextView::Ref(text));
}

} // namespace

void DisposeArgvByFree::operator()(char** argv) const noexcept {
  if (argv == nullptr)
    return;
  for (char** slot = argv; *slot != nullptr; ++slot)
    std::free(*slot);                  // NOLINT: the vector is C heap memory, as execve takes it
  std::free(static_cast<void*>(argv)); // NOLINT: see above
}

struct DownloadPluginBaseProcess::Pipe {
  explicit Pipe(int fd) noexcept : writeEnd(fd) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (writeEnd > 0)
      ::close(writeEnd);
  }
  int writeEnd;
};

const char* DownloadPluginBaseProcess::SkipBlank(const char* text) noexcept {
  while (IsBlank(*text))
    ++text;
  return text;
}

const char* DownloadPluginBaseProcess::SkipArg(const char* text) noexcept {
  bool quoted = false;
  while (*text != '\0') {
    if (text[0] == '\\' && text[1] == '"') {
      text += 2;
      continue;
    }
    if (*text == '"')
      quoted = !quoted;
    else if (!quoted && IsBlank(*text))
      break;
    ++text;
  }
  return text;
}

void DownloadPluginBaseProcess::CopyStringRemovingMarks(char* destination, const char* source,
                                                        unsigned int length) noexcept {
  const char* const end = source + length;
  while (source < end) {
    if (source[0] == '\\' && source + 1 < end && source[1] == '"') {
      *destination++ = '"';
      source += 2;
    } else if (*source == '"') {
      ++source;
    } else {
      *destination++ = *source++;
    }
  }
}

char** DownloadPluginBaseProcess::ComputeArgv(const std::string& program, const std::string& commandLine) {
  std::size_t count = 0;
  for (const char* at = SkipBlank(commandLine.c_str()); *at != '\0'; at = SkipBlank(SkipArg(at)))
    ++count;
  // NOLINTNEXTLINE: execve takes a C heap vector; the holder frees it
  ArgvHolder argv(static_cast<char**>(std::calloc(count + 2, sizeof(char*))));
  if (!argv)
    throw ExceptionPL("Out of memory processing argv");
  auto allocate = [](std::size_t length) {
    char* slot = static_cast<char*>(std::calloc(length + 1, 1)); // NOLINT: see above
    if (slot == nullptr)
      throw ExceptionPL("Out of memory processing argv");
    return slot;
  };
  argv.get()[0] = allocate(program.size());
  std::memcpy(argv.get()[0], program.data(), program.size());
  std::size_t slot = 1;
  for (const char* at = SkipBlank(commandLine.c_str()); *at != '\0'; at = SkipBlank(at)) {
    const char* end = SkipArg(at);
    const auto length = static_cast<std::size_t>(end - at);
    argv.get()[slot] = allocate(length);
    CopyStringRemovingMarks(argv.get()[slot], at, static_cast<unsigned int>(length));
    ++slot;
    at = end;
  }
  return argv.release();
}

void DownloadPluginBaseProcess::StartProcess(const FileLocation& executable,
                                             const UStringRef<UTF8>& commandLine,
                                             const UnixDownloadPluginBaseProcessFailureHandler& onFailure,
                                             bool withStandardInputPipe) {
  const std::string path(TextView::StdView(executable.PathRef()));
  const ArgvHolder argv(ComputeArgv(path, std::string(TextView::StdView(commandLine))));
  int pipeEnds[2] = {-1, -1};
  if (withStandardInputPipe && ::pipe2(pipeEnds, O_CLOEXEC) != 0)
    throw ExceptionPL("Failed to create pipe");
  std::shared_ptr<Pipe> pipe = withStandardInputPipe ? std::make_shared<Pipe>(pipeEnds[1]) : nullptr;
  UnixPlatform::ChildProcess child;
  try {
    child = UnixPlatform::ChildProcess::Launch(path.c_str(), argv.get(), pipeEnds[0]);
  } catch (const UnixPlatform::ChildProcessError&) {
    if (pipeEnds[0] >= 0)
      ::close(pipeEnds[0]);
    throw ExceptionPL("Failed to create plugin process");
  }
  if (pipeEnds[0] >= 0)
    ::close(pipeEnds[0]);
  pid_ = child.Pid();
  pipe_ = std::move(pipe);
  const int execError = child.ExecError();
  child_ = std::make_shared<UnixPlatform::ChildProcess>(std::move(child));
  if (execError != 0)
    onFailure(TextView::Ref(SystemErrorText(execError)));
}

void DownloadPluginBaseProcess::Kill() {
  if (pid_ == 0)
    return;
  if (child_)
    child_->Signal(SIGTERM);
  child_.reset();
  pid_ = 0;
}

bool DownloadPluginBaseProcess::Running() const {
  return pid_ != 0 && child_ && child_->Running();
}

bool DownloadPluginBaseProcess::Wait(const volatile int& stop, unsigned int seconds) const {
  for (unsigned int polls = 0;; ++polls) {
    if (!Running())
      return true;
    if (polls >= seconds)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (stop != 0)
      return false;
  }
}

bool DownloadPluginBaseProcess::Notify(const UStringRef<UTF8>& line) const {
  if (!pipe_)
    return false;
  std::string text(TextView::StdView(line));
  text += '\n';
  const ssize_t n = ::write(pipe_->writeEnd, text.data(), text.size());
  return n == static_cast<ssize_t>(text.size());
}

void DownloadPluginBaseProcess::DisposeByRemovingFile::operator()(FileLocation* file) const noexcept {
  try {
    if (file->IsFile())
      DeleteFileWithRetry(*file, FileRetryLog());
  } catch (...) {
  }
  delete file; // NOLINT: the shared holder's own disposer
}

DownloadPluginProcess::DownloadPluginProcess(const FileLocation& argumentFile) {
  argumentFile_ = std::shared_ptr<FileLocation>(new FileLocation(argumentFile), DisposeByRemovingFile());
}

DownloadPluginProcess DownloadPluginProcess::StartProcess(const FileLocation& plugin,
                                                          unsigned long long batchID,
                                                          const DownloadPluginDownloads& downloads,
                                                          const FileLocation& inbox) {
  const AutoUString<UTF8> arguments = DownloadPluginArgumentText(batchID, downloads, inbox);
  // Written through the descriptor that made the unique name: no second open of the file.
  FileWritingPath file;
  file.OpenUniqueIn(TemporaryFileDirLocation(), U8("kelvar"));
  DownloadPluginProcess process(file.Location());
  {
    FileWriter writer(file, 0);
    writer << arguments.Ref();
    file.Close();
  }
  std::string commandLine = "--downloads=\"";
  commandLine += TextView::StdView(process.ArgumentFile()->PathRef());
  commandLine += '"';
  Debug("DownloadPluginProcess: About to run plugin " + std::string(TextView::StdView(plugin.PathRef())) +
        " with argument " + commandLine);
  const UnixDownloadPluginProcessFailureHandler onFailure(batchID, downloads, inbox);
  process.DownloadPluginBaseProcess::StartProcess(plugin, TextView::Ref(commandLine), onFailure, false);
  return process;
}

void UnixDownloadPluginProcessFailureHandler::operator()(const UStringRef<UTF8>& reason) const {
  std::string text = "Failed to launch download plugin";
  if (!reason.IsEmpty()) {
    text += ": ";
    text += TextView::StdView(reason);
  }
  std::vector<DownloadPluginStatus> statuses;
  const NullOr<CopiedUString<UTF8>> error(CopiedUString<UTF8>(TextView::Ref(text)));
  for (const auto& entry : downloads_)
    statuses.emplace_back(entry.first, false, error);
  PutDownloadPluginStatusMessage(inbox_, batchID_, statuses);
}

void DownloadPluginBatch::SetID(long long id, const UStringRef<UTF8>& protocol) {
  id_ = id;
  protocol_ = CopiedUString<UTF8>(protocol);
}

void DownloadPluginBatch::Add(long long number, const DownloadRequestTarget& target,
                              const FileLocation& file) {
  downloads_.insert_or_assign(number, std::make_pair(target, file));
}

void DownloadPluginBatch::Start(DownloadResults& downloads, const FileLocation& plugin,
                                const FileLocation& inbox) {
  try {
    process_ =
        DownloadPluginProcess::StartProcess(plugin, static_cast<unsigned long long>(id_), downloads_, inbox);
  } catch (...) {
    FailAll(downloads, MakeDiagnosticMessage().Ref());
  }
}

void DownloadPluginBatch::Suspend(DownloadResults& downloads) {
  process_.Kill();
  for (const auto& entry : downloads_)
    downloads.DownloadInterrupted(entry.second.first);
  downloads_.clear();
}

void DownloadPluginBatch::Update(DownloadResults& downloads,
                                 const std::vector<DownloadPluginStatus>& statuses) {
  for (const DownloadPluginStatus& status : statuses) {
    const auto found = downloads_.find(status.id);
    if (found == downloads_.end())
      continue;
    const DownloadRequestTarget target = found->second.first;
    downloads_.erase(found);
    if (status.success) {
      downloads.DownloadSuccessful(target, {});
    } else {
      const UStringRef<UTF8> text = status.error ? status.error->Ref() : U8("No error specified");
      downloads.DownloadFailed(target, DownloadError(DownloadError::Generic, text));
    }
  }
}

void DownloadPluginBatch::FailAll(DownloadResults& downloads, const UStringRef<UTF8>& reason) {
  for (const auto& entry : downloads_)
    downloads.DownloadFailed(entry.second.first, DownloadError(DownloadError::Generic, reason));
  downloads_.clear();
}
