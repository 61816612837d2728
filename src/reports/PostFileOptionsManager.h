#pragma once

// The settings of the upload path, read through one object so that the upload endpoint, the running
// digests and the failed-upload clean-up agree on every limit and directory. Only the request time-out is
// read once (a request thread sets it before anything else); every other setting is read at each call, so a
// changed configuration file counts at the next request without a restart. Nothing is cached, so a
// directory that could not be made is tried again at the next call.
//
// The buffer directories hold other computers' files before they go to the parent: they are made 0700. The
// web root's directories are served, so they are made 0750 (the server reads them as their owner).

#include <cstdint>

#include "core/Time.h"
#include "platform/FileLocation.h"

// Where finished uploads go: the upload manager's hand-over directory and the web root's uploads.
class UploadLocationsProvider {
public:
  virtual ~UploadLocationsProvider() = default;
  virtual FileLocation UploadManagerBufferDir() const = 0;
  virtual FileLocation WWWUploadsDir() const = 0;

protected:
  UploadLocationsProvider() = default;
  UploadLocationsProvider(const UploadLocationsProvider&) = default;
  UploadLocationsProvider& operator=(const UploadLocationsProvider&) = default;
};

class PostFileOptionsManager : public UploadLocationsProvider {
public:
  // Reads "TimeoutSeconds" (300).
  PostFileOptionsManager();
  ~PostFileOptionsManager() override;

  // "sha1" below GetBufferDirectory, made when missing.
  FileLocation UploadManagerBufferDir() const override;
  // "Uploads" below GetWWWDirectory, made when missing.
  FileLocation WWWUploadsDir() const override;

  TimeInterval GetTimeOutInterval() const noexcept { return timeout_; }
  // "ThrottleKBPS" × 1024 bytes per second (0, unthrottled).
  uint64_t GetThrottleBPS() const;
  // "ChunkSize" (0); 1 to 1024 give 1024.
  uint64_t GetChunkSize() const;
  // "ComputerFolderCount" (100).
  uint64_t GetComputerFolderCount() const;
  // "CompressedFileMaxSize" (20 MiB), "BufferDirectoryMaxSize" (1 GiB), "BufferDirectoryMaxCount" (10000).
  uint64_t GetCompressedFileMaxSize() const;
  uint64_t GetBufferDirectoryMaxSize() const;
  uint64_t GetBufferDirectoryMaxCount() const;
  // "MaxUploadsPerAddress" of "PostFile" (1000; 0, no cap): the unfinished client uploads that one client
  // host may have begun, so that one host cannot take the whole count limit.
  uint64_t GetMaxUploadsPerAddress() const;
  // "BufferDirectoryRefreshTime" minutes (15).
  TimeInterval GetBufferDirectoryRefreshTime() const;
  // "BufferDirectoryEstimationEnabled" exactly 1 (1).
  bool BufferDirectoryEstimationEnabled() const;
  // "AllowConsoleUploads" not 0 (0).
  bool AreConsoleUploadsAllowed() const;
  // "BufferDirectory" (/var/opt/QRNRelay/UploadManagerData/BufferDir), made with its missing parents; the
  // file error of the creation passes.
  FileLocation GetBufferDirectory() const;
  // The same setting, nothing made: for the requests of an upload whose file is there already.
  FileLocation BufferDirectoryLocation() const;
  // "ServerRootPath" of "HTTPServer" (/var/opt/QRNRelay/wwwrootqrn), made in the same way.
  FileLocation GetWWWDirectory() const;

private:
  TimeInterval timeout_;
};

// "CleanupHours" of "UploadManager" (72) as an interval.
TimeInterval GetFailedUploadCleanupInterval();

// The modes of the directories made for uploads.
inline constexpr uint32_t kUploadBufferDirectoryMode = 0700;
inline constexpr uint32_t kWebUploadDirectoryMode = 0750;
