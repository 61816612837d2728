#pragma once

// The "PostFile" endpoint: files arrive in chunks by POST, named by the digest of the whole file that the
// uploader announces in the query. Each chunk is appended to a temporary file "_{digest}" and answered with
// the size now held, so an interrupted upload resumes where the relay's copy ends; a complete file is checked
// against the digest and handed on. Client uploads (from clients and child relays) go to the buffer
// directory for the upload manager; console uploads ("wwwname") are published under the web root's
// "Uploads" and are verified through a running digest instead of a second read.
//
// The temporary file is an upload's only state, so two requests for one upload at once would both append
// the same range: one request per upload runs at a time (the others wait for it, then find the new size).
//
// The buffer directory is shared by every client: each chunk is counted against its limits before it is
// stored (a declared total beyond the byte limit is refused at once), and one client host holds at most
// "MaxUploadsPerAddress" of the unfinished uploads begun since the start.
//
// Console uploads publish files that every client fetches: beyond "AllowConsoleUploads" they are taken only
// over TLS, from this host or from a peer whose server-signing certificate the relay has verified.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "core/UString.h"
#include "crypto/Digest.h"
#include "httpserver/BufferDirCounter.h"
#include "httpserver/ClientWriter.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPServer.h"
#include "net/URLEncoder.h"
#include "platform/FileLocation.h"
#include "reports/GUIDToHashSetMap.h"
#include "reports/PostFileOptionsManager.h"

class TaskScheduler;
class MappedOpenSSLHashValue;

// The small errors that the endpoint turns into its own texts (and that delete the temporary file).
class HashMismatch : public DebuggableException {};
class FileSizeMismatch : public DebuggableException {};

// What the query of one request asks for.
struct PostFileRequest {
  OpenSSLHashValue digest;
  uint64_t start = 0;
  uint64_t end = 0; // inclusive
  uint64_t total = 0;
  CopiedUString<UTF8> wwwname;
  CopiedUString<UTF8> tag;
  uint32_t protocolVersion = 0;

  // The lower-case hex of the digest; empty without one.
  std::string GUID() const { return digest.AsHexString(); }
  // [start, end + 1).
  Range<unsigned long long> Chunk() const { return {start, end + 1}; }
};

// The longest digest value taken from a query, in hex digits.
inline constexpr std::size_t kMaxDigestHexDigits = 128;

// The query's pairs applied in order (names without case; later pairs win; "sha1" only while no digest is
// set). A digest of the wrong length for its algorithm is kept: it fails when the file is complete. Throws
// the endpoint's range texts, the numeral errors, InvalidHexDigit, and "hash value too long" past
// kMaxDigestHexDigits.
PostFileRequest ParsePostFileQuery(URLEncodedData query);
// "invalid range value (start > end)"; an end of 2^64 - 1, whose chunk end wraps, fails too.
void CheckPostFileRange(const PostFileRequest& request);
// "no hash value specified", "total size of file cannot be 0 (possibly invalid or missing range value)".
void CheckUploadParameters(const OpenSSLHashValue& digest, uint64_t total);
// A console upload's name must be one plain component: not empty, ".", "..", longer than a directory entry
// can be (255 bytes), nor holding "/", NUL or "%2F" (a name escaped twice); "invalid file name specified"
// otherwise.
void CheckConsoleUploadName(const UStringRef<UTF8>& name);
// The size of what is at the location, 0 when nothing is.
uint64_t GetFileSize(const FileLocation& location);
// Called inside a handler: re-throws what is being handled, as the endpoint's text for the three small
// errors after deleting the temporary file, unchanged for any other.
[[noreturn]] void TranslateUploadError(const FileLocation& tempFile, const PostFileOptionsManager& options);

class PostFilePlugIn : public HTTPPlugIn {
public:
  // Paths "PostFile" and "cgi-bin/kventerprise/PostFile.exe", a thread per request.
  explicit PostFilePlugIn(PostFileOptionsManager& options);
  ~PostFilePlugIn() override;

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;
  bool RequireValidClientCertificate() const override { return true; }
  bool RequireDescendant() const override { return true; }
  bool AcceptOnlyHttpsConnections() const override { return false; }
  virtual void ScheduleTasks(TaskScheduler& scheduler);

  // Parses, checks and runs one request; every failure is thrown.
  void ProcessRequestHelper(HTTPPlugInInterface& request, ClientWriter& writer);

  // Client uploads: the chunk appended when it starts at the stored size, the size returned; a complete
  // file verified (by the digest run while its chunks were stored, else by reading it) and moved to the
  // hand-over directory, made when missing (a manager installed), or given to FinishClientUpload.
  uint64_t DoClientUpload(const FileLocation& tempFile, const FileLocation& tempDir,
                          const FileLocation& handOverDir, Range<unsigned long long> chunk, uint64_t total,
                          const OpenSSLHashValue& digest, DataReader& body, uint64_t stored);
  // Appends a chunk that starts at the stored size (the temporary file's, read under the upload's lock),
  // which becomes the file's size after it; the upload's running digest, held, when it covers the file
  // before the chunk (null otherwise, and when nothing was appended). The caller feeds it the appended
  // bytes.
  std::unique_ptr<LockedHashSet> ReadClientChunk(const FileLocation& tempFile,
                                                 Range<unsigned long long> chunk, DataReader& body,
                                                 const OpenSSLHashValue& digest, uint64_t& size);
  void SendResponse(uint64_t fileSize, ClientWriter& writer);

  // Console uploads.
  void ThrowIfConsoleAreUploadsNotAllowed(const HTTPPlugInInterface& request) const;
  uint64_t DoConsoleUpload(const FileLocation& tempFile, Range<unsigned long long> chunk,
                           const OpenSSLHashValue& digest, DataReader& body);
  void ReadConsoleChunk(const FileLocation& tempFile, Range<unsigned long long> chunk, DataReader& body,
                        const OpenSSLHashValue& digest);
  virtual uint64_t FinishConsoleUpload(const FileLocation& tempFile, const FileLocation& uploadsDir,
                                       uint64_t total, const OpenSSLHashValue& digest,
                                       const FileName& wwwname);
  virtual void PostProcessConsoleUpload(const std::pair<FileLocation, MappedOpenSSLHashValue>& file,
                                        uint64_t size, const Instant& time) = 0;
  // A complete, verified client upload while no upload manager is installed.
  virtual void FinishClientUpload(const FileLocation& tempFile, const FileLocation& tempDir,
                                  const FileLocation& handOverDir, DataReader& body) = 0;

  BufferDirCounter& Counter() noexcept { return counter_; }
  GUIDToHashSetMap& Hashes() noexcept { return hashes_; }

private:
  // Serialises the requests of one temporary file; entries live while someone holds or waits for them.
  class UploadLocks {
  public:
    class Held {
    public:
      Held(UploadLocks& locks, std::string key);
      Held(const Held&) = delete;
      Held& operator=(const Held&) = delete;
      ~Held();

    private:
      UploadLocks& locks_;
      std::string key_;
      std::unique_lock<std::mutex> lock_;
    };

  private:
    struct Entry {
      std::mutex mutex;
      unsigned users = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
  };

  // The unfinished client uploads begun since the start, by the client host that began them.
  class UploadHosts {
  public:
    // Takes tempFile as the host's when the host holds fewer than share (0: no cap) once its uploads whose
    // files are gone are forgotten. Only the clean-up removes the files of unfinished uploads (the endpoint
    // ends the rest itself): a host at its share is looked at again only after the clean-up has deleted, so
    // a host refused over and over costs no more than the refusal.
    bool TryBegin(const ClientHostKey& host, const std::string& tempFile, uint64_t share);
    void End(const std::string& tempFile);

  private:
    // Only with mutex_ held.
    void Forget(const std::string& tempFile);
    // Forgets the uploads of the list whose files are gone.
    void ForgetGone(const std::vector<std::string>& files);

    std::mutex mutex_;
    struct Held {
      std::set<std::string> files;
      // The clean-up's deletions when the host's files were last looked for; none yet at first.
      uint64_t looked = UINT64_MAX;
    };
    std::unordered_map<std::string, ClientHostKey> owners_;
    std::unordered_map<ClientHostKey, Held, ClientHostKeyHash> byHost_;
    // The table is swept whole when it reaches this size: hosts that never come back leave no entries.
    std::size_t sweepAt_ = 1024;
  };

  // Refuses with the endpoint's overload text, logged with the limits.
  [[noreturn]] void Overloaded(uint64_t maxCount, uint64_t maxSize) const;
  void ClientUpload(const PostFileRequest& request, HTTPPlugInInterface& body, ClientWriter& writer);
  void ConsoleUpload(const PostFileRequest& request, HTTPPlugInInterface& body, ClientWriter& writer);

  PostFileOptionsManager& options_;
  BufferDirCounter counter_;
  GUIDToHashSetMap hashes_;
  // Client uploads' running digests, by temporary file.
  GUIDToHashSetMap clientHashes_;
  UploadLocks locks_;
  UploadHosts hosts_;
};

// The relay's endpoint: nothing more to do with a finished console upload, and a finished client upload
// without an upload manager stays in the temporary directory until the clean-up removes it.
class RelayPostFilePlugIn : public PostFilePlugIn {
public:
  explicit RelayPostFilePlugIn(PostFileOptionsManager& options) : PostFilePlugIn(options) {}

  void PostProcessConsoleUpload(const std::pair<FileLocation, MappedOpenSSLHashValue>& file, uint64_t size,
                                const Instant& time) override;
  void FinishClientUpload(const FileLocation& tempFile, const FileLocation& tempDir,
                          const FileLocation& handOverDir, DataReader& body) override;
};
