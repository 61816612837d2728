#pragma once

// Reading a stored site file list document: plain or wrapped, a MIME tree of "multipart/mixed" containers
// whose leaves are file lists, each signed ("multipart/signed" around a "multipart/x-directory2" message)
// or, without a signature policy, possibly not. The bytes stream through a wrapper detector, a line splitter
// and a message parser into MultipartFileListMaker, which walks the tree, reads every leaf through
// FileListMaker into the merger, verifies each signed leaf at its end, and only when the whole document is
// read hands the merged list to the caller. A failure therefore leaves the caller's receiver untouched.
//
// The document comes from the parent: every field lands in a fixed buffer (the Content-Type copy 512
// bytes, boundaries 80, names 48), containers nest at most 10 deep and signed messages inside signed
// content at most 10 deep (StackFull beyond), so a hostile document costs no more than those buffers and
// the entries it lists. With a policy only the signed content's own header fields count.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Bytes.h"
#include "core/Containers.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "formats/ContentType.h"
#include "formats/MessageMaker.h"
#include "formats/Multipart.h"
#include "formats/StructuredField.h"
#include "platform/FileLocation.h"
#include "platform/FileReader.h"
#include "sitefiles/FileListEntryMaker.h"
#include "sitefiles/FileListHeaderSet.h"
#include "sitefiles/FileListMerger.h"
#include "sitefiles/STDFileList.h"
#include "trust/PKCS7SignaturePolicy.h"
#include "trust/PKCS7SignatureSet.h"
#include "trust/SignedMessageMaker.h"

// A leaf that is neither a file list nor a signed message (a document without Content-Type included).
class NotAFileList : public DebuggableException {};

// Passes on at most the first kLimit bytes of a value: the list's text fields are kept whole by the header
// set, so the reader cuts them as it cuts every other value.
class ValueCutter : public DataReceiver {
public:
  static constexpr uint32_t kLimit = 256;

  DataReceiver& operator()(DataReceiver& target) {
    target_ = &target;
    return *this;
  }
  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  DataReceiver* target_ = &DataReceiver::Ignore();
  uint32_t left_ = kLimit;
};

// One entry part: only its Content-Type is read; a "text/plain" body (the default) goes to the entry lines,
// any other is skipped.
class FileListPartMaker : public MessageReceiver {
public:
  FileListPartMaker() = default;
  FileListPartMaker(const FileListPartMaker&) = delete;
  FileListPartMaker& operator=(const FileListPartMaker&) = delete;

  MessageReceiver& operator()(LineReceiver& entryLines);

  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long position) override;
  void ReceiveEnd(unsigned long long) override {}

private:
  LineReceiver* entryLines_ = &LineReceiver::Ignore();
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
};

// One leaf list: a "multipart/x-directory2" message (header fields into the header set, parts into the
// entry reader), or a "multipart/signed" one whose first part comes back here and whose signature is
// dropped unread.
class FileListMaker : public MessageReceiver {
public:
  static constexpr uint32_t kMaximumSignedNesting = 10;

  FileListMaker() = default;
  FileListMaker(const FileListMaker&) = delete;
  FileListMaker& operator=(const FileListMaker&) = delete;
  ~FileListMaker() override;

  MessageReceiver& operator()(FileListReceiver& receiver);
  void SetHeaders(const FileListHeaderSet& headers) { headers_ = headers; }
  void SetContext(const InspectorTranscodeContext* context) noexcept { context_ = context; }

  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long position) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  // The entry reader hands items to an entry receiver; the list receiver takes them the same way.
  class EntriesTo : public FileListEntryReceiver {
  public:
    FileListReceiver* list = nullptr;
    void ReceiveFileListEntry(const STDFileItem& entry) override { list->ReceiveFileListEntry(entry); }
  };

  void ReleaseAll() noexcept;

  FileListReceiver* receiver_ = nullptr;
  EntriesTo entries_;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  FileListEntryMaker entryMaker_;
  FileListPartMaker partMaker_;
  MessageMaker partMessages_;
  FileListHeaderSet headers_;
  FileListHeaderSetMaker headerMaker_;
  ValueCutter cutter_;
  const InspectorTranscodeContext* context_ = nullptr;
  std::vector<std::unique_ptr<MultipartSplitter>> splitters_;
  std::vector<std::unique_ptr<MessageMaker>> messageMakers_;
  std::vector<std::unique_ptr<SignatureRemover>> removers_;
  MIMEType::Type mode_ = MIMEType::textPlain;
};

// The whole document, bound for one read; see the file comment.
class MultipartFileListMaker : public MessageReceiver {
public:
  static constexpr uint32_t kContentTypeCopySize = 512;
  static constexpr uint32_t kMaximumDepth = 10;

  explicit MultipartFileListMaker(const InspectorTranscodeContext* context = nullptr) : context_(context) {}
  MultipartFileListMaker(const MultipartFileListMaker&) = delete;
  MultipartFileListMaker& operator=(const MultipartFileListMaker&) = delete;
  ~MultipartFileListMaker() override;

  // Verifying: every leaf must be signed by a signer the policy authorises.
  MessageReceiver& operator()(const SignatureAcceptancePolicy& policy, FileListReceiver& receiver);
  // Not verifying: signatures are removed unread.
  MessageReceiver& operator()(FileListReceiver& receiver);

  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long) override {}
  LineReceiver& StartBody(unsigned long long position) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  void Bind(FileListReceiver& receiver);

  FileListReceiver* receiver_ = nullptr;
  const SignatureAcceptancePolicy* policy_ = nullptr;
  BufferOfSize<kContentTypeCopySize> contentTypeCopy_;
  BufferFiller copyFiller_;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker fieldMaker_;
  DataTee<2> contentTypeTee_;
  FileListHeaderSet headers_;
  FileListHeaderSetMaker headerMaker_;
  FileListHeaderReceiver* headerReader_ = nullptr;
  ValueCutter cutter_;
  FileListMaker fileListMaker_;
  MessageMaker signedContent_;
  SignedMessageMaker signedMessageMaker_;
  SignatureSet signatures_;
  MessageReceiver* leaf_ = nullptr;
  const InspectorTranscodeContext* context_;
  uint32_t depth_ = 0;
  bool sawLeaf_ = false;
  FiniteStack<MessageMaker, kMaximumDepth> messageMakers_;
  FiniteStack<MultipartSplitter, kMaximumDepth> splitters_;
  FileListMerger merger_;
};

void ReadFileList(const FileLocation& file, FileListReceiver& receiver,
                  const SignatureAcceptancePolicy& policy, const InspectorTranscodeContext* context,
                  CpuBudget* budget = nullptr);
void ReadFileList(const FileLocation& file, FileListReceiver& receiver,
                  const InspectorTranscodeContext* context);

// Into the list (and the header copy): the list and the copy are changed only when the whole document was
// read and delivered; on any error they are as they were. fromVersion is the site version the caller holds
// (0: none), which picks the list's difference URL.
void ReadSTDFileList(const FileLocation& file, unsigned long fromVersion, STDFileList& list,
                     const SignatureAcceptancePolicy& policy, FileListHeaderSet& headers,
                     const InspectorTranscodeContext* context);
void ReadSTDFileList(const FileLocation& file, unsigned long fromVersion, STDFileList& list,
                     const SignatureAcceptancePolicy& policy, const InspectorTranscodeContext* context,
                     CpuBudget* budget);
void ReadSTDFileList(const FileLocation& file, unsigned long fromVersion, STDFileList& list,
                     const InspectorTranscodeContext* context);
void ReadSTDFileList(const FileLocation& file, unsigned long fromVersion, STDFileList& list,
                     FileListHeaderSet& headers, const InspectorTranscodeContext* context);
