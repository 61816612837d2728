#include "sitefiles/CompressionRemover.h"

#include <cstring>

#include "sitefiles/CompressedFile.h"

bool CompressionRemover::StreamIsCompressed() const noexcept {
  const ConstData signature = CompressedFileSignature();
  return headLength_ >= signature.Length() && std::memcmp(head_, signature.Start(), signature.Length()) == 0;
}

void CompressionRemover::Start() {
  headLength_ = 0;
  output_ = target_;
  inflater_.reset();
}

void CompressionRemover::Receive(ConstData bytes) {
  if (HeadIsFull()) {
    output_->Receive(bytes);
    return;
  }
  const uint32_t take = bytes.BoundedLength(kHeadSize - headLength_);
  if (take != 0)
    std::memcpy(head_ + headLength_, bytes.Start(), take);
  headLength_ += take;
  if (!HeadIsFull())
    return;
  const ConstData rest(bytes.Start() + take, bytes.Length() - take);
  if (StreamIsCompressed()) {
    // The signature and the CRC field are the wrapper's, not content: they are dropped.
    inflater_.emplace(limit_);
    output_ = &(*inflater_)(*target_);
    output_->Start();
    if (!rest.IsEmpty())
      output_->Receive(rest);
  } else {
    output_->Start();
    output_->Receive(ConstData(head_, kHeadSize));
    if (!rest.IsEmpty())
      output_->Receive(rest);
  }
}

void CompressionRemover::ReceiveEnd() {
  if (HeadIsFull()) {
    output_->ReceiveEnd();
    return;
  }
  output_->Start();
  output_->Receive(ConstData(head_, headLength_));
  output_->ReceiveEnd();
}
