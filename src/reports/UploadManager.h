#pragma once

// Passes what clients and child relays upload to this relay on to the parent. The upload endpoint moves each
// finished upload into "{BufferDirectory}/sha1", named by its digest; one background worker per process
// scans that directory, posts each file, oldest first, to the parent's upload endpoint in chunks and deletes
// it once the parent holds all of it. Every answer names how much of the file the parent holds, so an
// interrupted transfer resumes where the parent stands. The pacing rules are in UploadPacing.h.
//
// Threads: the steps run on the worker alone and own the list, the position and the counters. Other threads
// touch only the parent host and the requester, under a mutex, and a step takes both once at its start: a
// new host takes effect between chunks, never under a post in flight, and its giver waits for nothing. The
// process's manager (the one the endpoint and the parent-change handler ask for) is guarded too.

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/DebuggableException.h"
#include "core/Numerals.h"
#include "core/Time.h"
#include "core/UString.h"
#include "net/HTTPRequester.h"
#include "net/URL.h"
#include "platform/BackgroundWorker.h"
#include "platform/FileItem.h"
#include "platform/FileLocation.h"
#include "platform/FileName.h"

// Where the manager reports: events and progress. The base drops both.
class UploadManagerLog {
public:
  UploadManagerLog() = default;
  virtual ~UploadManagerLog();
  UploadManagerLog(const UploadManagerLog&) = delete;
  UploadManagerLog& operator=(const UploadManagerLog&) = delete;

  virtual void LogMessage(const UStringRef<UTF8>& text);
  virtual void LogDebugMessage(const UStringRef<UTF8>& text);
};

// Both kinds as "UploadManager: {text}" in the "debug" log.
class RelayUploadManagerLog : public UploadManagerLog {
public:
  void LogMessage(const UStringRef<UTF8>& text) override;
  void LogDebugMessage(const UStringRef<UTF8>& text) override;
};

class UploadManager : public BackgroundWorker {
public:
  static constexpr const char* cDefaultBufferDirPath = "/var/opt/QRNRelay/UploadManagerData/BufferDir";
  static constexpr const char* cDefaultUploadManagerParentURL = "/cgi-bin/kventerprise/postfile.exe";

  // Reads the "UploadManager" settings of "QRNRelay", becomes the process's manager and launches its worker
  // (paused when startPaused). chunkFile: where chunks are staged; empty, a new temporary file per chunk.
  UploadManager(UploadManagerLog& log, bool startPaused, FileLocation chunkFile);
  // Shuts the worker down (30 s at most) and gives the process's manager back to the one before.
  ~UploadManager() override;
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  // True only when the application's "UploadManager" "ParentURL" is set to the empty text: an absent
  // setting is the default path, and a relay with a parent.
  static bool IsRootServer(const UStringRef<UTF8>& application);
  static bool IsUploadManagerInstalled();
  // The process's manager; callers ask IsUploadManagerInstalled first.
  static UploadManager& GetUploadManager();
  // A shutdown or pause of the process's manager has been asked for.
  static bool AbortFlagChecker();
  // The parent-change handler's part: gives the installed manager, if any, the host; waits for nothing.
  static void ChangeParentRelayHost(const UStringRef<UTF8>& host);

  bool Shutdown(uint32_t seconds) override;
  bool Pause(uint32_t seconds) override;

  // One step: nothing without a parent host or requester (the longest wait: giving either wakes the worker),
  // else the next chunk or a rescan. A
  // failing step backs off (1 s doubling to 30 s) and moves to the next file. Returns the wait in ms.
  uint32_t DoWork() override;
  // Lists "{buffer}/sha1" oldest first, deleting "_" files older than the clean-up hours.
  uint32_t BuildFileList();
  // Posts the next chunk of the current file and judges the answer.
  uint32_t UploadChunk();

  // "{u}?{name}={val}&range={start},{end},{size}": u the parent URL when it is absolute, else the parent
  // host's scheme, host and port with the parent URL as the path.
  URL GetParentURL(const UStringRef<UTF8>& name, const UStringRef<UTF8>& val, uint64_t start, uint64_t end,
                   uint64_t size) const;
  // Applies the parent's answer to the current file; true when the chunk was taken.
  bool ParseResult(int32_t errorCode, int32_t status, const UStringRef<UTF8>& header, const FileName& file,
                   const FileLocation& answerFile);

  CopiedUString<UTF8> GetUploadProgress() const;
  // report: also to the log's LogDebugMessage.
  void SetUploadProgress(const UStringRef<UTF8>& text, bool report);

  FileLocation GetBufferDirectory() const { return bufferDirectory_; }
  TimeInterval GetCleanupInterval() const;
  // The settings' fields, replaced only while the worker is paused.
  void SetParentURL(const UStringRef<UTF8>& url);
  void SetChunkSize(uint32_t bytes);
  void SetThrottleKBPS(uint64_t kbps);
  void SetCleanupHours(uint32_t hours);
  uint32_t GetChunkSize() const { return chunkSize_; }
  uint64_t GetThrottleKBPS() const { return throttleKBPS_; }

  // Any time, from any thread: taken at the start of the next step, which a new host makes due now.
  void SetParentRelayHost(const UStringRef<UTF8>& host);
  CopiedUString<UTF8> GetParentRelayHost() const;
  // The requester toward the parent; null stops the posts (the owner clears it before the requester goes).
  // A requester given wakes the worker.
  void SetRequester(const HTTPRequester* requester);

  // The worker's state, for tests and diagnostics read on the worker's thread or while it is paused.
  const std::vector<FileItem>& FileList() const { return fileList_; }
  uint32_t CurrentIndex() const { return currentIndex_; }
  uint64_t Position() const { return position_; }
  uint32_t ServerChunkSize() const { return serverChunkSize_; }
  uint64_t ServerThrottle() const { return serverThrottle_; }
  uint32_t ChunkBackOff() const { return chunkBackOff_; }

protected:
  // Before each scan; false skips it and leaves the list empty.
  virtual bool WaitOnUploadWatcher();
  // After a failed step.
  virtual void ResetUploadWatcher();

private:
  void UnixRelayInitialize();
  bool AbortRequested() const { return IsShutdownRequested() || IsPauseRequested(); }
  void ThrowIfAborted() const;
  uint32_t StepFailed(bool scanning);

  FileLocation bufferDirectory_;
  CopiedUString<UTF8> parentURL_;
  uint32_t chunkSize_ = 131072;
  uint64_t throttleKBPS_ = 0;
  uint32_t cleanupHours_ = 72;
  FileLocation chunkFile_;
  std::vector<FileItem> fileList_;
  uint32_t currentIndex_ = 0;
  uint64_t position_ = 0;
  uint64_t fileSize_ = 0;
  uint32_t serverChunkSize_ = 0;
  uint64_t serverThrottle_ = 0;
  Stopwatch fileStopwatch_;
  uint64_t bytesSent_ = 0;
  UploadManagerLog& log_;
  UploadManager* previousManager_ = nullptr;
  uint32_t stepBackOff_ = 0;
  uint32_t chunkBackOff_ = 0;
  mutable std::mutex progressMutex_;
  CopiedUString<UTF8> progress_;

  // Written by any thread, read once per step.
  mutable std::mutex parentMutex_;
  CopiedUString<UTF8> parentRelayHost_;
  const HTTPRequester* requester_ = nullptr;
  // What the running step took from the two above.
  CopiedUString<UTF8> stepHost_;
  const HTTPRequester* stepRequester_ = nullptr;
};
