#pragma once

#include <initializer_list>
#include <string>

namespace TestSupport {

// A fresh directory under the system temporary directory, removed with all its
// contents when the object goes.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Writes bytes to a file, replacing it; throws std::runtime_error on failure.
void WriteFileBytes(const std::string& path, const std::string& bytes);
// Reads a whole file; throws std::runtime_error on failure.
std::string ReadFileBytes(const std::string& path);

// Runs fn in a forked child with the given environment variables set
// ("NAME=value" each); returns the child's exit status (0..255), or 256 + the
// signal number when it died of a signal. Output of the child goes to stderr.
int RunInChild(const std::initializer_list<std::string>& env, int (*fn)(void*), void* arg);

} // namespace TestSupport
