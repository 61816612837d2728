#include "reports/fastquery/PostFastResultsForwarder.h"

#include <cstdint>
#include <utility>

#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "httpserver/CGIParameterMgr.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"
#include "reports/forward/ReportFileFormats.h"
#include "sitefiles/CompressedFile.h"

namespace {

using Store = RawFastQuestionResultCollection;

// Collects a body in memory up to the server's own ceiling on request bodies, which the parent applies too.
class BoundedBody : public DataReceiver {
public:
  explicit BoundedBody(uint64_t ceiling) : ceiling_(ceiling) {}
  void Start() override {}
  void Receive(ConstData bytes) override {
    if (bytes_.size() + bytes.Length() > ceiling_)
      throw HTTPBodySizeLimitReached();
    bytes_.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

  uint64_t Size() const noexcept { return bytes_.size(); }
  const std::string& Bytes() const noexcept { return bytes_; }
  std::string Take() { return std::move(bytes_); }

private:
  uint64_t ceiling_;
  std::string bytes_;
};

template <class Batch>
void ArchiveBatch(ResultArchiveReceiver& outer, const Batch& batch, uint64_t ceiling) {
  BoundedBody compressedBytes(ceiling);
  CompressedFileWriter compressed;
  ResultArchiveWriter inner;
  ResultArchiveReceiver& archive = inner(compressed(compressedBytes));
  archive.Start();
  uint32_t count = 0;
  for (const auto& [type, text] : batch) {
    if (type != Store::CompressInBatch)
      continue;
    ArchiveResultString(archive, text.Ref());
    ++count;
  }
  archive.ReceiveEnd();
  if (count > 0) {
    DataReceiver& section = outer.StartFile(compressedBytes.Size());
    section.Receive(TextView::Bytes(compressedBytes.Bytes()));
    section.ReceiveEnd();
  }
  for (const auto& [type, text] : batch)
    if (type == Store::ForwardAsIs)
      ArchiveResultString(outer, text.Ref());
}

} // namespace

PostFastResultsForwarder::PostFastResultsForwarder(PostResultsFileLocations& locations,
                                                   const PostResultsForwardingSettings& settings,
                                                   const UnixPlatform::Event& stop,
                                                   MutexGuarded<bool>& failureFlag,
                                                   const HTTPRequester& requester,
                                                   std::function<Instant()> clock)
    : PostResultsForwarder(locations, settings, stop, failureFlag, requester, std::move(clock)) {}

PostFastResultsForwarder::~PostFastResultsForwarder() = default;

void PostFastResultsForwarder::ArchiveSingleResults() {
  // An archive not yet posted goes first; new results wait in the store until it has.
  if (!pending_.empty())
    return;
  if (ParentURL().IsEmpty())
    return;
  Store& store = Store::The();
  const AutoX509 recipient = Recipient([&store] { return store.GetResultCollectionSize() > 0; });
  const uint64_t limit = settings_.FastQuestionForwardingSizeLimit();
  auto batch = store.GetRawFastQuestionResultCollection(limit);
  if (batch.empty())
    return;

  const uint64_t ceiling = HTTPBodySizeLimit();
  BoundedBody body(ceiling);
  UncompressedFileWriter plain;
  EncryptedFileWriter encrypted;
  DataReceiver& out = recipient.Get() == nullptr
                          ? plain(body)
                          : encrypted(body, recipient.Get(), settings_.EncryptionCipher());
  ResultArchiveWriter writer;
  ResultArchiveReceiver& archive = writer(out);
  archive.Start();
  for (;;) {
    ArchiveBatch(archive, batch, ceiling);
    // The batch that makes the body reach the limit is the archive's last; a limit of 0 took the whole
    // store at once.
    const uint64_t written = body.Size();
    if (written >= limit)
      break;
    batch = store.GetRawFastQuestionResultCollection(limit - written);
    if (batch.empty())
      break;
  }
  archive.ReceiveEnd();
  pending_ = body.Take();
}

void PostFastResultsForwarder::ForwardArchivedResults() {
  if (pending_.empty())
    return;
  url_ = ParentURL();
  if (url_.IsEmpty())
    return;
  HTTPHeaders headers;
  headers.Add(U8("Content-type"), U8("application/x-kelvar-itclient-query"));
  ConstDataReader reader(TextView::Bytes(pending_));
  ParentPostAnswer answer;
  Post(reader, pending_.size(), headers, answer);
  pending_.clear();
}
