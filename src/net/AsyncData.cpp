#include "net/AsyncData.h"

#include <sys/sendfile.h>

#include <cerrno>

#include "net/Sockets.h"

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
  if (!socket_->IsInitialized() || socket_->IsSSL() || count == 0)
    return std::nullopt;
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
