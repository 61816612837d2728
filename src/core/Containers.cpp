#include "core/Containers.h"

#include <bit>
#include <stdexcept>

namespace {

// Number of the highest set bit (0 for 1).
unsigned HighestBit(uint64_t value) {
  return static_cast<unsigned>(std::bit_width(value)) - 1;
}

} // namespace

// ---------------------------------------------------------------- ExtensibleArrayBase

ExtensibleArrayBase::ExtensibleArrayBase(uint32_t elementSize, Data firstChunk)
    : elementSize_(elementSize), firstChunkSize_(firstChunk.Length()), count_(0), chunks_() {
  chunks_[0] = firstChunk.Start();
}

ExtensibleArrayBase::~ExtensibleArrayBase() {
  FreeChunksFrom(1);
}

unsigned ExtensibleArrayBase::ChunkOf(uint32_t index) const {
  uint64_t offset = uint64_t(index) * elementSize_;
  return HighestBit(offset / firstChunkSize_ + 1);
}

void* ExtensibleArrayBase::ElementAt(uint32_t index) const {
  uint64_t offset = uint64_t(index) * elementSize_;
  unsigned k = ChunkOf(index);
  return chunks_[k] + (offset - uint64_t(firstChunkSize_) * ((uint64_t(1) << k) - 1));
}

void* ExtensibleArrayBase::Allocate(uint32_t elementSize) {
  uint64_t offset = uint64_t(count_) * elementSize;
  unsigned k = HighestBit(offset / firstChunkSize_ + 1);
  // Beyond the last chunk there is no storage; writing there would corrupt memory.
  if (k >= kChunks)
    throw std::length_error("ExtensibleArrayBase: capacity exceeded");
  if (chunks_[k] == nullptr)
    chunks_[k] = static_cast<unsigned char*>(::operator new(uint64_t(firstChunkSize_) << k));
  ++count_;
  return chunks_[k] + (offset - uint64_t(firstChunkSize_) * ((uint64_t(1) << k) - 1));
}

void ExtensibleArrayBase::Release(void* element) {
  if (count_ > 0 && element == ElementAt(count_ - 1))
    Release(uint32_t(1));
}

void ExtensibleArrayBase::Release(uint32_t n) {
  count_ -= n;
  uint64_t used = uint64_t(count_) * elementSize_;
  if (used < (uint64_t(1) << 31))
    FreeChunksFrom(1 + HighestBit(2 * used / firstChunkSize_ + 1));
}

void ExtensibleArrayBase::ReleaseAll() {
  count_ = 0;
  FreeChunksFrom(1);
}

void ExtensibleArrayBase::FreeChunksFrom(unsigned k) {
  for (; k < kChunks && chunks_[k] != nullptr; ++k) {
    ::operator delete(chunks_[k]);
    chunks_[k] = nullptr;
  }
}

// ---------------------------------------------------------------- FiniteStackBase

FiniteStackBase::FiniteStackBase(void* storage, uint32_t capacity, uint32_t elementSize)
    : start_(static_cast<unsigned char*>(storage)), end_(start_ + uint64_t(capacity) * elementSize),
      elementSize_(elementSize), count_(0), top_(end_) {}

void* FiniteStackBase::Allocate(uint32_t elementSize) {
  if (uint64_t(top_ - start_) < elementSize)
    throw StackFull();
  top_ -= elementSize;
  ++count_;
  return top_;
}

void FiniteStackBase::Release(void* element) {
  if (count_ > 0 && element == top_)
    Pop(1);
}

void FiniteStackBase::Pop(uint32_t n) {
  top_ += uint64_t(n) * elementSize_;
  count_ -= n;
}

// ---------------------------------------------------------------- StackBase

namespace {
// Heap pieces are one allocation: the header, padded to keep the storage aligned, then the storage.
constexpr std::size_t kPieceHeader = 32;
} // namespace

StackBase::StackBase(Data firstPiece, uint32_t elementSize)
    : first_{firstPiece.Start(), firstPiece.End(), nullptr}, elementSize_(elementSize), current_(&first_),
      spare_(nullptr), count_(0), top_(first_.end) {
  static_assert(sizeof(Piece) <= kPieceHeader);
}

StackBase::~StackBase() {
  PopAll();
}

void StackBase::FreePiece(Piece* piece) {
  if (piece == nullptr)
    return;
  piece->~Piece();
  ::operator delete(piece);
}

void StackBase::AllocatePiece() {
  std::size_t storage = 2 * std::size_t(current_->end - current_->start);
  auto* block = static_cast<unsigned char*>(::operator new(kPieceHeader + storage));
  FreePiece(spare_);
  spare_ = ::new (block) Piece{block + kPieceHeader, block + kPieceHeader + storage, current_};
}

void* StackBase::Allocate() {
  if (top_ == current_->start) {
    if (spare_ == nullptr)
      AllocatePiece();
    current_ = spare_;
    spare_ = nullptr;
    top_ = current_->end;
  }
  top_ -= elementSize_;
  ++count_;
  return top_;
}

void StackBase::Pop() {
  --count_;
  top_ += elementSize_;
  if (top_ == current_->end) {
    FreePiece(spare_);
    spare_ = nullptr;
    if (current_->previous != nullptr) {
      spare_ = current_;
      current_ = current_->previous;
      top_ = current_->start;
    }
  }
}

void StackBase::Pop(uint32_t n) {
  if (n == 0)
    return;
  if (n >= count_) {
    PopAll();
    return;
  }
  count_ -= n;
  std::size_t bytes = std::size_t(n) * elementSize_;
  for (;;) {
    std::size_t inPiece = std::size_t(current_->end - top_);
    if (bytes < inPiece) {
      top_ += bytes;
      return;
    }
    bytes -= inPiece;
    FreePiece(spare_);
    spare_ = current_;
    current_ = current_->previous;
    top_ = current_->start;
    if (bytes == 0)
      return;
  }
}

void StackBase::PopAll() {
  count_ = 0;
  while (current_->previous != nullptr) {
    FreePiece(spare_);
    spare_ = current_;
    current_ = current_->previous;
  }
  FreePiece(spare_);
  spare_ = nullptr;
  top_ = first_.end;
}

unsigned char* StackBase::AtDepth(uint32_t depth) const {
  const Piece* piece = current_;
  unsigned char* top = top_;
  std::size_t offset = std::size_t(depth) * elementSize_;
  while (offset >= std::size_t(piece->end - top)) {
    offset -= std::size_t(piece->end - top);
    piece = piece->previous;
    if (piece == nullptr)
      return nullptr;
    top = piece->start;
  }
  return top + offset;
}

// ---------------------------------------------------------------- List

ListNode::~ListNode() {
  if (list_ != nullptr)
    list_->Remove(*this);
}

List::~List() {
  // Nodes still linked would point at a list that is gone.
  RemoveAll();
}

void List::Detach(ListNode& node) {
  if (node.list_ != nullptr)
    node.list_->Remove(node);
}

void List::Link(ListNode& node, ListNode* previous, ListNode* next) {
  node.previous_ = previous;
  node.next_ = next;
  node.list_ = this;
  if (previous != nullptr)
    previous->next_ = &node;
  else
    first_ = &node;
  if (next != nullptr)
    next->previous_ = &node;
  else
    last_ = &node;
}

void List::Add(ListNode& node, BeforeStart) {
  Detach(node);
  Sequence<List, ListNode>::InsertingAfter(*this, nullptr, node);
  Link(node, nullptr, first_);
}

void List::Add(ListNode& node, AfterEnd) {
  Detach(node);
  Sequence<List, ListNode>::InsertingBefore(*this, nullptr, node);
  Link(node, last_, nullptr);
}

void List::Add(ListNode& node, Before, const ListNode& reference) {
  Detach(node);
  Sequence<List, ListNode>::InsertingBefore(*this, &reference, node);
  Link(node, reference.previous_, const_cast<ListNode*>(&reference));
}

void List::Add(ListNode& node, After, const ListNode& reference) {
  Detach(node);
  Sequence<List, ListNode>::InsertingAfter(*this, &reference, node);
  Link(node, const_cast<ListNode*>(&reference), reference.next_);
}

void List::Add(ListNode& node, Before, const ListLoop& loop) {
  if (loop.Current() != nullptr) {
    Add(node, Before(), *loop.Current());
  } else if (loop.Previous() != nullptr) {
    Add(node, After(), *loop.Previous());
  } else {
    Add(node, BeforeStart());
  }
}

void List::Add(ListNode& node, After, const ListLoop& loop) {
  if (loop.Current() != nullptr) {
    Add(node, After(), *loop.Current());
  } else if (loop.Next() != nullptr) {
    Add(node, Before(), *loop.Next());
  } else {
    Add(node, AfterEnd());
  }
}

void List::Remove(ListNode& node) {
  if (node.list_ != this)
    return;
  Sequence<List, ListNode>::Removing(*this, node);
  if (node.previous_ != nullptr)
    node.previous_->next_ = node.next_;
  else
    first_ = node.next_;
  if (node.next_ != nullptr)
    node.next_->previous_ = node.previous_;
  else
    last_ = node.previous_;
  node.next_ = nullptr;
  node.previous_ = nullptr;
  node.list_ = nullptr;
}

void List::RemoveAll() {
  while (first_ != nullptr)
    Remove(*first_);
}

uint32_t List::Count() const {
  uint32_t count = 0;
  for (const ListNode* node = first_; node != nullptr; node = node->next_)
    ++count;
  return count;
}
