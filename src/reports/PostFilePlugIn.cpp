#include "reports/PostFilePlugIn.h"

#include <memory>
#include <string_view>
#include <vector>

#include "config/ConfigurationRegistry.h"
#include "core/Ascii.h"
#include "core/Hex.h"
#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "crypto/HashAlgorithm.h"
#include "httpserver/CGIUtility.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "log/NamedLog.h"
#include "net/HTTPResponseReceiver.h"
#include "net/IPAddress.h"
#include "net/ServerSockets.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "reports/FileAppendingDataSink.h"
#include "reports/PostFileCleanup.h"
#include "reports/UploadManager.h"
#include "text/Exceptions.h"
#include "text/LogEscaping.h"
#include "text/NonDumpableException.h"
#include "trust/MappedHashValue.h"

namespace {

using TextView::Ref;

// A whole chunk of the agents' usual size (128 KiB) in one read and one write, when the socket holds it.
constexpr uint32_t kBodyBufferSize = 128 * 1024;

[[noreturn]] void Fail(const char* message) {
  throw NonDumpableExceptionPL(message);
}

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(TextView::StdView(text));
}

bool NameIs(const CopiedUString<UTF8>& name, const char* wanted) {
  return Ascii::EqualIgnoringCase(TextView::Bytes(name.Ref()), TextView::Bytes(wanted));
}

uint64_t Numeral64(std::string_view text) {
  return ReadAsciiDecimalNumeral64(TextView::Bytes(text));
}

// Hex of any even length up to the limit: the length is the algorithm's to judge, at the end.
OpenSSLHashValue DigestFromHex(const UStringRef<UTF8>& hex, long nid) {
  if (hex.SizeInUnits() > kMaxDigestHexDigits)
    Fail("hash value too long");
  const std::string bytes = HexDecode(TextView::Bytes(hex));
  return OpenSSLHashValue(TextView::Bytes(bytes), nid);
}

// Moves the body into the receiver through one large buffer: chunks are streamed, never held whole.
void Pump(DataReader& reader, DataReceiver& receiver) {
  // Left unset: every chunk would otherwise clear the buffer first.
  const std::unique_ptr<unsigned char[]> storage =
      std::make_unique_for_overwrite<unsigned char[]>(kBodyBufferSize);
  Buffer buffer(Data(storage.get(), storage.get() + kBodyBufferSize));
  while (reader.Unfinished()) {
    reader >> buffer;
    if (buffer.WrittenLength() != 0)
      receiver.Receive(buffer.Written());
    buffer.Reset();
  }
}

void IgnoreRest(DataReader& body) {
  try {
    ReadReader(body, DataReceiver::Ignore());
  } catch (...) {
  }
}

// The answer text that the response helpers write, whole head first, made into response calls on the
// request's channel: the server then knows where the answer ends and keeps the connection for the next
// request. The channel puts its own "Strict-Transport-Security", so the helpers' copy is dropped.
class PlugInClientWriter : public ClientWriter {
public:
  explicit PlugInClientWriter(HTTPPlugInInterface& request) : request_(request) {}

  bool WriteClient(const UStringRef<UTF8>& text) override {
    try {
      Write(TextView::StdView(text));
      return true;
    } catch (...) {
      return false;
    }
  }
  void SetStatus(uint32_t status, const UStringRef<UTF8>& /*text*/) override { status_ = status; }
  uint32_t Status() const noexcept { return status_; }

private:
  void Write(std::string_view text) {
    if (body_ == nullptr) {
      head_.append(text);
      const std::size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos)
        return;
      const std::string rest = head_.substr(end + 4);
      StartResponse(std::string_view(head_).substr(0, end + 2));
      text = rest;
      WriteBody(text);
      return;
    }
    WriteBody(text);
  }

  void StartResponse(std::string_view head) {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    const std::size_t codeAt = statusLine.find(' ');
    const std::size_t reasonAt = statusLine.find(' ', codeAt + 1);
    const uint32_t status =
        ReadAsciiDecimalNumeral(TextView::Bytes(statusLine.substr(codeAt + 1, reasonAt - codeAt - 1)));
    HTTPResponseReceiver& response = request_.response;
    response.Start(status, Ref(reasonAt == std::string_view::npos ? std::string_view()
                                                                  : statusLine.substr(reasonAt + 1)));
    for (std::size_t at = lineEnd + 2; at < head.size();) {
      const std::size_t next = head.find("\r\n", at);
      const std::string_view line = head.substr(at, next - at);
      at = next + 2;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        continue;
      const std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      if (Ascii::EqualIgnoringCase(TextView::Bytes(name), ConstData("Strict-Transport-Security")))
        continue;
      if (Ascii::EqualIgnoringCase(TextView::Bytes(name), ConstData("Content-Length")))
        remaining_ = Numeral64(value);
      PutEntireField(response, Ref(name), Ref(value));
    }
    body_ = &response.StartBody();
    if (remaining_ == 0)
      response.ReceiveEnd();
  }

  void WriteBody(std::string_view text) {
    if (text.empty() || remaining_ == 0)
      return;
    const std::size_t length = text.size() < remaining_ ? text.size() : static_cast<std::size_t>(remaining_);
    body_->Receive(TextView::Bytes(text.substr(0, length)));
    remaining_ -= length;
    if (remaining_ == 0)
      request_.response.ReceiveEnd();
  }

  HTTPPlugInInterface& request_;
  std::string head_;
  DataReceiver* body_ = nullptr;
  uint64_t remaining_ = 0;
  uint32_t status_ = 0;
};

std::string AddressText(const IPAddressUnified& address) {
  const auto text = IPAddressToText(address);
  return std::string(reinterpret_cast<const char*>(text.Start()), text.Length());
}

FileLocation Child(const FileLocation& parent, const std::string& name) {
  return parent.Child(FileName(Ref(name)));
}

void MakeDirectory(const FileLocation& location, uint32_t mode) {
  ForceDirectoryExistence(location, UnixPlatform::DirectoryCreatingInfo(mode));
}

// A finished upload's digest. The file may be hundreds of MiB, read while the uploader waits for its last
// answer: in large reads, not the small ones of the general file readers.
OpenSSLHashValue DigestFile(const FileLocation& file, const EVP_MD* algorithm) {
  constexpr uint32_t kReadSize = 1024 * 1024;
  OpenSSLHashReceiver receiver;
  DataReceiver& digest = receiver(algorithm);
  std::vector<unsigned char> storage(kReadSize);
  FileReadingPath path(file, false);
  digest.Start();
  for (FileReadingLoop loop(Data(storage.data(), storage.data() + storage.size()), path, 0);
       loop.Unfinished(); ++loop)
    digest.Receive(loop.Chunk());
  path.Close();
  digest.ReceiveEnd();
  return receiver.Value();
}

OpenSSLHashValue SHA1Of(const FileLocation& file, const OpenSSLHashValue& digest) {
  if (digest.GetAlgorithm() == HashAlgorithmNID::kSHA1)
    return digest;
  return DigestFile(file, EVPInitializer::The().SHA1());
}

OpenSSLHashValue FinishRunningHash(const OpenSSLHashValue& digest, GUIDToHashSetMap& hashes) {
  const std::unique_ptr<LockedHashSet> loan = hashes.Get(digest.AsHexString());
  loan->ReceiveEnd();
  return loan->Hash();
}

} // namespace

PostFileRequest ParsePostFileQuery(URLEncodedData query) {
  PostFileRequest request;
  for (const URLQueryParameter& pair : CGIUtility::GetNameValuePairs(query)) {
    const std::string_view value = TextView::StdView(pair.value.Ref());
    if (NameIs(pair.name, "sha1")) {
      if (request.digest.IsEmpty())
        request.digest = DigestFromHex(pair.value.Ref(), HashAlgorithmNID::kSHA1);
    } else if (NameIs(pair.name, "sha256")) {
      request.digest = DigestFromHex(pair.value.Ref(), HashAlgorithmNID::kSHA256);
    } else if (NameIs(pair.name, "range")) {
      const std::size_t first = value.find(',');
      if (first == std::string_view::npos)
        Fail("invalid range specification (first comma not found)");
      request.start = Numeral64(value.substr(0, first));
      const std::size_t second = value.find(',', first + 1);
      if (second == std::string_view::npos)
        Fail("invalid range specification (second comma not found)");
      request.end = Numeral64(value.substr(first + 1, second - first - 1));
      request.total = Numeral64(value.substr(second + 1));
    } else if (NameIs(pair.name, "chunkrange")) {
      const std::size_t comma = value.find(',');
      if (comma == std::string_view::npos)
        Fail("invalid range specification (comma not found)");
      request.start = Numeral64(value.substr(0, comma));
      request.end = Numeral64(value.substr(comma + 1));
    } else if (NameIs(pair.name, "totalsize")) {
      request.total = Numeral64(value);
    } else if (NameIs(pair.name, "wwwname")) {
      request.wwwname = pair.value;
    } else if (NameIs(pair.name, "tag")) {
      request.tag = pair.value;
    } else if (NameIs(pair.name, "protocolVersion")) {
      request.protocolVersion = ReadAsciiDecimalNumeral(TextView::Bytes(value));
    }
  }
  return request;
}

void CheckPostFileRange(const PostFileRequest& request) {
  if (request.start > request.end)
    Fail("invalid range value (start > end)");
  if (request.end == UINT64_MAX)
    Fail("invalid range value (end too large)");
}

void CheckUploadParameters(const OpenSSLHashValue& digest, uint64_t total) {
  if (digest.AsHexString().empty())
    Fail("no hash value specified");
  if (total == 0)
    Fail("total size of file cannot be 0 (possibly invalid or missing range value)");
}

void CheckConsoleUploadName(const UStringRef<UTF8>& name) {
  const std::string_view text = TextView::StdView(name);
  bool escapedSlash = false;
  for (std::size_t at = 0; at + 3 <= text.size(); ++at)
    if (text[at] == '%' && text[at + 1] == '2' && (text[at + 2] == 'f' || text[at + 2] == 'F'))
      escapedSlash = true;
  // The longest name a directory entry takes: a longer one would be refused only once the whole file came.
  constexpr std::size_t kLongestName = 255;
  if (text.empty() || text.size() > kLongestName || text == "." || text == ".." ||
      text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos || escapedSlash)
    Fail("invalid file name specified");
}

uint64_t GetFileSize(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  return info.Exists() ? info.Size() : 0;
}

void TranslateUploadError(const FileLocation& tempFile, const PostFileOptionsManager& /*options*/) {
  try {
    throw;
  } catch (const GUIDNotInHashMap&) {
    ForceNonexistence(tempFile);
    Fail("GUID not found in hash map.  Upload may have been interrupted.");
  } catch (const HashMismatch&) {
    ForceNonexistence(tempFile);
    Fail("Hash mismatch.  File may have been corrupted.");
  } catch (const FileSizeMismatch&) {
    ForceNonexistence(tempFile);
    Fail("File size mismatch.  File may have been corrupted.");
  }
}

PostFilePlugIn::UploadLocks::Held::Held(UploadLocks& locks, std::string key)
    : locks_(locks), key_(std::move(key)) {
  Entry* entry = nullptr;
  {
    const std::scoped_lock guard(locks_.mutex_);
    entry = &locks_.entries_[key_];
    ++entry->users;
  }
  lock_ = std::unique_lock<std::mutex>(entry->mutex);
}

PostFilePlugIn::UploadLocks::Held::~Held() {
  lock_.unlock();
  const std::scoped_lock guard(locks_.mutex_);
  const auto found = locks_.entries_.find(key_);
  if (--found->second.users == 0)
    locks_.entries_.erase(found);
}

bool PostFilePlugIn::UploadHosts::TryBegin(const ClientHostKey& host, const std::string& tempFile,
                                           uint64_t share) {
  const std::scoped_lock guard(mutex_);
  if (owners_.size() >= sweepAt_) {
    std::vector<std::string> all;
    all.reserve(owners_.size());
    for (const auto& [file, owner] : owners_)
      all.push_back(file);
    ForgetGone(all);
    sweepAt_ = std::max<std::size_t>(1024, 2 * owners_.size());
  }
  Held& held = byHost_[host];
  if (share != 0 && held.files.size() >= share) {
    const uint64_t deletions = StaleUploadDeletions();
    if (held.looked == deletions)
      return false;
    held.looked = deletions;
    ForgetGone(std::vector<std::string>(held.files.begin(), held.files.end()));
    const auto found = byHost_.find(host);
    if (found != byHost_.end() && found->second.files.size() >= share)
      return false;
  }
  // A file begun again (gone meanwhile) belongs to the host that begins it now.
  Forget(tempFile);
  owners_.emplace(tempFile, host);
  byHost_[host].files.insert(tempFile);
  return true;
}

void PostFilePlugIn::UploadHosts::End(const std::string& tempFile) {
  const std::scoped_lock guard(mutex_);
  Forget(tempFile);
}

void PostFilePlugIn::UploadHosts::Forget(const std::string& tempFile) {
  const auto found = owners_.find(tempFile);
  if (found == owners_.end())
    return;
  const auto host = byHost_.find(found->second);
  if (host != byHost_.end()) {
    host->second.files.erase(tempFile);
    // A host holding nothing keeps no entry: the table is as large as the hosts with unfinished uploads.
    if (host->second.files.empty())
      byHost_.erase(host);
  }
  owners_.erase(found);
}

void PostFilePlugIn::UploadHosts::ForgetGone(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    bool exists = true;
    try {
      UnixPlatform::UnixFileInfo info;
      info.Set(FileLocation(Ref(file)));
      exists = info.Exists();
    } catch (...) {
      // Not known to be gone: it keeps counting.
    }
    if (!exists)
      Forget(file);
  }
}

PostFilePlugIn::PostFilePlugIn(PostFileOptionsManager& options)
    : HTTPPlugIn(U8("PostFile"), ThreadPerRequest), options_(options) {
  AddPath(U8("cgi-bin/kventerprise/PostFile.exe"));
}

PostFilePlugIn::~PostFilePlugIn() = default;

void PostFilePlugIn::ScheduleTasks(TaskScheduler& /*scheduler*/) {}

void PostFilePlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPPlugInInterface& request = *interface;
  PlugInClientWriter writer(request);
  request.SetPluginTimeout(options_.GetTimeOutInterval());
  // A chunk reads a dozen settings: the files are looked at once, and all reads see one version of them.
  const ConfigurationReadScope settingsRead;
  try {
    ProcessRequestHelper(request, writer);
  } catch (...) {
    const AutoUString<UTF8> message = MakeDiagnosticMessage();
    const std::string body = "\r\nError: " + Text(message.Ref()) + "\r\n";
    // The text may carry what the peer sent, and the body its own line ends: both are logged escaped.
    if (IsLoggingNoThrow(U8("debug")))
      LogLine(U8("debug"), " PostFile error: " + EscapeForLog(message.Ref()));
    request.LogError(U8("PostFile: "), Ref(EscapeForLog(body)));
    // An answer already under way cannot be followed by a second one: the connection ends instead.
    if (!request.ResponseStarted())
      CGIUtility::TextResponse(writer, Ref(body), 200, false, false);
    IgnoreRest(request);
  }
}

void PostFilePlugIn::ProcessRequestHelper(HTTPPlugInInterface& request, ClientWriter& writer) {
  if (request.Request().method != HTTPMethod::POST)
    Fail("this script only accepts POST operations");
  const URLInfo& url = request.Request().URLParts();
  if (!url.HasQuery())
    Fail("no query parameters specified -- no hash value specified");
  const PostFileRequest parsed = ParsePostFileQuery(url.Query());
  CheckPostFileRange(parsed);
  if (parsed.wwwname.Ref().IsEmpty())
    ClientUpload(parsed, request, writer);
  else
    ConsoleUpload(parsed, request, writer);
}

void PostFilePlugIn::Overloaded(uint64_t maxCount, uint64_t maxSize) const {
  LogLine(U8("critical"), "Overloaded buffer directory reached, maxsize=" + std::to_string(maxSize) +
                              " bytes, maxcount=" + std::to_string(maxCount));
  Fail("Overloaded buffer directory. Try again later.");
}

void PostFilePlugIn::ClientUpload(const PostFileRequest& request, HTTPPlugInInterface& body,
                                  ClientWriter& writer) {
  CheckUploadParameters(request.digest, request.total);
  // The directories are made for a new upload's first file and for a complete one's move: the requests
  // between find its file there, so they make (and look up) nothing.
  const FileLocation buffer = options_.BufferDirectoryLocation();
  const FileLocation temp = buffer.Child(FileName(U8("Temp")));
  const FileLocation handOver = buffer.Child(FileName(U8("sha1")));
  const FileLocation tempFile = Child(temp, "_" + request.GUID());
  const std::string key = Text(tempFile.PathRef());
  // The host's own tools and proxies, as for connections, are not one client.
  const IPAddressUnified& address = body.GetClientIPAddress();
  const bool counted = !(address == IPAddressUnified::LocalLoopbackPreferredFamily(0) ||
                         address == IPAddressUnified::LocalLoopbackPreferredFamily(1));

  uint64_t size = 0;
  uint64_t stored = 0;
  bool ended = false;
  try {
    {
      // The first-chunk test, the append and the completion see one upload's file without a second request
      // between them.
      const UploadLocks::Held held(locks_, key);
      UnixPlatform::UnixFileInfo info;
      info.Set(tempFile);
      stored = info.Exists() ? info.Size() : 0;
      const Range<unsigned long long> chunk = request.Chunk();
      const bool appending = chunk.first == stored;
      const uint64_t maxCount = options_.GetBufferDirectoryMaxCount();
      const uint64_t maxSize = options_.GetBufferDirectoryMaxSize();
      if (!info.Exists()) {
        CreateDirectoryTree(buffer, UnixPlatform::DirectoryCreatingInfo(kUploadBufferDirectoryMode));
        MakeDirectory(temp, kUploadBufferDirectoryMode);
        // A file larger than the whole buffer would only fill it and never complete.
        if (request.total > maxSize || counter_.IsOverloaded(buffer, temp, maxCount, maxSize))
          Overloaded(maxCount, maxSize);
        if (appending && counted &&
            !hosts_.TryBegin(ClientHostOf(address), key, options_.GetMaxUploadsPerAddress())) {
          LogLine(U8("critical"),
                  "Overloaded buffer directory reached for " + AddressText(address) +
                      ", maxuploadsperaddress=" + std::to_string(options_.GetMaxUploadsPerAddress()));
          Fail("Overloaded buffer directory. Try again later.");
        }
      }
      // Each chunk is counted before it is stored, so the limits hold however many uploads write at once.
      BufferDirCounter::Reservation room;
      if (appending) {
        room = counter_.Reserve(buffer, temp, info.Exists() ? 0 : 1, chunk.last - chunk.first, maxCount,
                                maxSize);
        if (!room) {
          if (!info.Exists())
            hosts_.End(key);
          Overloaded(maxCount, maxSize);
        }
      }
      try {
        size = DoClientUpload(tempFile, temp, handOver, chunk, request.total, request.digest, body, stored);
      } catch (...) {
        // What stayed of the chunk (a failed append is taken back; a later step may fail after it).
        uint64_t now = 0;
        try {
          now = GetFileSize(tempFile);
        } catch (...) {
        }
        room.Settle(now > stored ? now - stored : 0);
        throw;
      }
      room.Settle(size > stored ? size - stored : 0);
      ended = size == request.total;
    }
    SendResponse(size, writer);
  } catch (...) {
    // An upload whose file is gone (a wrong digest, a refused first chunk) no longer counts for its host.
    if (counted) {
      try {
        UnixPlatform::UnixFileInfo after;
        after.Set(tempFile);
        if (ended || !after.Exists())
          hosts_.End(key);
      } catch (...) {
        // Still counted: a sweep forgets it once the file is gone.
      }
    }
    TranslateUploadError(tempFile, options_);
  }
  if (counted && ended)
    hosts_.End(key);
}

uint64_t PostFilePlugIn::DoClientUpload(const FileLocation& tempFile, const FileLocation& tempDir,
                                        const FileLocation& handOverDir, Range<unsigned long long> chunk,
                                        uint64_t total, const OpenSSLHashValue& digest, DataReader& body,
                                        uint64_t stored) {
  uint64_t size = stored;
  std::unique_ptr<LockedHashSet> running = ReadClientChunk(tempFile, chunk, body, digest, size);
  // The digester reads the appended bytes back from the file, off this request's way.
  if (running && size > chunk.first)
    running->ReceiveFileRange(tempFile, chunk.first, size - chunk.first);
  if (size == total) {
    OpenSSLHashValue actual;
    if (running) {
      running->ReceiveEnd();
      actual = running->Hash();
    } else {
      actual = DigestFile(tempFile, EVPInitializer::The().Get(digest.GetAlgorithm()));
    }
    if (actual != digest)
      throw HashMismatch();
    CreateDirectoryTree(handOverDir, UnixPlatform::DirectoryCreatingInfo(kUploadBufferDirectoryMode));
    if (UploadManager::IsUploadManagerInstalled())
      ForceMoveFile(tempFile, Child(handOverDir, SHA1Of(tempFile, digest).AsHexString()));
    else
      FinishClientUpload(tempFile, tempDir, handOverDir, body);
  }
  return size;
}

std::unique_ptr<LockedHashSet>
PostFilePlugIn::ReadClientChunk(const FileLocation& tempFile, Range<unsigned long long> chunk,
                                DataReader& body, const OpenSSLHashValue& digest, uint64_t& size) {
  if (chunk.first != size)
    return nullptr;
  // The running digest holds exactly the file's bytes when one was started at its first chunk and fed every
  // chunk since; without it (a restart, an expired entry, a failed append) the complete file is read again.
  const std::string key = Text(tempFile.PathRef());
  std::unique_ptr<LockedHashSet> running;
  if (chunk.first == 0) {
    running = clientHashes_.Add(key, static_cast<int32_t>(digest.GetAlgorithm()));
    running->Start();
  } else {
    try {
      running = clientHashes_.Get(key);
    } catch (const GUIDNotInHashMap&) {
    }
  }
  SectionReader section;
  section(body, chunk.last - chunk.first);
  FileAppendingDataSink sink;
  DataReceiver& file = sink(tempFile);
  try {
    file.Start();
    Pump(section, file);
    file.ReceiveEnd();
    size = sink.Length();
  } catch (...) {
    // The file may hold part of the chunk that the digest lacks, or the other way round.
    if (running) {
      running.reset();
      try {
        clientHashes_.Remove(key);
      } catch (const GUIDNotInHashMap&) {
      }
    }
    throw;
  }
  return running;
}

void PostFilePlugIn::SendResponse(uint64_t fileSize, ClientWriter& writer) {
  const uint64_t underscores = counter_.GetUnderscoreCount();
  const uint64_t throttle = options_.GetThrottleBPS();
  const uint64_t perFile = underscores == UINT64_MAX ? 0 : throttle / (underscores + 1);
  const std::string result = std::to_string(fileSize) + "," + std::to_string(perFile) + "," +
                             std::to_string(options_.GetChunkSize()) + "\r\n";
  CGIUtility::TextResponseWithHeaders(writer, Ref("Success: " + result),
                                      Ref("x-qrn-upload-result: Success=" + result), 200, false, false);
}

void PostFilePlugIn::ThrowIfConsoleAreUploadsNotAllowed(const HTTPPlugInInterface& request) const {
  if (!options_.AreConsoleUploadsAllowed())
    Fail("Invalid operation");
  const bool trustedPeer =
      request.GetClientIPAddress().isLoopbackAddress() ||
      request.Request().socket.CertificateState() == ConnectedSocket::kCertificateServerSigning;
  if (!request.UsingSSL() || !trustedPeer)
    Fail("Invalid operation");
}

void PostFilePlugIn::ConsoleUpload(const PostFileRequest& request, HTTPPlugInInterface& body,
                                   ClientWriter& writer) {
  if (!request.tag.Ref().IsEmpty() && request.protocolVersion == 0)
    return;
  ThrowIfConsoleAreUploadsNotAllowed(body);
  CheckUploadParameters(request.digest, request.total);
  CheckConsoleUploadName(request.wwwname.Ref());
  const FileLocation root = options_.GetWWWDirectory();
  const FileLocation uploads = root.Child(FileName(U8("Uploads")));
  MakeDirectory(uploads, kWebUploadDirectoryMode);
  const FileLocation temp = root.Child(FileName(U8("Temp")));
  MakeDirectory(temp, kWebUploadDirectoryMode);
  const FileLocation tempFile = Child(temp, "_" + request.GUID());

  const UploadLocks::Held held(locks_, Text(tempFile.PathRef()));
  uint64_t size = 0;
  try {
    size = DoConsoleUpload(tempFile, request.Chunk(), request.digest, body);
    if (size >= request.total)
      FinishConsoleUpload(tempFile, uploads, request.total, request.digest, FileName(request.wwwname.Ref()));
    SendResponse(size, writer);
  } catch (...) {
    TranslateUploadError(tempFile, options_);
  }
}

uint64_t PostFilePlugIn::DoConsoleUpload(const FileLocation& tempFile, Range<unsigned long long> chunk,
                                         const OpenSSLHashValue& digest, DataReader& body) {
  const uint64_t current = GetFileSize(tempFile);
  if (chunk.first != current) {
    IgnoreRest(body);
    return current;
  }
  try {
    ReadConsoleChunk(tempFile, chunk, body, digest);
  } catch (const GUIDNotInHashMap&) {
    ForceNonexistence(tempFile);
    return 0;
  }
  return GetFileSize(tempFile);
}

void PostFilePlugIn::ReadConsoleChunk(const FileLocation& tempFile, Range<unsigned long long> chunk,
                                      DataReader& body, const OpenSSLHashValue& digest) {
  const std::string guid = digest.AsHexString();
  // The loan outlives the file: the file closes first, then the digest is handed back.
  std::unique_ptr<LockedHashSet> loan;
  FileWritingPath path(tempFile, FileWritingPath::OpenExistingFileOrNewFile());
  if (chunk.first == 0) {
    loan = hashes_.Add(guid, static_cast<int32_t>(digest.GetAlgorithm()));
    loan->Start();
  } else {
    loan = hashes_.Get(guid);
  }
  FileDataSink file(FileDataSink::NoFlush);
  file(path, path.Length());
  DataAppender digestFeed(*loan);
  DataTee<2> tee;
  tee(file, digestFeed);
  SectionReader section;
  section(body, chunk.last - chunk.first);
  tee.Start();
  Pump(section, tee);
  tee.ReceiveEnd();
  path.Close();
}

uint64_t PostFilePlugIn::FinishConsoleUpload(const FileLocation& tempFile, const FileLocation& uploadsDir,
                                             uint64_t total, const OpenSSLHashValue& digest,
                                             const FileName& wwwname) {
  const OpenSSLHashValue running = FinishRunningHash(digest, hashes_);
  if (running != digest)
    throw HashMismatch();
  if (GetFileSize(tempFile) != total)
    throw FileSizeMismatch();
  try {
    const OpenSSLHashValue sha1 = SHA1Of(tempFile, digest);
    const FileLocation directory = Child(uploadsDir, sha1.AsHexString());
    MakeDirectory(directory, kWebUploadDirectoryMode);
    const FileLocation destination = directory.Child(wwwname);
    const FileItem item(tempFile);
    PostProcessConsoleUpload({destination, MappedOpenSSLHashValue(tempFile, NullOr<OpenSSLHashValue>(sha1))},
                             total, item.ModificationTime());
    ForceMoveFile(tempFile, destination);
  } catch (...) {
    // The running digest is spent: the file cannot be finished any more, and would lie in "Temp" for days.
    try {
      ForceNonexistence(tempFile);
    } catch (...) {
    }
    throw;
  }
  return total;
}

void RelayPostFilePlugIn::PostProcessConsoleUpload(const std::pair<FileLocation, MappedOpenSSLHashValue>&,
                                                   uint64_t, const Instant&) {}

void RelayPostFilePlugIn::FinishClientUpload(const FileLocation&, const FileLocation&, const FileLocation&,
                                             DataReader&) {}
