#include "core/Holders.h"

SharingLink::SharingLink() : block_(new std::atomic<uint32_t>(1)) {}

SharingLink::SharingLink(const SharingLink& other) : block_(other.block_) {
  block_->fetch_add(1, std::memory_order_relaxed);
}

SharingLink::~SharingLink() {
  Drop();
}

SharingLink& SharingLink::operator=(const SharingLink& other) {
  SharingLink copy(other);
  swap(copy);
  return *this;
}

bool SharingLink::Alone() const {
  return block_->load(std::memory_order_acquire) == 1;
}

bool SharingLink::Drop() noexcept {
  if (block_ == nullptr)
    return false;
  // The holder that takes the count to 0 sees every other holder's writes before it frees.
  const bool last = block_->fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (last)
    delete block_;
  block_ = nullptr;
  return last;
}
