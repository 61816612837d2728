/*
 * Reads the revocation store from its file in one piece, and saves it by writing a temporary file,
 * flushing and closing it, then moving it over the old one. Saves share a process-wide lock;
 * loading takes none.
 */
#include "crypto/RevocationFile.h"

#include <mutex>
#include <string>

#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/FileReader.h"
#include "platform/FileRetry.h"
#include "platform/FileWriter.h"

namespace {

// Saves come from gather threads and from shut-down; two writers of the one temporary would interleave.
std::mutex& SaveMutex() {
  static std::mutex mutex;
  return mutex;
}

FileLocation TemporaryBeside(const FileLocation& file) {
  const std::string path = std::string(file.LibPath().CString()) + ".tmp";
  return FileLocation(path.c_str());
}

} // namespace

void LoadRevocations(const FileLocation& file, X509RevocationStore& store) {
  UnixPlatform::UnixFileInfo info;
  if (info.Set(file) != 0 || !info.Exists())
    return;
  // The length is narrowed to 32 bits below; 0x100000000 bytes would otherwise be cut to 0 and
  // pass for an empty file.
  if (info.Size() > 0xFFFFFFFFull)
    throw RevocationStoreTooLarge();
  const uint32_t size = static_cast<uint32_t>(info.Size());
  SizedAutoArray<unsigned char> bytes = CreateArray<unsigned char>(size);
  if (size != 0) {
    FileReadingPath path(file, false);
    FileReader reader(path, 0);
    reader >> Data(bytes.Start(), size);
  }
  ConstBuffer in(ConstData(bytes.Start(), size));
  store.Read(in);
}

void StoreRevocations(const FileLocation& file, X509RevocationStore& store) {
  std::lock_guard<std::mutex> hold(SaveMutex());
  if (store.IsEmpty())
    return;
  // Serialised under the lock, so a save that had to wait writes the store as it stands at its
  // turn.
  const std::string form = store.Write();
  const FileLocation temporary = TemporaryBeside(file);
  const FileRetryLog log;
  try {
    {
      FileWritingPath path(temporary, FileWritingPath::OpenNewFileOrAsNewFile());
      FileWriter writer(path, 0);
      writer << ConstData(form.data(), static_cast<uint32_t>(form.size()));
      path.FlushOnBrokenFilesystemsWithRetry(temporary, log);
      path.Close();
    }
    ForceMoveFileWithRetry(temporary, file, log);
  } catch (...) {
    // A failing delete is swallowed so that the rethrow below still reports the error that stopped
    // the save.
    try {
      DeleteFile(temporary);
    } catch (...) {
    }
    throw;
  }
}
