/*
 * Drives a stored document through receivers that call back into each other.
 * MultipartFileListMaker gets the parts of a container back as messages of their own, and passes a
 * part that is no container to FileListMaker, directly or through signature verification.
 * FileListMaker likewise gets the content of a signed message back as a new message, so its
 * members are shared by all levels while its vectors hold the open ones. In both, ReceiveEnd
 * undoes what StartBody pushed.
 */
#include "sitefiles/FileListReading.h"

#include <algorithm>
#include <limits>

#include "core/Text.h"
#include "formats/PutField.h"
#include "sitefiles/CompressionRemover.h"

namespace {

constexpr MIMEType::Type kDirectoryList = MIMEType::Make(MIMEMajorType::multipart, 13);

UStringRef<UTF8> Boundary(const ContentTypeReceiver& contentType) {
  return EncodingCast<UStringRef<UTF8>>(contentType.boundary.Written());
}

// The header set's text fields, which it keeps without a length limit.
bool IsTextField(ConstData name) {
  return name == ConstData("sitedisplayname") || name == ConstData("x-relevant-when") ||
         name == ConstData("actionsiteepoch");
}

} // namespace

// Each value starts with a fresh allowance, so a long field does not shorten the next one.
void ValueCutter::Start() {
  left_ = kLimit;
  target_->Start();
}

void ValueCutter::Receive(ConstData bytes) {
  // With pieces of 200 and 100 bytes the first passes whole, the second is cut to 56, and later
  // ones stop at the zero check. The target still gets its ReceiveEnd.
  const uint32_t n = bytes.Length() < left_ ? bytes.Length() : left_;
  if (n == 0)
    return;
  left_ -= n;
  target_->Receive(ConstData(bytes.Start(), n));
}

void ValueCutter::ReceiveEnd() {
  target_->ReceiveEnd();
}

MessageReceiver& FileListPartMaker::operator()(LineReceiver& entryLines) {
  entryLines_ = &entryLines;
  contentType_.Reset(MIMEType::textPlain);
  return *this;
}

void FileListPartMaker::Start(unsigned long long) {
  // One maker serves all parts of a list; without this reset a part that has no Content-Type would
  // take the type of the part before it.
  contentType_.Reset(MIMEType::textPlain);
}

DataReceiver& FileListPartMaker::StartField(unsigned long long, ConstData name) {
  if (name == ConstData("content-type"))
    return fieldMaker_(contentType_);
  return DataReceiver::Ignore();
}

LineReceiver& FileListPartMaker::StartBody(unsigned long long) {
  return contentType_.type == MIMEType::textPlain ? *entryLines_ : LineReceiver::Ignore();
}

FileListMaker::~FileListMaker() = default;

MessageReceiver& FileListMaker::operator()(FileListReceiver& receiver) {
  receiver_ = &receiver;
  entries_.list = &receiver;
  contentType_.Reset(MIMEType::textPlain);
  // A read that ended in an exception leaves its levels behind; they go before the next leaf is
  // read.
  ReleaseAll();
  headerMaker_(headers_);
  headerMaker_.Reset();
  return *this;
}

void FileListMaker::ReleaseAll() noexcept {
  // Each splitter feeds the remover or maker pushed with it: drop the feeders first.
  splitters_.clear();
  removers_.clear();
  messageMakers_.clear();
}

// Runs for the leaf and again for each message unwrapped from a signed one. The text/plain mode
// makes ReceiveEnd pop nothing if the body never starts.
void FileListMaker::Start(unsigned long long) {
  mode_ = MIMEType::textPlain;
  contentType_.Reset(MIMEType::textPlain);
  headerMaker_.Reset();
}

DataReceiver& FileListMaker::StartField(unsigned long long position, ConstData name) {
  if (name == ConstData("content-type"))
    return fieldMaker_(contentType_);
  DataReceiver& value = headerMaker_.StartField(position, name);
  return IsTextField(name) ? cutter_(value) : value;
}

LineReceiver& FileListMaker::StartBody(unsigned long long) {
  // Kept apart from contentType_, which an inner message overwrites before this one ends.
  mode_ = contentType_.type;
  if (mode_ == kDirectoryList) {
    // The header fields are complete only when the body begins, so the receiver is started here
    // and not in Start.
    receiver_->Start(headers_);
    entryMaker_.SetContext(context_);
    // Built from the inside out: the splitter feeds partMessages_, which feeds partMaker_, then
    // entryMaker_, then entries_, which calls the receiver.
    partMessages_(partMaker_(entryMaker_(entries_)));
    splitters_.push_back(std::make_unique<MultipartSplitter>(partMessages_, Boundary(contentType_)));
    return *splitters_.back();
  }
  if (mode_ == MIMEType::multipartSigned) {
    // Each level holds its parser and is one more frame on every line's way down: bounded like the
    // containers.
    if (removers_.size() >= kMaximumSignedNesting)
      throw StackFull();
    // Pushed from the receiving end to the feeding end, as each object is built on a reference to
    // the one before. The unique_ptrs keep those references valid when a vector grows.
    messageMakers_.push_back(std::make_unique<MessageMaker>(*this));
    removers_.push_back(std::make_unique<SignatureRemover>(*messageMakers_.back()));
    splitters_.push_back(std::make_unique<MultipartSplitter>(*removers_.back(), Boundary(contentType_)));
    return *splitters_.back();
  }
  // A leaf without Content-Type ends up here too, through the text/plain default.
  throw NotAFileList();
}

// For a list inside one signed message, the list's end pops its own splitter, then the signed
// message's end pops the remaining splitter, remover and maker. A level is thus freed by the end
// of the message around it, not from within its own calls.
void FileListMaker::ReceiveEnd(unsigned long long) {
  if (mode_ == kDirectoryList) {
    receiver_->ReceiveEnd();
    splitters_.pop_back();
  } else if (mode_ == MIMEType::multipartSigned && !removers_.empty()) {
    splitters_.pop_back();
    removers_.pop_back();
    messageMakers_.pop_back();
  }
  // The mode an enclosing signed message finds at its own end.
  mode_ = MIMEType::multipartSigned;
}

MultipartFileListMaker::~MultipartFileListMaker() = default;

// Also clears whatever an abandoned read left: open levels, depth and collected signatures.
void MultipartFileListMaker::Bind(FileListReceiver& receiver) {
  receiver_ = &receiver;
  leaf_ = nullptr;
  splitters_.PopAll();
  messageMakers_.PopAll();
  merger_.Reset();
  signatures_.Clear();
  depth_ = 0;
  sawLeaf_ = false;
}

MessageReceiver& MultipartFileListMaker::operator()(const SignatureAcceptancePolicy& policy,
                                                    FileListReceiver& receiver) {
  Bind(receiver);
  policy_ = &policy;
  // Without a header reader the fields outside the signed content are ignored.
  headerReader_ = nullptr;
  return *this;
}

MessageReceiver& MultipartFileListMaker::operator()(FileListReceiver& receiver) {
  Bind(receiver);
  policy_ = nullptr;
  headerReader_ = &headerMaker_(headers_);
  headerReader_->Reset();
  return *this;
}

void MultipartFileListMaker::Start(unsigned long long) {
  contentType_.Reset(MIMEType::textPlain);
  contentTypeCopy_.Reset();
  if (headerReader_ != nullptr)
    headerReader_->Reset();
  // Counts open messages: a container with two lists goes 1, 2, 1, 2, 1, 0, and only the 0
  // delivers.
  ++depth_;
}

DataReceiver& MultipartFileListMaker::StartField(unsigned long long position, ConstData name) {
  // Parsed to choose the branch in StartBody, and copied because the leaf has to read the same
  // field again.
  if (name == ConstData("content-type"))
    return contentTypeTee_(copyFiller_(contentTypeCopy_, DataFilter::copy), fieldMaker_(contentType_));
  if (headerReader_ == nullptr)
    return DataReceiver::Ignore();
  DataReceiver& value = headerReader_->StartField(position, name);
  return IsTextField(name) ? cutter_(value) : value;
}

LineReceiver& MultipartFileListMaker::StartBody(unsigned long long position) {
  if (contentType_.type == MIMEType::multipartMixed) {
    // The parts come back here as messages of their own.
    MessageMaker& parts = messageMakers_.Push(*this);
    // ReceiveEnd pops both stacks together, so a failed splitter must take its message maker with
    // it.
    try {
      return splitters_.Push(parts, Boundary(contentType_));
    } catch (...) {
      messageMakers_.Pop();
      throw;
    }
  }
  // Signatures are judged leaf by leaf; one leaf's signers must not count for the next.
  signatures_.Clear();
  fileListMaker_(merger_.StartLeafList());
  fileListMaker_.SetContext(context_);
  leaf_ = policy_ != nullptr ? &signedMessageMaker_(signedContent_(fileListMaker_), signatures_)
                             : static_cast<MessageReceiver*>(&fileListMaker_);
  sawLeaf_ = true;
  // Start resets the leaf's header maker, so SetHeaders has to follow it. The Content-Type is then
  // replayed, since it went by before the leaf was chosen.
  leaf_->Start(position);
  if (policy_ == nullptr)
    fileListMaker_.SetHeaders(headers_);
  PutEntireField(*leaf_, ConstData("content-type"), contentTypeCopy_.Written());
  return leaf_->StartBody(position);
}

void MultipartFileListMaker::ReceiveEnd(unsigned long long position) {
  if (leaf_ != nullptr) {
    MessageReceiver& leaf = *leaf_;
    // Cleared first, so that the end of the enclosing container takes the other branch.
    leaf_ = nullptr;
    leaf.ReceiveEnd(position);
    if (policy_ != nullptr) {
      // A leaf none of whose signers matches its content is told apart from one signed by the wrong key.
      if (signatures_.VerifiedSignerCount() == 0)
        throw NoVerifiedSignature();
      // The leaf's entries may already be in the merger here, but a throw keeps them from being
      // delivered.
      signatures_.AuthorizeSigners(*policy_);
      signatures_.ThrowAuthorizationError();
    }
    signatures_.Clear();
  } else if (splitters_.Count() != 0) {
    splitters_.Pop();
    messageMakers_.Pop();
  }
  // The zero test keeps an unmatched end from wrapping the unsigned counter.
  if (depth_ == 0 || --depth_ != 0)
    return;
  // With a policy, a document without leaves has no signature at all and fails instead of giving
  // an empty list.
  if (policy_ != nullptr && !sawLeaf_)
    throw NoVerifiedSignature();
  merger_.PutMergedFileList(*receiver_);
}

namespace {

// Built from the last receiver to the first; the file's bytes enter at the remover.
void ReadThrough(const FileLocation& file, MessageReceiver& document, CpuBudget* budget) {
  MessageMaker messages(document);
  LineMaker lines(messages);
  CompressionRemover remover(lines);
  ReadFile(file, remover, 0, budget);
}

uint32_t HeldVersion(unsigned long fromVersion) {
  // A list's version is 32 bits: anything above is newer than every list and picks no difference.
  return static_cast<uint32_t>(std::min<unsigned long>(fromVersion, std::numeric_limits<uint32_t>::max()));
}

// Filled aside and moved in only once the whole document was delivered.
template <class Read>
void ReadAside(unsigned long fromVersion, STDFileList& list, FileListHeaderSet* headers, Read read) {
  // Takes over the caller's filter setting and budget, because own later replaces the list.
  STDFileList own(list.includeNonClientFiles ? 0 : 1, list.budget);
  FileListHeaderSet ownHeaders;
  STDFileListMaker maker;
  read(maker(HeldVersion(fromVersion), own, ownHeaders));
  if (headers != nullptr)
    *headers = ownHeaders;
  list = std::move(own);
}

} // namespace

void ReadFileList(const FileLocation& file, FileListReceiver& receiver,
                  const SignatureAcceptancePolicy& policy, const InspectorTranscodeContext* context,
                  CpuBudget* budget) {
  MultipartFileListMaker document(context);
  ReadThrough(file, document(policy, receiver), budget);
}

void ReadFileList(const FileLocation& file, FileListReceiver& receiver,
                  const InspectorTranscodeContext* context) {
  MultipartFileListMaker document(context);
  ReadThrough(file, document(receiver), nullptr);
}

void ReadSTDFileList(const FileLocation& file, unsigned long fromVersion, STDFileList& list,
                     const SignatureAcceptancePolicy& policy, FileListHeaderSet& headers,
                     const InspectorTranscodeContext* context) {
  ReadAside(fromVersion, list, &headers,
            [&](FileListReceiver& maker) { ReadFileList(file, maker, policy, context, nullptr); });
}

void ReadSTDFileList(const FileLocation& file, unsigned long fromVersion, STDFileList& list,
                     const SignatureAcceptancePolicy& policy, const InspectorTranscodeContext* context,
                     CpuBudget* budget) {
  ReadAside(fromVersion, list, nullptr,
            [&](FileListReceiver& maker) { ReadFileList(file, maker, policy, context, budget); });
}

void ReadSTDFileList(const FileLocation& file, unsigned long fromVersion, STDFileList& list,
                     const InspectorTranscodeContext* context) {
  ReadAside(fromVersion, list, nullptr, [&](FileListReceiver& maker) { ReadFileList(file, maker, context); });
}

void ReadSTDFileList(const FileLocation& file, unsigned long fromVersion, STDFileList& list,
                     FileListHeaderSet& headers, const InspectorTranscodeContext* context) {
  ReadAside(fromVersion, list, &headers,
            [&](FileListReceiver& maker) { ReadFileList(file, maker, context); });
}
