#pragma once

// Loops over the entries of one directory. The directory is read once, at Start, sorted in byte order and
// filtered by a wildcard pattern (platform/FileName.h); an entry's status is read when the loop reaches it.
// Entries created after Start are not seen; entries whose status cannot be read by then are skipped.

#include <dirent.h>

#include <cstdint>
#include <memory>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "platform/AdviceFileTypes.h"
#include "platform/FileItem.h"
#include "platform/FileLocation.h"

class CharacterSet;

// The current entry of a FileLoop that was never started (its directory was missing or not one).
class FileLoopUninitialized : public DebuggableException {};

namespace UnixPlatform {

class FileLoop {
public:
  // The current entry of a loop without one.
  class InvalidIteratorPosition : public DebuggableException {};

  FileLoop() noexcept = default;
  FileLoop(const FileLoop&) = delete;
  FileLoop& operator=(const FileLoop&) = delete;
  virtual ~FileLoop();

  // Reads the directory. tolerateDangling yields dangling links (kind 2) instead of skipping them. A missing
  // or unreadable directory gives an empty loop; a name the local encoding cannot read is passed on as its
  // conversion error (from here when a pattern is given, else when the loop reaches it).
  void Start(const UnixPlatform::FileLocation& directory, bool tolerateDangling,
             const UStringRef<UTF8>& pattern);
  // Inspector mode: names are never a reason to fail. checkNames tests each name against the local
  // encoding; an undecodable one is kept as a byte-held location with keepBinaryNames, else skipped. A
  // byte-held directory sets both.
  void Start(const UnixPlatform::FileLocation& directory, const UStringRef<UTF8>& pattern, bool checkNames,
             bool keepBinaryNames);
  // Start, freeing the list when it throws.
  void init(const UnixPlatform::FileLocation& directory, bool tolerateDangling,
            const UStringRef<UTF8>& pattern);

  // The next entry whose status can be read; at the end the list is freed.
  FileLoop& operator++();

  // Frees the list: the loop is finished.
  void Clear() noexcept { FreeList(); }
  bool Finished() const noexcept { return list_ == nullptr || index_ >= count_; }
  bool HasList() const noexcept { return list_ != nullptr; }
  uint32_t Count() const noexcept { return count_; }
  uint32_t Index() const noexcept { return index_; }
  const FileItem& Item() const;
  const ::FileLocation& Directory() const noexcept { return directory_; }

  static void EmptyScandirList(struct dirent** list, uint32_t count) noexcept;

private:
  void Scan(const UStringRef<UTF8>& pattern);
  void FreeList() noexcept;
  void SetLoopItem();

  FileItem item_;
  ::FileLocation directory_;
  struct dirent** list_ = nullptr;
  uint32_t count_ = 0;
  uint32_t index_ = 0;
  bool tolerateDangling_ = false;
  bool checkNames_ = false;
  bool keepBinaryNames_ = false;
  bool inspector_ = false;
  struct CharacterSetDeleter {
    void operator()(CharacterSet* set) const noexcept;
  };
  // The local character set, opened for inspector mode with name checks.
  std::unique_ptr<CharacterSet, CharacterSetDeleter> localSet_;
};

} // namespace UnixPlatform

class FileLoop {
public:
  FileLoop() = default;
  // The flag has no effect on this platform.
  FileLoop(const FileLocation& directory, const UStringRef<UTF8>& pattern, bool flag) {
    Start(directory, pattern, flag);
  }
  // The entries whose names end with the type's extension.
  FileLoop(const FileLocation& directory, KelvarFileType type) { Start(directory, type); }
  FileLoop(const FileLoop&) = delete;
  FileLoop& operator=(const FileLoop&) = delete;

  // Starts only when a directory is there; dangling links are skipped.
  void Start(const FileLocation& directory, const UStringRef<UTF8>& pattern, bool flag);
  void Start(const FileLocation& directory, KelvarFileType type);
  void WildcardStart(const FileLocation& directory, const UStringRef<UTF8>& pattern) {
    Start(directory, pattern, false);
  }
  void InspectorStart(const FileLocation& directory, const UStringRef<UTF8>& pattern, bool checkNames,
                      bool keepBinaryNames);

  // FileLoopUninitialized when not started, InvalidIteratorPosition when finished.
  const FileItem& operator*() const;
  const FileItem* operator->() const { return &**this; }
  FileLoop& operator++() {
    loop_.operator++();
    return *this;
  }

  bool Finished() const noexcept { return !started_ || loop_.Finished(); }
  bool Unfinished() const noexcept { return !Finished(); }
  bool Started() const noexcept { return started_; }

private:
  // Whether a directory is there to loop over.
  static bool IsDirectoryThere(const FileLocation& directory);

  UnixPlatform::FileLoop loop_;
  bool started_ = false;
  mutable FileItem current_;
};
