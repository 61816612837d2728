#include "net/AsyncData.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "net/Sockets.h"

namespace {

// Holds back partial segments while it lives; what is left goes out when it ends. A socket that cannot be
// corked is written as it is.
class Corked {
public:
  explicit Corked(int descriptor) noexcept : descriptor_(descriptor) { Set(1); }
  Corked(const Corked&) = delete;
  Corked& operator=(const Corked&) = delete;
  ~Corked() { Set(0); }

private:
  void Set(int on) const noexcept { (void)::setsockopt(descriptor_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

  int descriptor_;
};

unsigned char* TLSFileChunk() {
  thread_local std::unique_ptr<unsigned char[]> bytes;
  if (!bytes)
    bytes = std::make_unique_for_overwrite<unsigned char[]>(AsyncSocketWriter::kTLSFileChunk);
  return bytes.get();
}

} // namespace

void AsyncSocketWriter::Write(ConstBuffer& buffer) {
  try {
    socket_->Write(buffer);
  } catch (const SocketBusyError&) {
  } catch (const SocketError& e) {
    if (e.ErrorNumber() != EAGAIN && e.ErrorNumber() != EWOULDBLOCK)
      throw;
  }
}

std::optional<AsyncFileWrite> AsyncSocketWriter::WriteFile(int descriptor, uint64_t& offset, uint32_t count) {
  if (!socket_->IsInitialized() || (count == 0 && owed_ == 0))
    return std::nullopt;
  if (socket_->IsSSL())
    return WriteFileThroughTLS(descriptor, offset, count);
  off_t at = static_cast<off_t>(offset);
  const ssize_t n = ::sendfile(socket_->Descriptor(), descriptor, &at, count);
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
      return AsyncFileWrite{};
    // A file that cannot be mapped this way (a /proc file, a pipe): read and write it instead.
    if (error == EINVAL || error == ENOSYS || error == EOVERFLOW)
      return std::nullopt;
    ThrowSocketError(error);
  }
  offset = static_cast<uint64_t>(at);
  return AsyncFileWrite{static_cast<uint32_t>(n), n == 0};
}

std::optional<AsyncFileWrite> AsyncSocketWriter::WriteFileThroughTLS(int descriptor, uint64_t& offset,
                                                                     uint32_t count) {
  unsigned char* const chunk = TLSFileChunk();
  const Corked corked(socket_->Descriptor());
  AsyncFileWrite moved;
  while (moved.sent < count || owed_ != 0) {
    const uint32_t wanted = owed_ != 0 ? owed_ : std::min(count - moved.sent, kTLSFileChunk);
    const ssize_t n = ::pread(descriptor, chunk, wanted, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Nothing taken yet: the caller's own reads report the file's error.
      if (owed_ == 0 && moved.sent == 0)
        return std::nullopt;
      ThrowLastSocketError();
    }
    const auto got = static_cast<uint32_t>(n);
    // The file was cut short under bytes the session took: what it has not encrypted yet cannot be made
    // again, and nothing may stand in for it. The connection ends.
    if (got < owed_)
      ThrowSocketError(EIO);
    if (got == 0) {
      moved.endOfFile = true;
      break;
    }
    ConstBuffer buffer(ConstData(chunk, got));
    const uint32_t written = socket_->Write(buffer);
    if (written == 0) {
      owed_ = got;
      break;
    }
    owed_ = 0;
    offset += written;
    moved.sent += written;
    if (written < got)
      break;
  }
  return moved;
}
