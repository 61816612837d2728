#include "trust/SystemDerivedKeyMaterial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/Numerals.h"
#include "core/Time.h"
#include "crypto/SecureRandom.h"
#include "log/RequirementFailure.h"
#include "platform/FileErrors.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "trust/IVHistory.h"
#include "trust/internal/SharedMachineFiles.h"

namespace UnixPlatform {

const unsigned char data1[36] = {0x71, 0xd8, 0xa1, 0xbf, 0x45, 0xde, 0xac, 0xd5, 0x50, 0xe9, 0xcc, 0xd1,
                                 0x6c, 0x09, 0xcc, 0xd6, 0x3c, 0xf3, 0xb4, 0xd4, 0x4c, 0xd5, 0x8c, 0xb7,
                                 0x73, 0xdb, 0xcf, 0xc0, 0x4c, 0xf1, 0xc5, 0x05, 0x60, 0x0b, 0xbb, 0xdb};
const unsigned char data2[4] = {0xfb, 0xa6, 0x5a, 0x8c};

namespace {

// In the order of the salt's bytes; the last one marks a complete set.
const char* const kIdFiles[4] = {"QRNShared.id", "QRNLib.id", "QRNDeploy.id", "QRNComm.id"};

// Seven lines of 71 characters.
const char kBanner[] = "/**********************************************************************\n"
                       " * Machine identity of the QRN components. Copyright QRN.             *\n"
                       " * DO NOT REMOVE, EDIT, COPY OR TOUCH THIS FILE.                      *\n"
                       " * Its modification time is part of this machine's identity: without  *\n"
                       " * it, every value stored under the machine's key becomes unreadable. *\n"
                       " * All rights reserved.                                               *\n"
                       " *********************************************************************/\n";

FileLocation IdFile(const FileLocation& directory, uint32_t index) {
  return FileLocation(directory, EncodingCast<UStringRef<UTF8>>(kIdFiles[index]));
}

// Created exclusively and without following a link, so that a name planted in the directory is refused
// rather than written through; private until its content and time are set, then read-only for everyone.
void CreateIdFile(const FileLocation& file) {
  const uint64_t stamp = (NowUnixTime() & ~uint64_t{0xff}) | (SecureRandom32() & 0xffu);
  std::string content(kBanner);
  content += "ID = ";
  content += MakeAsciiDecimalNumeral(SecureRandom32(), 1).CString();
  content += "\n";

  const int descriptor =
      ::open(file.LibPath().CString(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (descriptor < 0) {
    if (errno == EEXIST)
      throw FileFoundError(file, 0);
    ThrowFileError(file, errno);
  }
  int error = SharedMachineFiles::WriteAll(descriptor, content.data(), content.size());
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stamp), 0}};
  if (error == 0 && ::futimens(descriptor, times) != 0)
    error = errno;
  if (error == 0 && ::fchmod(descriptor, 0444) != 0)
    error = errno;
  ::close(descriptor);
  ThrowFileError(file, error);
}

} // namespace

AutoUString<UTF8> GetSystemDerivedSalt() {
  const FileLocation directory = SystemDerivedKeyDirectory();
  {
    SharedMachineFiles::EnsureDirectory(directory);
    const SharedMachineFiles::ExclusiveLock lock(FileLocation(directory, U8(".IDAccess")));
    FileItem marker;
    marker.Get(IdFile(directory, 3));
    if (!marker.Exists()) {
      for (uint32_t i = 0; i < 4; ++i)
        CreateIdFile(IdFile(directory, i));
      SetFileReadOnly(directory, true);
    }
  }
  // Read after the lock is released: once the set is complete the times no longer change.
  uint32_t number = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    FileItem item;
    item.HandleGetError(item.Get(IdFile(directory, i)), false);
    const int64_t seconds = item.ModificationTime().Microseconds() / 1000000;
    number = (number << 8) | static_cast<uint32_t>(seconds & 0xff);
  }
  const auto digits = MakeAsciiDecimalNumeral64(number, 1);
  return MakeUString<UTF8>(UStringRef<UTF8>(digits.begin(), digits.end()));
}

AutoUString<UTF8> GetSystemDerivedKeyBase() {
  unsigned char base[36];
  for (uint32_t i = 0; i < 36; ++i)
    base[i] = static_cast<unsigned char>(data1[i] - data2[i % 4]);
  return MakeUString<UTF8>(UStringRef<UTF8>(base, base + 36));
}

AutoUString<UTF8> GetNextSystemDerivedKeyBase(const WebUICommonState&) {
  return GetSystemDerivedKeyBase();
}

AutoUString<UTF8> GetSystemDerivedIVBase() {
  const ComputerName host;
  UnixPlatform::AddIVToFile(host.Ref(), GetSystemDerivedComponentName());
  return MakeUString<UTF8>(host.Ref());
}

} // namespace UnixPlatform
