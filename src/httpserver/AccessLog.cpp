/*
 * Appends one line per call to a log file named by the local date, after giving the clean-up a
 * chance to run. One reading of the clock supplies both the line's time stamp and the file's name,
 * so the two agree even around midnight. The time of the last clean-up lives in memory behind one
 * mutex, and a second mutex puts the appends in sequence. Both logging and clean-up swallow every
 * exception.
 */
#include "httpserver/AccessLog.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "core/Ascii.h"
#include "httpserver/internal/ServerLogLines.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "platform/FileWriter.h"

namespace {

Instant (*testClock)() = nullptr;
// Request threads log the requests they serve themselves, beside the loop.
std::mutex cleanupMutex;
std::mutex writeMutex;
// A start far in the past makes the first call of the process scan the directory.
Instant lastCleanup = Instant::Jan_1_1904_GMT();
const TimeInterval kCleanupPeriod(86400000000LL);

Instant Now() noexcept {
  return testClock != nullptr ? testClock() : Instant::Now();
}

// The local reading of the instant and its zone offset, from one conversion so that both agree.
struct LocalTime {
  struct tm reading {};
  long offset = 0; // seconds east of Greenwich
};

LocalTime ReadLocal(Instant instant) {
  const time_t seconds = static_cast<time_t>(instant.Microseconds() / 1000000);
  LocalTime local;
  // Fills the caller's own struct; localtime would share a static one among the request threads.
  localtime_r(&seconds, &local.reading);
  local.offset = local.reading.tm_gmtoff;
  return local;
}

DateRecord DateOf(const struct tm& reading) {
  // tm_mon counts from 0 and tm_year from 1900: tm_mon 2 with tm_year 125 is March 2025.
  return DateRecord(static_cast<uint8_t>(reading.tm_mday), static_cast<Month>(reading.tm_mon + 1),
                    static_cast<uint32_t>(reading.tm_year + 1900));
}

std::string FileNameOf(const DateRecord& date) {
  char name[32];
  std::snprintf(name, sizeof name, "%04u%02u%02u.log", date.year, static_cast<unsigned>(date.month),
                static_cast<unsigned>(date.day));
  return name;
}

std::string TimeStamp(const LocalTime& local) {
  const struct tm& t = local.reading;
  // The sign is printed on its own, so hours and minutes come from the magnitude: -12600 seconds
  // gives 3 and 30, printed as "-0330".
  const long magnitude = local.offset < 0 ? -local.offset : local.offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u %c%02ld%02ld",
                static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
                static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec),
                local.offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return text;
}

bool IsDirectoryThere(const FileLocation& location) {
  try {
    return location.IsDirectory();
  } catch (...) {
    // An error while asking counts as no directory, and then nothing is logged.
    return false;
  }
}

// The date of a name "YYYYMMDD.log" (".log" in any case) that names a real day.
bool LogFileDate(ConstData name, DateRecord& date) {
  // Eight digits and four characters of extension; this check keeps the fixed indexes below within
  // the name.
  if (name.Length() != 12)
    return false;
  const unsigned char* b = name.Start();
  unsigned value[8];
  for (int i = 0; i < 8; ++i) {
    if (b[i] < '0' || b[i] > '9')
      return false;
    value[i] = b[i] - '0';
  }
  if (!Ascii::EqualIgnoringCase(ConstData(b + 8, b + 12), ConstData(".log")))
    return false;
  // "20250307.log" gives day 0*10+7, month 0*10+3 and year 2025.
  date =
      DateRecord(static_cast<uint8_t>(value[6] * 10 + value[7]), static_cast<Month>(value[4] * 10 + value[5]),
                 value[0] * 1000 + value[1] * 100 + value[2] * 10 + value[3]);
  return date.Valid();
}

} // namespace

void LogHTTPConnection(const HTTPServerConfiguration& configuration, const HTTPMethod& method, const URL& url,
                       const IPAddressUnified& client) noexcept {
  try {
    if (configuration.HttpLogDirectoryPath.IsNull())
      return;
    const FileLocation& directory = *configuration.HttpLogDirectoryPath;
    // A missing directory is not created: the call ends without a line.
    if (!IsDirectoryThere(directory))
      return;
    DeleteOldLogFilesIfNeccessary(configuration, directory);
    const LocalTime local = ReadLocal(Now());
    // Every part is ASCII (URLs are kept in ASCII) but the mark of a cut URL.
    std::string line = TimeStamp(local);
    line += " -- ";
    line += HTTPServerLogLines::AddressText(client);
    line += ' ';
    line += HTTPMethodText(method);
    line += ' ';
    line += HTTPServerLogLines::LoggedURL(url);
    line += '\n';
    const std::string name = FileNameOf(DateOf(local.reading));
    const FileLocation file(directory, EncodingCast<UStringRef<UTF8>>(name));
    // Each line goes at the end the file has when it is written: two at once would share a place.
    std::scoped_lock lock(writeMutex);
    // Path and writer are declared after the lock, so they are destroyed before it is released and
    // the next thread finds the file finished with.
    FileWritingPath path(file, FileWritingPath::OpenExistingFileOrNewFile());
    FileWriter writer(path, FileWriter::WritePositionEndOfFile());
    writer << ConstData(line.data(), static_cast<uint32_t>(line.size()));
  } catch (...) {
  }
}

void DeleteOldLogFilesIfNeccessary(const HTTPServerConfiguration& configuration,
                                   const FileLocation& directory) noexcept {
  try {
    const Instant now = Now();
    {
      std::scoped_lock lock(cleanupMutex);
      if (!(now - lastCleanup > kCleanupPeriod))
        return;
      // Set before the scan and under the lock: threads arriving meanwhile return at once, and a
      // scan that fails is not tried again until the period has passed.
      lastCleanup = now;
    }
    // Zero days means that no log file is ever removed.
    if (configuration.HttpLogExpirationDays == 0)
      return;
    const DateRecord today = DateOf(ReadLocal(now).reading);
    FileLoop loop;
    loop.InspectorStart(directory, U8("*"), false, false);
    for (; loop.Unfinished(); ++loop) {
      const FileItem& item = *loop;
      if (!item.IsFile())
        continue;
      const FileName name = item.Name();
      const ConstData bytes =
          name.IsBinary() ? EncodingCast<ConstData>(name.NameBytes().Ref()) : BytesOf(name.NameText().Ref());
      DateRecord date;
      if (!LogFileDate(bytes, date))
        continue;
      const int32_t age = today - date;
      // With a limit of 7, a file 7 days old stays and one 8 days old goes. The widened limit
      // keeps the comparison signed, so a negative age (a date in the future) is caught only by
      // the second test.
      if (age > static_cast<int64_t>(configuration.HttpLogExpirationDays) || age < 0)
        ForceNonexistence(item.Location());
    }
  } catch (...) {
  }
}

namespace AccessLogTesting {

void SetClock(Instant (*now)()) noexcept {
  testClock = now;
}

void ForgetLastCleanup() noexcept {
  std::scoped_lock lock(cleanupMutex);
  lastCleanup = Instant::Jan_1_1904_GMT();
}

} // namespace AccessLogTesting
