#pragma once

// One entry part of a site file list into an STDFileItem. The part's body is a block of header-style fields
// that come from the parent; each value streams into a fixed-size member as it arrives (cut at its width),
// so no value is ever held whole but the two hash-info texts, which are bounded here too. At the end of the
// part the names and the URL are decoded, the defaults applied and the item delivered, or the entry is
// skipped without an error when a required field is missing.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Base64.h"
#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Hex.h"
#include "core/ManyVersion.h"
#include "core/Streams.h"
#include "crypto/Digest.h"
#include "formats/MessageMaker.h"
#include "sitefiles/STDFileList.h"

// A hash-info value that is not one algorithm name, a comma and a digest.
class BadHashInfo : public DebuggableException {};

// Opaque to the readers: callers may pass one through, nothing here looks into it.
class InspectorTranscodeContext;

class FileListEntryMaker : public MessageReceiver {
public:
  static constexpr uint32_t kFieldSize = 256;
  static constexpr uint32_t kTypeSize = 32;
  // A hash-info value longer than any algorithm name and digest can be is cut here; the cut text then
  // fails as a bad digest instead of growing without bound.
  static constexpr uint32_t kHashInfoSize = 512;

  FileListEntryMaker() = default;
  FileListEntryMaker(const FileListEntryMaker&) = delete;
  FileListEntryMaker& operator=(const FileListEntryMaker&) = delete;

  // The line receiver of one part body per entry.
  LineReceiver& operator()(FileListEntryReceiver& receiver);
  void SetContext(const InspectorTranscodeContext* context) noexcept { context_ = context; }

  void Start(unsigned long long position) override;
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long position) override;
  LineReceiver& StartBody(unsigned long long position) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  // Appends up to kHashInfoSize bytes to a string emptied at Start.
  class BoundedText : public DataReceiver {
  public:
    DataReceiver& operator()(std::string& target) {
      target_ = &target;
      return *this;
    }
    void Start() override { target_->clear(); }
    void Receive(ConstData bytes) override;
    void ReceiveEnd() override {}
    using DataReceiver::Receive;

  private:
    std::string* target_ = nullptr;
  };

  FileListEntryReceiver* receiver_ = nullptr;
  BufferOfSize<kFieldSize> utf8URLText_;
  BufferOfSize<kFieldSize> utf8NameText_;
  BufferOfSize<kFieldSize> urlText_;
  BufferOfSize<kFieldSize> nameText_;
  BufferOfSize<kFieldSize> modifiedText_;
  BufferOfSize<kFieldSize> sha1Digest_;
  BufferOfSize<kTypeSize> typeText_;
  unsigned long long size_ = 0;
  ManyVersionOfSize<128u> creationVersions_;
  ManyVersionOfSize<128u> modificationVersions_;
  BufferOfSize<kFieldSize> haURLNameText_;
  unsigned long long agentSize_ = 0;
  BufferOfSize<kFieldSize> agentSHA1Digest_;
  BufferOfSize<kFieldSize> agentTransformBytes_;
  BufferOfSize<kFieldSize> encryptedDataBytes_;
  std::string hashInfoText_;
  std::string agentHashInfoText_;
  HexDecoder hex_;
  Base64Decoder base64_;
  BufferFiller filler_;
  Uint64Maker uint64_;
  ManyVersionMaker versions_;
  BoundedText text_;
  MessageMaker lines_;
  const InspectorTranscodeContext* context_ = nullptr;
  std::vector<OpenSSLHashValue> hashes_;
  std::vector<OpenSSLHashValue> agentHashes_;
};
