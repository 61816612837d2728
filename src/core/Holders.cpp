#include "core/Holders.h"

SharingLink::SharingLink() : block_(new MutexGuarded<uint32_t>()) {
  *block_->Acquire() = 1;
}

SharingLink::SharingLink(const SharingLink& other) : block_(other.block_) {
  ++*block_->Acquire();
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
  return *block_->Acquire() == 1;
}

bool SharingLink::Drop() noexcept {
  if (block_ == nullptr)
    return false;
  bool last;
  {
    ExclusivePointer<uint32_t> count = block_->Acquire();
    last = --*count == 0;
  }
  if (last)
    delete block_;
  block_ = nullptr;
  return last;
}
