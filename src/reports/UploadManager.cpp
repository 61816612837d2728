#include "reports/UploadManager.h"

std::atomic<UploadManager*> UploadManager::theManager{nullptr};

UploadManager::UploadManager() noexcept : previous_(theManager.exchange(this)) {}

UploadManager::~UploadManager() {
  theManager.store(previous_);
}

bool UploadManager::IsUploadManagerInstalled() noexcept {
  return theManager.load() != nullptr;
}

UploadManager& UploadManager::GetUploadManager() noexcept {
  return *theManager.load();
}
