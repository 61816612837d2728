#include "httpserver/WritingHTTPConnectionPool.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "core/Time.h"
#include "httpserver/ByteRange.h"
#include "httpserver/URLPathToFile.h"
#include "net/IPAddress.h"
#include "platform/FileErrors.h"
#include "text/Exceptions.h"
#include "text/TimeText.h"

namespace {

using TextView::Ref;

// A missing or unreadable number is 0.
uint64_t NumberField(const HTTPHeaders& headers, const UStringRef<UTF8>& name) {
  return ReadAsciiDecimalNumeral64WithDefault(BytesOf(headers.ValueOrEmpty(name)), 0);
}

// Inside a handler of the error of opening location: the status that answers it.
HTTP::StatusCode OpenErrorStatus(const FileLocation& location, HTTPServerLogger& logger) {
  try {
    if (!IsExistingRegularFile(location))
      return 404;
  } catch (...) {
    return 404;
  }
  try {
    throw;
  } catch (const FileNotFoundError&) {
    return 404;
  } catch (const DirectoryNotFoundError&) {
    return 404;
  } catch (const FilePermissionError&) {
    return 403;
  } catch (...) {
    AutoUString<UTF8> line = MakeUString<UTF8>(U8("Error opening "));
    line += location.GetDisplayPath().Ref();
    line += U8(": ");
    line += MakeDiagnosticMessage().Ref();
    logger.Debug(line.Ref());
    return 500;
  }
}

} // namespace

AsyncCountingHTTPFileReader::AsyncCountingHTTPFileReader(std::unique_ptr<FileReadingPath> file,
                                                         uint64_t length,
                                                         const std::pair<uint64_t, uint64_t>& range,
                                                         Instant modified, const HTTPResponse& response,
                                                         ConstData fixedFields, MutexGuarded<uint32_t>* count)
    : AsyncHTTPFileReader(std::move(file), length, range, modified, response, fixedFields), count_(count) {}

AsyncCountingHTTPFileReader::~AsyncCountingHTTPFileReader() {
  --*count_->Acquire();
}

uint64_t PerConnectionShare(uint64_t bytes, std::size_t count) noexcept {
  if (bytes == 0 || count == 0)
    return bytes;
  return std::max<uint64_t>(bytes / count, 1);
}

WritingHTTPConnectionPool::WritingHTTPConnectionPool(const HTTPServerConfiguration& configuration)
    : configuration_(configuration), logger_(*HTTPServerLogger::s_logger),
      contentTypes_(configuration.ContentTypeFilePath) {}

WritingHTTPConnectionPool::~WritingHTTPConnectionPool() {
  CloseAll();
}

HTTPThrottleSettings
WritingHTTPConnectionPool::ThrottleSettingsFromRequest(const HTTPRequestParameters& request) {
  return ThrottleSettingsFromHeaders(request.headers, request.clientAddress);
}

HTTPThrottleSettings WritingHTTPConnectionPool::ThrottleSettingsFromHeaders(const HTTPHeaders& headers,
                                                                            const IPAddressUnified& client) {
  HTTPThrottleSettings settings;
  // Most requests carry none of these fields: one look-up then stands for the six.
  if (!headers.ContainsNameStartingWith(U8("x-qrn-")))
    return settings;
  settings.bytesPerSecond = NumberField(headers, U8("x-qrn-download-bytespersecond"));
  const UStringRef<UTF8> group = headers.ValueOrEmpty(U8("x-qrn-download-throttlegroup"));
  if (CompareIgnoreCase<UTF8>(group, U8("ipaddress")) == 0)
    settings.throttleGroup = Ref(IPAddressToText(client));
  else
    settings.throttleGroup = group;
  settings.dynamic.enabled = NumberField(headers, U8("x-qrn-dynamic-enabled")) != 0;
  settings.dynamic.maximumBytesPerSecond = NumberField(headers, U8("x-qrn-dynamic-maxbytespersecond"));
  settings.dynamic.minimumBytesPerSecond = NumberField(headers, U8("x-qrn-dynamic-minbytespersecond"));
  settings.dynamic.percentage =
      static_cast<uint8_t>(std::min<uint64_t>(NumberField(headers, U8("x-qrn-dynamic-percentage")), 100));
  return settings;
}

const std::string& WritingHTTPConnectionPool::ServerHeaderLines(const HTTPThrottleSettings& throttle) const {
  std::string& lines = headerLines_;
  lines = "Server: KelvarHTTPServer\r\nDate: ";
  thread_local GMTTimeTextCache dates;
  const auto& date = dates.Text(Instant::Now());
  lines.append(reinterpret_cast<const char*>(date.Start()), date.Length());
  lines += "\r\n";
  if (!configuration_.UseKeepAlive)
    lines += "Connection: close\r\n";
  if (configuration_.DynamicThrottleEnabled && throttle.dynamic.enabled)
    lines += "x-qrn-sendbackchannel: 1\r\n";
  return lines;
}

void WritingHTTPConnectionPool::AddStandardFields(HTTPResponse& response) const {
  response.Header(U8("Strict-Transport-Security"), U8("max-age=31536000; includeSubDomains"));
  if (configuration_.SendSecurityHeaders) {
    response.Header(U8("X-XSS-Protection"), U8("1; mode=block"));
    response.Header(U8("X-Content-Type-Options"), U8("nosniff"));
  }
}

const HTTPResponse& WritingHTTPConnectionPool::FileFields(bool attachment, const UStringRef<UTF8>& type) {
  // The switches are part of the key, so that changed settings are never answered from an old entry.
  std::string& key = fileFieldsKey_;
  key.assign(1, static_cast<char>((attachment ? 1 : 0) | (configuration_.SendSecurityHeaders ? 2 : 0)));
  key.append(reinterpret_cast<const char*>(type.begin()), type.SizeInBytes());
  const auto found = fileFields_.find(key);
  if (found != fileFields_.end())
    return found->second;
  HTTPResponse fields;
  AddStandardFields(fields);
  if (attachment) {
    fields.Header(U8("Content-Type"), U8("application/octet-stream"));
    fields.Header(U8("Content-Transfer-Encoding"), U8("Binary"));
    fields.Header(U8("Content-Disposition"), U8("attachment"));
  } else if (!type.IsEmpty()) {
    fields.Header(U8("Content-Type"), type);
  }
  return fileFields_.emplace(key, std::move(fields)).first->second;
}

void WritingHTTPConnectionPool::Queue(const std::shared_ptr<HTTPRequestParameters>& request,
                                      std::unique_ptr<AsyncDataReader> reader,
                                      const HTTPThrottleSettings& throttle) {
  // Read before the writer reads its own clock, and never before the marks already in quiet_.
  TimeMark active = TimeMark::Now();
  if (!quiet_.empty())
    active = std::max(active, quiet_.back()->active);
  auto writer =
      std::make_unique<WritingHTTPConnection>(request, std::move(reader), configuration_, throttle, logger_);
  CopiedUString<UTF8> group = throttle.throttleGroup;
  // The entries of answers gone are used again: a response costs no list nodes of its own. Whatever can
  // fail is done before the entry joins the lists.
  if (spare_.empty())
    spare_.emplace_back();
  if (spareQuiet_.empty())
    spareQuiet_.emplace_back();
  if (fresh_.size() == fresh_.capacity())
    fresh_.reserve(std::max<std::size_t>(16, fresh_.capacity() * 2));
  const int descriptor = request->socket.Descriptor();
  if (descriptor >= 0 && static_cast<std::size_t>(descriptor) >= index_.size())
    index_.resize(static_cast<std::size_t>(descriptor) + 1, nullptr);
  if (!group.IsEmpty())
    ++groups_[group];
  connections_.splice(connections_.end(), spare_, spare_.begin());
  const auto at = std::prev(connections_.end());
  Connection& entry = *at;
  entry.writer = std::move(writer);
  entry.request = request;
  entry.group = std::move(group);
  entry.watched = false;
  entry.descriptor = descriptor;
  entry.untried = true;
  entry.unasked = false;
  entry.events = 0;
  entry.sharedAt = kNone;
  entry.pass = 0;
  entry.active = active;
  entry.waiting = false;
  quiet_.splice(quiet_.end(), spareQuiet_, spareQuiet_.begin());
  entry.quietAt = std::prev(quiet_.end());
  *entry.quietAt = at;
  entry.freshAt = fresh_.size();
  fresh_.push_back(at);
  if (descriptor >= 0)
    index_[static_cast<std::size_t>(descriptor)] = &entry;
}

void WritingHTTPConnectionPool::Touch(ConnectionList::iterator at, TimeMark now) {
  // Marks stay in order: one taken a little later than the writer's own closes it at most a pass late.
  at->active = std::max(now, quiet_.back()->active);
  quiet_.splice(quiet_.end(), quiet_, at->quietAt);
}

void WritingHTTPConnectionPool::CloseQuiet(SocketSet& set, TimeMark now) {
  const TimeInterval limit = configuration_.WriteTimeOut;
  for (auto q = quiet_.begin(); q != quiet_.end() && now - (*q)->active > limit;) {
    const ConnectionList::iterator at = *q;
    ++q;
    ++visited_;
    bool failed = false;
    try {
      at->writer->CheckIdle(now);
    } catch (...) {
      failed = true;
    }
    // One whose own mark is later (read just after the pool's) is asked again on the next passes.
    if (failed || at->writer->IsClosed())
      Drop(at, set);
  }
}

std::optional<TimeMark> WritingHTTPConnectionPool::NextDeadline() const noexcept {
  std::optional<TimeMark> due;
  if (!waits_.empty())
    due = waits_.begin()->first;
  // CloseQuiet asks once the quiet time is longer than the limit.
  if (!quiet_.empty()) {
    const TimeMark idle = quiet_.front()->active + configuration_.WriteTimeOut + TimeInterval(1);
    if (!due || idle < *due)
      due = idle;
  }
  return due;
}

void WritingHTTPConnectionPool::SendResponse(const std::shared_ptr<HTTPRequestParameters>& request,
                                             const HTTPResponse& response) {
  const HTTPThrottleSettings throttle = ThrottleSettingsFromRequest(*request);
  const std::string& lines = ServerHeaderLines(throttle);
  HTTPResponse copy = response;
  AddStandardFields(copy);
  Queue(request, std::make_unique<AsyncHTTPResponseReader>(copy, Ref(lines)), throttle);
}

void WritingHTTPConnectionPool::SendFile(const std::shared_ptr<HTTPRequestParameters>& request,
                                         const FileLocation& location, bool attachment) {
  // Opened first and asked once what it is; a name that is no regular file, or none at all, is 404 however
  // its open failed.
  // A small file served before is usually still open; anything the cache does not hold is opened here, so
  // that every refusal is answered as it always was.
  FileReadingPath::RegularFileStatus status;
  std::unique_ptr<FileReadingPath> file = openFiles_.OpenRegularFile(location, status, pass_);
  SendFile(request, location, attachment, std::move(file), status);
}

bool WritingHTTPConnectionPool::SendFileIfPresent(const std::shared_ptr<HTTPRequestParameters>& request,
                                                  const FileLocation& location, bool attachment) {
  FileReadingPath::RegularFileStatus status;
  std::unique_ptr<FileReadingPath> file = openFiles_.OpenRegularFile(location, status, pass_);
  if (!file) {
    // lstat alone: a name that is present counts, whatever kind of entry it is (SendFile answers the rest);
    // one that has no path of the system's counts as absent.
    try {
      struct stat found {};
      if (::lstat(location.LibPath().CString(), &found) != 0)
        return false;
    } catch (...) {
      return false;
    }
  }
  SendFile(request, location, attachment, std::move(file), status);
  return true;
}

void WritingHTTPConnectionPool::SendFile(const std::shared_ptr<HTTPRequestParameters>& request,
                                         const FileLocation& location, bool attachment,
                                         std::unique_ptr<FileReadingPath> file,
                                         FileReadingPath::RegularFileStatus& status) {
  if (!file) {
    file = std::make_unique<FileReadingPath>();
    bool regular = false;
    try {
      regular = file->OpenRegularFile(location, status);
    } catch (...) {
      SendResponse(request, ErrorHTTPResponse(OpenErrorStatus(location, logger_)));
      return;
    }
    if (!regular) {
      SendResponse(request, ErrorHTTPResponse(404));
      return;
    }
  }
  const HTTPThrottleSettings throttle = ThrottleSettingsFromRequest(*request);
  const ByteRange range = UsableByteRange(request->headers);

  // The time of what was opened, not of what the name pointed to before; never later than now.
  const Instant modified = std::min(Instant::Now(), Instant::FromSeconds(status.modifiedSeconds));

  const std::string& lines = ServerHeaderLines(throttle);
  const HTTPResponse& fields = FileFields(attachment, attachment || !configuration_.SendSecurityHeaders
                                                          ? UStringRef<UTF8>()
                                                          : contentTypes_.GetContentType(location));

  std::unique_ptr<AsyncDataReader> reader;
  const uint32_t limit = configuration_.FileTransferLimit;
  if (limit == 0) {
    reader = std::make_unique<AsyncHTTPFileReader>(std::move(file), status.length, range, modified, fields,
                                                   BytesOf(Ref(lines)));
  } else {
    auto count = openFileReaders_.Acquire();
    if (*count < limit) {
      reader = std::make_unique<AsyncCountingHTTPFileReader>(std::move(file), status.length, range, modified,
                                                             fields, BytesOf(Ref(lines)), &openFileReaders_);
      ++*count;
    }
  }
  if (!reader) {
    SendResponse(request, ErrorHTTPResponse(503));
    return;
  }
  Queue(request, std::move(reader), throttle);
}

void WritingHTTPConnectionPool::SendFile(const std::shared_ptr<HTTPRequestParameters>& request,
                                         const URLPath& path, const IANANamedTextEncoding& encoding,
                                         bool attachment) {
  const URLPathToFileResult found = MapURLPathToFile(configuration_.ServerRootPath, path, encoding);
  if (found.status != 0) {
    SendResponse(request, ErrorHTTPResponse(found.status));
    return;
  }
  SendFile(request, found.location, attachment);
}

uint64_t WritingHTTPConnectionPool::ThrottleBPSPerConnection(uint64_t kbps) const {
  return PerConnectionShare(kbps * 1024, connections_.size());
}

double WritingHTTPConnectionPool::ThrottlePercentagePerConnection() const {
  const double fraction = configuration_.DynamicThrottlePercentage;
  return connections_.empty() ? fraction : fraction / static_cast<double>(connections_.size());
}

WritingHTTPConnectionPool::GroupCounts WritingHTTPConnectionPool::GetThrottleGroupCountMap() const {
  return groups_;
}

bool WritingHTTPConnectionPool::Shared(const Connection& c) const {
  if (!c.group.IsEmpty() && c.writer->Settings().bytesPerSecond != 0)
    return true;
  if (configuration_.ThrottleKBPS != 0 && !c.request->clientAddress.isLoopbackAddress())
    return true;
  return c.writer->WantsRead() &&
         (configuration_.DynamicThrottleMaxKBPS != 0 || configuration_.DynamicThrottleMinKBPS != 0 ||
          configuration_.DynamicThrottlePercentage != 0.0);
}

void WritingHTTPConnectionPool::RemoveAt(std::vector<ConnectionList::iterator>& from, std::size_t& at,
                                         std::size_t Connection::*field) {
  if (at == kNone)
    return;
  const std::size_t place = at;
  at = kNone;
  if (place + 1 != from.size()) {
    from[place] = from.back();
    (*from[place]).*field = place;
  }
  from.pop_back();
}

void WritingHTTPConnectionPool::SetShared(ConnectionList::iterator at, bool shared) {
  if (!shared) {
    RemoveAt(shared_, at->sharedAt, &Connection::sharedAt);
  } else if (at->sharedAt == kNone) {
    at->sharedAt = shared_.size();
    shared_.push_back(at);
  }
}

void WritingHTTPConnectionPool::Rate(Connection& c) {
  const bool loopback = c.request->clientAddress.isLoopbackAddress();
  c.writer->UpdateBandwidthThrottling(maximum_, minimum_, percentage_, loopback ? 0 : fixed_, groups_);
}

void WritingHTTPConnectionPool::Settle(ConnectionList::iterator at, SocketSet& set, TimeMark now) {
  Connection& c = *at;
  WritingHTTPConnection& writer = *c.writer;
  const bool read = writer.WantsRead();
  const bool write = writer.WantsWrite(now);
  const TimeMark due = writer.BurstDue();
  // Waiting for the throttle is no idleness: the connection leaves quiet_ until the wait ends.
  if (!write && due > now) {
    if (!c.waiting) {
      c.waiting = true;
      parked_.splice(parked_.end(), quiet_, c.quietAt);
      if (spareWaits_.empty()) {
        c.waitAt = waits_.emplace(due, at);
      } else {
        Waits::node_type node = std::move(spareWaits_.back());
        spareWaits_.pop_back();
        node.key() = due;
        node.mapped() = at;
        c.waitAt = waits_.insert(std::move(node));
      }
    } else if (c.waitAt->first != due) {
      Waits::node_type node = waits_.extract(c.waitAt);
      node.key() = due;
      c.waitAt = waits_.insert(std::move(node));
    }
  } else if (c.waiting) {
    c.waiting = false;
    spareWaits_.push_back(waits_.extract(c.waitAt));
    const TimeMark idle = writer.IdleSince();
    c.active = quiet_.empty() ? idle : std::max(idle, quiet_.back()->active);
    quiet_.splice(quiet_.end(), parked_, c.quietAt);
  }
  c.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  set.Watch(c.descriptor, c.events);
}

bool WritingHTTPConnectionPool::SetUp(ConnectionList::iterator at, SocketSet& set, TimeMark now) {
  Connection& c = *at;
  c.watched = true;
  ++visited_;
  Rate(c);
  SetShared(at, Shared(c));
  const bool read = c.writer->WantsRead();
  const bool write = c.writer->WantsWrite(now);
  c.unasked = set.IsKept() && write && !read;
  if (c.unasked) {
    c.events = POLLOUT;
    set.Keep(c.descriptor);
  } else {
    Settle(at, set, now);
  }
  return c.unasked;
}

void WritingHTTPConnectionPool::StartQueued(SocketSet& set, TimeMark now) {
  if (!set.IsKept())
    return;
  // The server calls this after every request it reads: the ones judged before wait for
  // AddSocketsForSelect and are not looked at again.
  for (std::size_t i = judged_; i < fresh_.size();) {
    const ConnectionList::iterator at = fresh_[i];
    // A share of the server's limits follows the number of connections, counted before the next wait.
    if (Shared(*at)) {
      ++i;
      continue;
    }
    RemoveAt(fresh_, at->freshAt, &Connection::freshAt);
    // Only a write: an unasked connection reads nothing, so the readiness its socket had as the reading
    // connection it was is never taken for its own.
    if (SetUp(at, set, now))
      Visit(at, set, now);
  }
  judged_ = fresh_.size();
}

void WritingHTTPConnectionPool::AddSocketsForSelect(SocketSet& set) {
  const TimeMark now = TimeMark::Now();
  ++pass_;
  visited_ = 0;
  const Shares shares{connections_.size(),
                      configuration_.ThrottleKBPS,
                      configuration_.DynamicThrottleMaxKBPS,
                      configuration_.DynamicThrottleMinKBPS,
                      configuration_.DynamicThrottlePercentage,
                      configuration_.DynamicThrottleEnabled};
  if (!(shares == shares_)) {
    fixed_ = ThrottleBPSPerConnection(configuration_.ThrottleKBPS);
    maximum_ = ThrottleBPSPerConnection(configuration_.DynamicThrottleMaxKBPS);
    minimum_ = ThrottleBPSPerConnection(configuration_.DynamicThrottleMinKBPS);
    percentage_ = ThrottlePercentagePerConnection();
    Shares was = shares_;
    was.count = shares.count;
    shares_ = shares;
    if (!(was == shares)) {
      // Changed settings can make any connection throttled or not: every one is set up again.
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (!it->watched)
          continue;
        ++visited_;
        Rate(*it);
        SetShared(it, Shared(*it));
        if (!it->unasked)
          Settle(it, set, now);
      }
    } else {
      // Only the count changed: the connections without a share keep their rates.
      for (const ConnectionList::iterator& it : shared_)
        if (it->watched) {
          ++visited_;
          Rate(*it);
        }
    }
  }

  // Unasked writes a pass did not pump (its wait failed) stay listed.
  for (const ConnectionList::iterator& it : fresh_) {
    it->freshAt = kNone;
    if (SetUp(it, set, now))
      unasked_.push_back(it);
  }
  fresh_.clear();
  judged_ = 0;

  // The throttle waits that have ended.
  while (!waits_.empty() && waits_.begin()->first <= now) {
    const ConnectionList::iterator at = waits_.begin()->second;
    ++visited_;
    Settle(at, set, now);
  }

  // A per-pass set starts empty on each pass.
  if (!set.IsKept())
    for (const Connection& c : connections_)
      if (c.watched && !c.unasked)
        set.Watch(c.descriptor, c.events);
}

void WritingHTTPConnectionPool::Visit(ConnectionList::iterator at, SocketSet& set, TimeMark now) {
  if (at->pass == pass_)
    return;
  at->pass = pass_;
  ++visited_;
  try {
    WritingHTTPConnection& writer = *at->writer;
    const int socket = at->request->socket.Descriptor();
    if (writer.WantsRead() && set.ReadyForRead(socket))
      writer.Read(now);
    if (at->unasked || set.ReadyForWrite(socket)) {
      at->untried = false;
      const uint64_t sent = writer.BytesSent();
      writer.Write(now);
      if (writer.BytesSent() != sent && !at->waiting)
        Touch(at, now);
    }
    at->unasked = false;
    if (writer.IsClosed())
      Drop(at, set);
    else
      Settle(at, set, now);
  } catch (...) {
    AutoUString<UTF8> line = MakeUString<UTF8>(U8("PumpSockets write error with client "));
    line += Ref(IPAddressToText(at->request->clientAddress));
    line += U8(": ");
    line += MakeDiagnosticMessage().Ref();
    logger_.Debug(line.Ref());
    Drop(at, set);
  }
}

void WritingHTTPConnectionPool::PumpSockets(SocketSet& set, const TimeMark& now) {
  // A connection queued during this pass is left for the next: its socket may be in the set as the
  // reading connection it was, and reading it now would take the client's next request (or fail).
  std::vector<ConnectionList::iterator> unasked;
  unasked.swap(unasked_);
  for (const ConnectionList::iterator& at : unasked)
    Visit(at, set, now);
  unasked.clear();
  if (unasked_.capacity() < unasked.capacity())
    unasked_.swap(unasked);
  for (const int descriptor : set.Ready()) {
    const auto fd = static_cast<std::size_t>(descriptor);
    if (fd >= index_.size() || index_[fd] == nullptr || !index_[fd]->watched)
      continue;
    // The entry's node in quiet_ (or parked_) holds its own place in connections_.
    Visit(*index_[fd]->quietAt, set, now);
  }
  CloseQuiet(set, now);
}

WritingHTTPConnectionPool::ConnectionList::iterator
WritingHTTPConnectionPool::Drop(ConnectionList::iterator at, SocketSet& set) {
  const int descriptor = at->descriptor;
  std::shared_ptr<HTTPRequestParameters> request = at->request;
  const auto next = std::next(at);
  if (descriptor >= 0 && index_[static_cast<std::size_t>(descriptor)] == &*at)
    index_[static_cast<std::size_t>(descriptor)] = nullptr;
  // The last new entry takes its place, unjudged.
  if (at->freshAt < judged_)
    judged_ = at->freshAt;
  RemoveAt(fresh_, at->freshAt, &Connection::freshAt);
  RemoveAt(shared_, at->sharedAt, &Connection::sharedAt);
  if (at->unasked) {
    at->unasked = false;
    const auto found = std::find(unasked_.begin(), unasked_.end(), at);
    if (found != unasked_.end())
      unasked_.erase(found);
  }
  std::list<ConnectionList::iterator>& quiet = at->waiting ? parked_ : quiet_;
  if (at->waiting) {
    at->waiting = false;
    spareWaits_.push_back(waits_.extract(at->waitAt));
  }
  if (!at->group.IsEmpty()) {
    const auto group = groups_.find(at->group);
    if (group != groups_.end() && --group->second == 0)
      groups_.erase(group);
  }
  at->writer.reset();
  at->request.reset();
  if (spare_.size() < kSpareEntries) {
    spareQuiet_.splice(spareQuiet_.begin(), quiet, at->quietAt);
    spare_.splice(spare_.begin(), connections_, at);
  } else {
    quiet.erase(at->quietAt);
    connections_.erase(at);
  }
  while (spareWaits_.size() > kSpareEntries)
    spareWaits_.pop_back();
  // The writer resets a socket it is done with, and the last holder of the request closes it; one still
  // open goes back to the server. Another holder may be a request thread that closes it later, when its
  // number may already name something else: the kernel hears now.
  const bool open = request->socket.IsOpen() && request.use_count() > 1;
  const bool loopOnly = request->loopOnly;
  request.reset();
  if (!open)
    set.Closed(descriptor);
  else if (loopOnly)
    // The loop takes it back in this pass, usually waiting for the same events: nothing for the kernel.
    set.Forget(descriptor);
  else
    set.ForgetNow(descriptor);
  return next;
}

std::vector<const WritingHTTPConnection*> WritingHTTPConnectionPool::Connections() const {
  std::vector<const WritingHTTPConnection*> all;
  for (const Connection& c : connections_)
    all.push_back(c.writer.get());
  return all;
}

void WritingHTTPConnectionPool::CloseAll() {
  quiet_.clear();
  parked_.clear();
  waits_.clear();
  fresh_.clear();
  judged_ = 0;
  shared_.clear();
  unasked_.clear();
  groups_.clear();
  std::fill(index_.begin(), index_.end(), nullptr);
  connections_.clear();
  openFiles_.Clear();
}
