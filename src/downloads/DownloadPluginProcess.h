#pragma once

// One run of a download plug-in and the batch it serves. A batch is the set of downloads of one URL scheme
// that one run of one plug-in executable is asked to fetch; its process record writes the argument file,
// starts the executable with "--downloads=<file>" and owns the file for as long as any copy of the record
// lives.
//
// The child is held through a pidfd (platform/ChildProcess.h): the service reaps every child the moment it
// ends, so a bare process ID could be anybody's by the time Kill or Running used it. An executable that
// cannot be started is learnt in the parent, which reports it through the inbox with a status message, the
// way every plug-in result arrives.

#include <memory>
#include <string>
#include <vector>

#include "core/UString.h"
#include "downloads/DownloadPluginMessage.h"
#include "downloads/DownloadRequestTarget.h"
#include "platform/ChildProcess.h"
#include "platform/FileLocation.h"

class DownloadResults;

// Frees a C heap argument vector: each string, then the vector.
struct DisposeArgvByFree {
  void operator()(char** argv) const noexcept;
};
using ArgvHolder = std::unique_ptr<char*, DisposeArgvByFree>;

// What a start does when the executable could not be run; called in the parent with the system's text.
class UnixDownloadPluginBaseProcessFailureHandler {
public:
  virtual ~UnixDownloadPluginBaseProcessFailureHandler() = default;
  virtual void operator()(const UStringRef<UTF8>& reason) const = 0;
};

// Every download of the batch fails with "Failed to launch download plugin: <reason>", by a status message
// put into the inbox.
class UnixDownloadPluginProcessFailureHandler : public UnixDownloadPluginBaseProcessFailureHandler {
public:
  UnixDownloadPluginProcessFailureHandler(unsigned long long batchID,
                                          const DownloadPluginDownloads& downloads, const FileLocation& inbox)
      : batchID_(batchID), downloads_(downloads), inbox_(inbox) {}
  void operator()(const UStringRef<UTF8>& reason) const override;

private:
  unsigned long long batchID_;
  const DownloadPluginDownloads& downloads_;
  const FileLocation& inbox_;
};

// A general child process; copies share the child, the standard-input pipe and the owned file.
class DownloadPluginBaseProcess {
public:
  DownloadPluginBaseProcess() = default;

  // ExceptionPL "Failed to create pipe" or "Failed to create plugin process"; the failure handler when the
  // program could not be executed.
  void StartProcess(const FileLocation& executable, const UStringRef<UTF8>& commandLine,
                    const UnixDownloadPluginBaseProcessFailureHandler& onFailure, bool withStandardInputPipe);
  // SIGTERM to this record's own child, if it still runs; forgets it. No wait.
  void Kill();
  bool Running() const;
  // Polls once a second until the child ended (true), the stop flag is set or seconds polls more were made.
  bool Wait(const volatile int& stop, unsigned int seconds) const;
  // One line and "\n" to the child's standard input; false without a pipe or when not all was written.
  bool Notify(const UStringRef<UTF8>& line) const;
  int ProcessID() const noexcept { return pid_; }
  // The child's exit status once this record saw it end by exit; null before, or when reaped elsewhere.
  NullOr<int> ExitStatus() const { return child_ ? child_->ExitStatus() : NullOr<int>(); }

  // Splitting a command line as a shell would roughly do: blanks separate, double quotes group and are
  // dropped, \" is a literal quote. Slot 0 is the program; the vector ends with a null slot. ExceptionPL
  // "Out of memory processing argv" when an allocation fails.
  static char** ComputeArgv(const std::string& program, const std::string& commandLine);
  static const char* SkipBlank(const char* text) noexcept;
  static const char* SkipArg(const char* text) noexcept;
  static void CopyStringRemovingMarks(char* destination, const char* source, unsigned int length) noexcept;

protected:
  // Removes the file when the last copy lets it go; every error is swallowed.
  struct DisposeByRemovingFile {
    void operator()(FileLocation* file) const noexcept;
  };
  std::shared_ptr<FileLocation> argumentFile_;

private:
  struct Pipe;
  int pid_ = 0;
  std::shared_ptr<Pipe> pipe_;
  std::shared_ptr<UnixPlatform::ChildProcess> child_;
};

class DownloadPluginProcess : public DownloadPluginBaseProcess {
public:
  DownloadPluginProcess() = default;
  // No process yet; the file is owned from now on.
  explicit DownloadPluginProcess(const FileLocation& argumentFile);

  static DownloadPluginProcess StartProcess(const FileLocation& plugin, unsigned long long batchID,
                                            const DownloadPluginDownloads& downloads,
                                            const FileLocation& inbox);
  const FileLocation* ArgumentFile() const noexcept { return argumentFile_.get(); }
};

class DownloadPluginBatch {
public:
  DownloadPluginBatch() = default;

  void SetID(long long id, const UStringRef<UTF8>& protocol);
  void Add(long long number, const DownloadRequestTarget& target, const FileLocation& file);
  // A start that fails fails every download with the error's text; nothing leaves.
  void Start(DownloadResults& downloads, const FileLocation& plugin, const FileLocation& inbox);
  bool Running() const { return process_.Running(); }
  // Kills the run and reports every download interrupted.
  void Suspend(DownloadResults& downloads);
  void Update(DownloadResults& downloads, const std::vector<DownloadPluginStatus>& statuses);
  bool Finished() const noexcept { return downloads_.empty(); }
  void FailAll(DownloadResults& downloads, const UStringRef<UTF8>& reason);

  long long ID() const noexcept { return id_; }
  UStringRef<UTF8> Protocol() const noexcept { return protocol_.Ref(); }
  const DownloadPluginDownloads& Downloads() const noexcept { return downloads_; }
  const DownloadPluginProcess& Process() const noexcept { return process_; }

  bool dead = false;

private:
  long long id_ = 0;
  CopiedUString<UTF8> protocol_;
  DownloadPluginDownloads downloads_;
  DownloadPluginProcess process_;
};
