#pragma once

// Where one posted report ends up. The intake asks a writer for a receiver per report, naming its queue, and
// drives that receiver once (Start, Receive, ReceiveEnd). The directory writer stores each report as the next
// numbered file of the collection or forwarding directory, with an optional carbon copy; the fast writer
// collects a fast result in memory for the raw fast-result store, with an optional carbon copy on disk.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/UString.h"
#include "platform/FileHelpers.h"

class PostResultsFileLocations;

// The two branches get every call, the first one first.
class DataTee2 : public DataTee<2> {};

class PostResultsWriter : public DataTee2 {
public:
  enum QueueType : std::uint8_t {
    // Stored as it arrived, for the forwarder to pack, compress and send on.
    CollectionQueue = 0,
    // Already packed, compressed or encrypted: sent on unchanged.
    ForwardingQueue = 1,
  };

  PostResultsWriter() = default;
  PostResultsWriter(const PostResultsWriter&) = delete;
  PostResultsWriter& operator=(const PostResultsWriter&) = delete;
  ~PostResultsWriter() override = default;

  // Prepares the writer for one report and returns it; the caller drives it once, then may ask again.
  virtual DataReceiver& operator()(PostResultsFileLocations& locations, QueueType type) = 0;
};

// A report becomes the next numbered file of its directory, written under a temporary name and moved into
// place at the end, so that a numbered file is there complete or not at all. The number is taken before any
// byte is written: a report that fails leaves a gap in the numbering.
class PostResultsCollectionDirectoryWriter : public PostResultsWriter {
public:
  PostResultsCollectionDirectoryWriter() = default;
  ~PostResultsCollectionDirectoryWriter() override;

  DataReceiver& operator()(PostResultsFileLocations& locations, QueueType type) override;

private:
  FileReplacingDataSink main_;
  FileReplacingDataSink copy_;
};

// A fast result is collected as UTF-8 text (its bytes unchanged, unchecked) and, when both branches ended,
// added to the raw fast-result store. It is collected only up to a cap: min(the server's body limit, the
// store's limit less the 84 bytes a result counts for); the rest of a longer result is read and dropped
// with it, so that a huge body never grows the relay's memory past what the store could hold.
class PostFastResultsCollectionWriter : public PostResultsWriter {
public:
  PostFastResultsCollectionWriter() = default;
  ~PostFastResultsCollectionWriter() override;

  DataReceiver& operator()(PostResultsFileLocations& locations, QueueType type) override;
  void ReceiveEnd() override;

  // The most bytes of one result that are collected; the store's current setting unless set for a test.
  std::uint64_t CollectionCap() const;
  void SetCollectionCapForTest(std::uint64_t cap) { capForTest_ = cap; }

  // Whether the last result passed the cap (and so was dropped).
  bool LastResultWasDropped() const noexcept { return collector_.overflowed; }

private:
  // Appends into the result text up to the cap; past it, drops the text and everything after.
  class CappedCollector : public DataReceiver {
  public:
    void Start() override;
    void Receive(ConstData bytes) override;
    void ReceiveEnd() override {}
    using DataReceiver::Receive;

    CopiedUString<UTF8> text;
    std::uint64_t cap = 0;
    std::uint64_t received = 0;
    bool overflowed = false;
  };

  QueueType type_ = CollectionQueue;
  CappedCollector collector_;
  FileReplacingDataSink copy_;
  std::uint64_t capForTest_ = 0;
};
