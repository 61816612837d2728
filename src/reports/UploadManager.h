#pragma once

// The process's upload manager: the one worker that passes finished uploads on to the parent. The upload
// endpoint asks whether one is installed before it hands a finished file over; a root server has none, and
// its finished uploads stay where the endpoint leaves them. A manager installs itself while it lives and
// puts back the one before it when it goes.

#include <atomic>

class UploadManager {
public:
  UploadManager(const UploadManager&) = delete;
  UploadManager& operator=(const UploadManager&) = delete;

  // Whether a manager lives now.
  static bool IsUploadManagerInstalled() noexcept;
  // The manager that lives now; ask IsUploadManagerInstalled first.
  static UploadManager& GetUploadManager() noexcept;

protected:
  // Installs this manager; the destructor restores the manager installed before.
  UploadManager() noexcept;
  virtual ~UploadManager();

private:
  static std::atomic<UploadManager*> theManager;
  UploadManager* previous_ = nullptr;
};
