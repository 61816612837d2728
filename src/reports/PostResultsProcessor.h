#pragma once

// Classifies one posted body by its first 8 bytes and hands each report in it to a writer: plain reports and
// what the relay can unpack go to the collection queue, packed or encrypted bodies it cannot or need not open
// to the forwarding queue unchanged. Forms nest (archives of archives, encrypted compressed archives), so the
// processor calls itself for what it unpacks.
//
// A body comes from a child: nesting is held to kMostNesting containers (archives, uncompressed wrappers,
// decrypted envelopes, inflated files) and the bytes inflated from one body to a limit; past either the body
// fails with FormatError. Reports written before that stay stored.

#include <cstdint>
#include <vector>

#include "core/Streams.h"
#include "crypto/EncryptionCredentials.h"

class PostResultsFileLocations;
class PostResultsWriter;

class PostResultsProcessor {
public:
  static constexpr unsigned kMostNesting = 8;

  // The limit on inflated bytes is the server's body limit (HTTPBodySizeLimit).
  PostResultsProcessor(PostResultsFileLocations& locations, const std::vector<EncryptionCredentials>& keys);
  PostResultsProcessor(PostResultsFileLocations& locations, const std::vector<EncryptionCredentials>& keys,
                       std::uint64_t inflateLimit);
  PostResultsProcessor(const PostResultsProcessor&) = delete;
  PostResultsProcessor& operator=(const PostResultsProcessor&) = delete;

  // NoMoreData for a stream shorter than 8 bytes; FormatError for a bad section separator, too deep a
  // nesting or too much inflated; the errors of the writer and of inflating a decrypted file.
  void Process(PostResultsWriter& writer, DataReader& body);

  // Bytes inflated so far from this processor's bodies.
  std::uint64_t InflatedBytes() const noexcept { return inflated_; }

private:
  void Process(PostResultsWriter& writer, DataReader& body, unsigned depth);
  void ProcessEncryptedReport(PostResultsWriter& writer, DataReader& reader, unsigned depth);
  void ProcessCompressedArchive(PostResultsWriter& writer, DataReader& reader);
  void ProcessPlainArchive(PostResultsWriter& writer, DataReader& reader, unsigned depth);
  void ProcessPlainReport(PostResultsWriter& writer, DataReader& reader);
  void WriteCollectionFile(PostResultsWriter& writer, DataReader& reader);
  void WriteForwardingFile(PostResultsWriter& writer, DataReader& reader);

  // The depth of what a container at this depth holds; FormatError past the limit.
  static unsigned Inside(unsigned depth);

  PostResultsFileLocations& locations_;
  const std::vector<EncryptionCredentials>& keys_;
  std::uint64_t inflateLimit_;
  std::uint64_t inflated_ = 0;
};
