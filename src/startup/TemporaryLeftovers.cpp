#include "startup/TemporaryLeftovers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/TextView.h"
#include "log/NamedLog.h"

namespace {

constexpr std::string_view kPrefix = "kelvar";
constexpr std::size_t kRandomLength = 6;

// On the bytes of the names: a name the local encoding cannot read is none of the relay's and stays.
uint32_t RemoveBelow(const std::string& directory, uint32_t depth) {
  // The trees are the relay's own and shallow; a deeper one is not walked for ever.
  if (depth > 16)
    return 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
  if (!listing)
    return 0;
  uint32_t removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..")
      continue;
    const std::string path = directory + "/" + std::string(name);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
      continue;
    if (S_ISDIR(status.st_mode))
      removed += RemoveBelow(path, depth + 1);
    else if (S_ISREG(status.st_mode) && IsTemporaryFileName(name) && ::unlink(path.c_str()) == 0)
      ++removed;
  }
  return removed;
}

} // namespace

bool IsTemporaryFileName(std::string_view name) {
  if (name.size() != kPrefix.size() + kRandomLength || name.substr(0, kPrefix.size()) != kPrefix)
    return false;
  for (const char c : name.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  return true;
}

uint32_t RemoveTemporaryLeftovers(const FileLocation& directory) {
  const uint32_t removed = RemoveBelow(std::string(directory.LibPath().CString()), 0);
  if (removed != 0)
    LogLine(U8("critical"), "Removed " + std::to_string(removed) + " temporary file" +
                                (removed == 1 ? "" : "s") + " an earlier run left in " +
                                std::string(TextView::StdView(directory.PathRef())));
  return removed;
}
