#pragma once

// The sources behind the responses the server loop writes itself: a complete in-memory response, and a file
// (or a byte range of it) read from disk only as fast as the connection may send. Both hand out at most the
// budget they are given and never block, and both place the pool's own header lines (server, date,
// connection) right after the status line.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/Bytes.h"
#include "core/RecyclingAllocator.h"
#include "core/Time.h"
#include "net/AsyncData.h"
#include "net/HTTPResponse.h"
#include "platform/FileReader.h"

class AsyncHTTPResponseReader : public AsyncDataReader,
                                public RecycledAllocation<AsyncHTTPResponseReader, 1024> {
public:
  // The whole message is made here; a response without a "Content-Length" field gets one.
  AsyncHTTPResponseReader(const HTTPResponse& response, const UStringRef<UTF8>& fixedFields);

  bool Finished() const override { return unsent_.IsEmpty(); }
  uint32_t Write(AsyncDataWriter& writer, uint32_t budget) override;
  uint64_t HeadLength() const override { return headLength_; }

private:
  std::string message_;
  uint64_t headLength_ = 0;
  ConstBuffer unsent_;
};

class AsyncHTTPFileReader : public AsyncDataReader, public RecycledAllocation<AsyncHTTPFileReader, 1024> {
public:
  // range holds the first and last byte positions asked for (inclusive); both are clamped to the file. A
  // range that covers the whole file, or whose first byte lies after its last once clamped, is served whole
  // with 200. response only contributes extra header fields.
  AsyncHTTPFileReader(std::unique_ptr<FileReadingPath> file, const std::pair<uint64_t, uint64_t>& range,
                      Instant modified, const HTTPResponse& response, ConstData fixedFields);
  // With the file's length as the caller found it at opening (it is not asked again).
  AsyncHTTPFileReader(std::unique_ptr<FileReadingPath> file, uint64_t length,
                      const std::pair<uint64_t, uint64_t>& range, Instant modified,
                      const HTTPResponse& response, ConstData fixedFields);
  AsyncHTTPFileReader(const AsyncHTTPFileReader&) = delete;
  AsyncHTTPFileReader& operator=(const AsyncHTTPFileReader&) = delete;

  // Also true when the file ended before the announced length (it was cut short while being sent).
  bool Finished() const override;
  // File read errors come out of here as the file exceptions.
  uint32_t Write(AsyncDataWriter& writer, uint32_t budget) override;
  bool EndedEarly() const override { return Finished() && remaining_ != 0; }
  uint64_t HeadLength() const override { return headLength_; }

  // Bodies up to this size are read behind the head and leave with it; larger ones follow it.
  static constexpr uint64_t kJoinedBodyLimit = 65536;

private:
  void Begin(uint64_t length, const std::pair<uint64_t, uint64_t>& range, Instant modified,
             const HTTPResponse& response, ConstData fixedFields);

  std::unique_ptr<FileReadingPath> file_;
  FileReader reader_;
  // Head and file bytes made or read but not sent yet; at most one budget of file bytes. Most heads fit
  // inline.
  ExpandableBuffer<512> pending_;
  // The front of the pending bytes that the writer already took; moved out only before the next read, so
  // that a socket taking a little at a time does not shift the rest after every write.
  uint32_t taken_ = 0;
  uint64_t remaining_ = 0;
  uint64_t headLength_ = 0;
  // A read found nothing where the file should have had bytes.
  bool cutShort_ = false;
};
