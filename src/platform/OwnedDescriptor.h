#pragma once

// A file descriptor closed when its owner goes. Any descriptor but -1 is closed: 0 is a descriptor like any
// other, so a file opened while standard input was closed is not left open.

#include <unistd.h>

class OwnedDescriptor {
public:
  explicit OwnedDescriptor(int fd) noexcept : fd_(fd) {}
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int Get() const noexcept { return fd_; }
  // Closes now and returns close(2)'s result: its error counts for a file just written.
  int Close() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

private:
  int fd_;
};
