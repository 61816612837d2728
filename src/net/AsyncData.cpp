#include "net/AsyncData.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
  unsigned char chunk[kTLSFileChunk];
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
    auto got = static_cast<uint32_t>(n);
    if (got < owed_) {
      // The file was cut short under a record already made: the session sends that record as it made it,
      // and only needs the length again.
      std::memset(chunk + got, 0, owed_ - got);
      got = owed_;
    }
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
