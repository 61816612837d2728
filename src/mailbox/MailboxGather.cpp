/*
 * Posts the compressed request to the parent, collects the answer in memory, then fetches the
 * files and certificates it names, one after another. Both kinds go through Download, which
 * streams a body into a temporary file, runs the caller's check on it and renames it over the
 * target. The answer and the downloads are all received through BoundedBody, which enforces the
 * byte limit and notices a stop. Failures travel as exceptions, so the first one ends the gather.
 */
#include "mailbox/MailboxGather.h"

#include <sys/stat.h>

#include <charconv>
#include <set>
#include <string>
#include <string_view>

#include "core/Compression.h"
#include "core/TextView.h"
#include "crypto/X509Files.h"
#include "httpserver/CGIParameterMgr.h"
#include "mailbox/MailboxLocations.h"
#include "net/Curl.h"
#include "platform/FileOperations.h"
#include "platform/FileWriter.h"
#include "platform/NamedLogLine.h"
#include "platform/TemporaryFile.h"
#include "platform/ThreadGroup.h"

namespace {

constexpr long kSHA1 = 64;
constexpr uint32_t kSHA1Length = 20;

void Debug(const std::string& line) {
  if (IsNamedLogLineWanted(U8("debug")))
    WriteNamedLogLine(U8("debug"), TextView::Ref(line));
}

void Critical(const std::string& line) {
  WriteNamedLogLine(U8("critical"), TextView::Ref(line));
}

// lstat does not follow links, so a symbolic link counts as present even when it points nowhere. A
// failing lstat reads as nothing there, which leads to a download.
bool SomethingAt(const FileLocation& location) {
  const std::string path(TextView::StdView(location.PathRef()));
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Counts the body on its way and refuses a byte past the limit; the stop event is tested before each
// piece, so a stop ends a transfer whatever the requester does with its interruptor. A retried attempt
// starts again at Start, and so does the count.
class BoundedBody : public DataReceiver {
public:
  // Keeps a reference to stop, so the event must outlive the receiver.
  BoundedBody(uint64_t limit, const UnixPlatform::Event& stop) : limit_(limit), stop_(stop) {}

  void Start() override {
    received_ = 0;
    Begin();
  }
  void Receive(ConstData bytes) override {
    if (stop_.IsSet())
      throw StopRequest();
    // Written as a subtraction because received_ never passes limit_, so the difference cannot
    // wrap, while a sum could. With a limit of 100 and 90 received, a piece of 10 is taken and one
    // of 11 is refused whole, before Take sees it.
    if (bytes.Length() > limit_ - received_)
      throw HTTPBodySizeLimitReached();
    received_ += bytes.Length();
    Take(bytes);
  }
  using DataReceiver::Receive;

protected:
  virtual void Begin() = 0;
  virtual void Take(ConstData bytes) = 0;

private:
  uint64_t limit_;
  uint64_t received_ = 0;
  const UnixPlatform::Event& stop_;
};

class BoundedCollector final : public BoundedBody {
public:
  BoundedCollector(std::string& target, uint64_t limit, const UnixPlatform::Event& stop)
      : BoundedBody(limit, stop), target_(target) {}
  void ReceiveEnd() override {}

private:
  // Without the clear, a retried attempt would be appended to the bytes of the one before.
  void Begin() override { target_.clear(); }
  void Take(ConstData bytes) override {
    target_.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
  }

  std::string& target_;
};

// Into the temporary file from its start (emptied again for a retried attempt) and, when given, the digest.
class DownloadBody final : public BoundedBody {
public:
  DownloadBody(TemporaryFile& file, OpenSSLHashReceiver* digest, uint64_t limit,
               const UnixPlatform::Event& stop)
      : BoundedBody(limit, stop), file_(file), digest_(digest) {}
  void ReceiveEnd() override {
    // Ends the digest together with the file, so that the value compared afterwards covers the
    // complete body.
    sink_.ReceiveEnd();
    if (digest_ != nullptr)
      digest_->ReceiveEnd();
  }

private:
  void Begin() override {
    // Writing from offset 0 alone would leave the tail of a longer earlier attempt behind a
    // shorter new one, so the file is cut first. The digest restarts at the same point and so
    // covers the same bytes as the file.
    file_.Path().SetLength(0);
    sink_(file_.Path(), 0).Start();
    if (digest_ != nullptr)
      digest_->Start();
  }
  void Take(ConstData bytes) override {
    sink_.Receive(bytes);
    if (digest_ != nullptr)
      digest_->Receive(bytes);
  }

  TemporaryFile& file_;
  // Null for certificates, which have no digest to compare with.
  OpenSSLHashReceiver* digest_;
  FileDataSink sink_{FileDataSink::NoFlush};
};

struct ItemLines {
  std::string name;
  void Line(const char* suffix) const { Debug(name + suffix); }
};

// Fetches url into a temporary file beside target; check (given the file, before it is renamed) raises
// when the download must not be kept. The temporary file is gone whenever this leaves by an exception.
template <class Check>
void Download(const URL& url, const FileLocation& target, const HTTPRequester& requester,
              const UnixPlatform::Event& stop, OpenSSLHashReceiver* digest, uint64_t limit,
              const ItemLines& lines, Check check) {
  lines.Line(": downloading file from parent");
  // The directories are served as the document root's; they are made before the temporary file, which
  // must lie beside its target.
  CreateReadableDirectoryTree(target.Parent());
  // Declared before body, which refers to it, so that body is destroyed first.
  TemporaryFile temporary(target.Parent());
  DownloadBody body(temporary, digest, limit, stop);
  HTTP200ResponseReceiver receiver(body);
  const EventInterruptor interruptor(stop);
  requester.Get(url, receiver, HTTPHeaders(), &interruptor, true, HTTPRequestOptions());
  lines.Line(": download complete");
  // Runs before the rename: when check throws, whatever already lies at the target keeps its
  // content.
  check(temporary);
  lines.Line(": moving file into cache");
  // Readable like the directories: whatever serves the document root may read them.
  const std::string path(TextView::StdView(temporary.PathRef()));
  ::chmod(path.c_str(), 0644);
  temporary.CommitReplacing(target);
  lines.Line(": gather successful");
}

} // namespace

// The first attribute named "Size" decides; a later one is not tried when it does not read.
NullOr<uint64_t> MailboxFileSize(const MailboxFile& file) {
  for (const MailboxFileAttribute& attribute : file.Attributes) {
    if (TextView::StdView(attribute.Name.Ref()) != "Size")
      continue;
    const std::string_view text = TextView::StdView(attribute.Value.Ref());
    uint64_t size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    // The whole value must be digits that fit 64 bits: "1024" gives 1024, while "12a" stops at the
    // letter and, like "-5", " 12" or an empty value, gives no size.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
      return {};
    NullOr<uint64_t> named;
    named = size;
    return named;
  }
  return {};
}

MailboxResponse ProcessMailboxGather(const MailboxRequest& request, const URL& parent,
                                     const FileLocation& base, const HTTPRequester& requester,
                                     const UnixPlatform::Event& stop, bool verifyExisting) {
  Debug("Mailbox gather: serializing request");
  const AutoUString<UTF8> json = WriteMailboxRequest(request);
  const std::string compressed = Compress(TextView::Bytes(json.Ref()));
  HTTPHeaders headers;
  // Tells the parent that the posted JSON is compressed.
  headers.Add(U8("Content-Encoding"), U8("deflate"));

  std::string answer;
  BoundedCollector body(answer, ReadHTTPBodySizeLimit(), stop);
  HTTP200ResponseReceiver receiver(body);
  const EventInterruptor interruptor(stop);
  Debug("Mailbox gather: sending request");
  requester.Post(MailboxRequestURL(parent), TextView::Bytes(compressed), receiver, headers, &interruptor);
  Debug("Mailbox gather: received response");
  MailboxResponse response = ReadMailboxResponse(TextView::Bytes(answer));
  Debug("Mailbox gather: deserialized response");

  if (!response.Files.empty()) {
    Debug("Mailbox gather: requesting missing files");
    const uint64_t limit = ReadHTTPBodySizeLimit();
    for (const auto& [id, file] : response.Files) {
      // The recorded size becomes a hard cap: with "Size" 500, the 501st byte ends the transfer
      // with HTTPBodySizeLimitReached. A body that is too short passes the cap and is caught by
      // the SHA-1 comparison.
      const NullOr<uint64_t> size = MailboxFileSize(file);
      // Two records with the same SHA-1 cost one download, since the second call finds the file in
      // place.
      GatherMailboxFile(file.SHA1, parent, base, requester, stop, verifyExisting,
                        size ? size.Value() : limit);
    }
    Debug("Mailbox gather: gathered all files");
  }
  if (!response.Computers.empty()) {
    Debug("Mailbox gather: requesting missing certificates");
    // Computers may share a certificate; the set asks for each ID once, so IDs 9, 7 and 7 lead to
    // two calls, for 7 and then 9.
    std::set<uint32_t> certificates;
    for (const MailboxComputer& computer : response.Computers)
      certificates.insert(computer.CertificateID);
    for (const uint32_t id : certificates)
      GatherMailboxCertificate(id, parent, base, requester, stop, verifyExisting);
    Debug("Mailbox gather: gathered all certificates");
  }
  // Reached only when nothing above threw, so the caller never gets an answer whose items are not
  // in place. After a failure, a repeated gather finds the items already placed and does not fetch
  // them again unless verifyExisting rejects them.
  return response;
}

void GatherMailboxFile(const OpenSSLHashValue& sha1, const URL& parent, const FileLocation& base,
                       const HTTPRequester& requester, const UnixPlatform::Event& stop, bool verifyExisting) {
  GatherMailboxFile(sha1, parent, base, requester, stop, verifyExisting, ReadHTTPBodySizeLimit());
}

void GatherMailboxFile(const OpenSSLHashValue& sha1, const URL& parent, const FileLocation& base,
                       const HTTPRequester& requester, const UnixPlatform::Event& stop, bool verifyExisting,
                       uint64_t bodyLimit) {
  // The digest names the file's place: anything but 20 bytes would name a place outside the two levels.
  if (sha1.Length() != kSHA1Length) {
    Critical("Mailbox file " + sha1.AsHexString() + " download failed: the record's digest is not a sha1");
    throw MailboxFileHashMismatch();
  }
  const std::string hex = sha1.AsHexString();
  const ItemLines lines{"Mailbox file " + hex};
  const FileLocation target = MailboxFileLocation(base, sha1);
  if (SomethingAt(target)) {
    if (!verifyExisting) {
      lines.Line(": file is already on disk");
      return;
    }
    // Reads and hashes the complete file, a cost paid for each file present when verifyExisting is
    // set.
    if (HashFile(target, EVPInitializer::The().Get(kSHA1), 0) == OpenSSLHashValue(sha1, kSHA1)) {
      lines.Line(": file is already on disk");
      return;
    }
    // Falls through to the download. The rejected file stays at its place until a replacement has
    // passed its check and is renamed over it.
    lines.Line(": file is corrupted");
  }
  // Filled while the body streams in, so the finished download need not be read again to be
  // hashed. It lives in this frame because both the receiver and the check below use it during the
  // call.
  OpenSSLHashReceiver digest;
  digest(kSHA1);
  Download(MailboxFileURL(parent, sha1), target, requester, stop, &digest, bodyLimit, lines,
           [&](TemporaryFile&) {
             const OpenSSLHashValue& received = digest.Value();
             if (!(received == OpenSSLHashValue(sha1, kSHA1))) {
               Critical("Mailbox file " + hex + " download failed: sha1 of downloaded file (" +
                        received.AsHexString() + ") does not match");
               throw MailboxFileHashMismatch();
             }
             lines.Line(": sha1 verified");
           });
}

void GatherMailboxCertificate(uint32_t certificateID, const URL& parent, const FileLocation& base,
                              const HTTPRequester& requester, const UnixPlatform::Event& stop,
                              bool verifyExisting) {
  const ItemLines lines{"Mailbox certificate " + std::to_string(certificateID)};
  const FileLocation target = MailboxCertificateLocation(base, certificateID);
  if (SomethingAt(target)) {
    // An ID says nothing about the content, so the test is whether the file reads as X.509, the
    // same one a fresh download must pass.
    if (!verifyExisting || IsValidX509File(target)) {
      lines.Line(": file is already on disk");
      return;
    }
    lines.Line(": file is corrupted");
  }
  Download(MailboxCertificateURL(parent, certificateID), target, requester, stop, nullptr,
           kMaxCertificateBytes, lines, [&](TemporaryFile& temporary) {
             // An error page or a cut body would break every signed list of the computers it signs.
             if (!IsValidX509File(temporary)) {
               Critical("Mailbox certificate " + std::to_string(certificateID) +
                        " download failed: the downloaded file is not an X.509 certificate");
               throw MailboxCertificateInvalid();
             }
           });
}
