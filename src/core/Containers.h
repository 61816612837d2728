#pragma once

// Containers whose elements never move once placed: a chunked array, stacks in
// fixed and in growing storage, and an intrusive list whose iterators stay
// valid while nodes come and go. None of them locks.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "core/Bytes.h"
#include "core/DebuggableException.h"

class StackFull : public DebuggableException {};

// ---------------------------------------------------------------------------
// ExtensibleArrayBase: chunk 0 is the caller's storage, chunk k (1..23) a heap
// block of first-chunk-size * 2^k bytes made on first need. Element i sits at
// i * element size in the concatenation of the chunks.

class ExtensibleArrayBase {
public:
  static constexpr unsigned kChunks = 24;

  ExtensibleArrayBase(uint32_t elementSize, Data firstChunk);
  ~ExtensibleArrayBase();
  ExtensibleArrayBase(const ExtensibleArrayBase&) = delete;
  ExtensibleArrayBase& operator=(const ExtensibleArrayBase&) = delete;

  // Raw storage for the next element.
  void* Allocate(uint32_t elementSize);
  // Releases element when it is the newest one; otherwise does nothing.
  void Release(void* element);
  // Forgets the last n elements; frees chunks beyond about twice what is left.
  void Release(uint32_t n);
  void ReleaseAll();

  uint32_t Count() const { return count_; }
  void* ElementAt(uint32_t index) const;
  // The chunk an element index falls in (0 = the caller's storage).
  unsigned ChunkOf(uint32_t index) const;
  bool HasChunk(unsigned k) const { return k < kChunks && chunks_[k] != nullptr; }

private:
  void FreeChunksFrom(unsigned k);

  uint32_t elementSize_;
  uint32_t firstChunkSize_;
  uint32_t count_;
  unsigned char* chunks_[kChunks];
};

template <class T, uint32_t N>
class ExtensibleArray {
  static_assert(N > 0, "the inline chunk must hold an element");

public:
  ExtensibleArray() : base_(sizeof(T), Data(inline_, sizeof(inline_))) {}
  ~ExtensibleArray() { ReleaseAll(); }
  ExtensibleArray(const ExtensibleArray&) = delete;
  ExtensibleArray& operator=(const ExtensibleArray&) = delete;

  // Constructs a new last element in place; its address never changes.
  template <class... Args>
  T& Append(Args&&... args) {
    void* place = base_.Allocate(sizeof(T));
    try {
      return *::new (place) T(std::forward<Args>(args)...);
    } catch (...) {
      base_.Release(place);
      throw;
    }
  }

  // Destroys the last n elements, newest first.
  void Release(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
      (*this)[base_.Count() - 1 - i].~T();
    base_.Release(n);
  }
  void ReleaseAll() { Release(base_.Count()); }

  uint32_t Count() const { return base_.Count(); }
  T& operator[](uint32_t i) { return *static_cast<T*>(base_.ElementAt(i)); }
  const T& operator[](uint32_t i) const { return *static_cast<const T*>(base_.ElementAt(i)); }
  const ExtensibleArrayBase& Base() const { return base_; }

private:
  alignas(T) unsigned char inline_[N * sizeof(T)];
  ExtensibleArrayBase base_;
};

// ---------------------------------------------------------------------------
// FiniteStackBase: a stack in fixed storage, growing downward from the end.

class FiniteStackBase {
public:
  FiniteStackBase(void* storage, uint32_t capacity, uint32_t elementSize);
  FiniteStackBase(const FiniteStackBase&) = delete;
  FiniteStackBase& operator=(const FiniteStackBase&) = delete;

  // Throws StackFull (changing nothing) when there is no room.
  void* Allocate(uint32_t elementSize);
  void Release(void* element);
  void Pop(uint32_t n);

  uint32_t Count() const { return count_; }
  // depth 0 is the top; callers stay below Count().
  unsigned char* AtDepth(uint32_t depth) const { return top_ + depth * elementSize_; }

protected:
  void Reset() {
    count_ = 0;
    top_ = end_;
  }

private:
  unsigned char* start_;
  unsigned char* end_;
  uint32_t elementSize_;
  uint32_t count_;
  unsigned char* top_;
};

template <class T, uint32_t N>
class FiniteStack : public FiniteStackBase {
public:
  FiniteStack() : FiniteStackBase(storage_, N, sizeof(T)) {}
  ~FiniteStack() { PopAll(); }

  template <class... Args>
  T& Push(Args&&... args) {
    void* place = Allocate(sizeof(T));
    try {
      return *::new (place) T(std::forward<Args>(args)...);
    } catch (...) {
      Release(place);
      throw;
    }
  }
  T& Top() { return *reinterpret_cast<T*>(AtDepth(0)); }
  T& operator[](uint32_t depth) { return *reinterpret_cast<T*>(AtDepth(depth)); }
  void Pop() {
    Top().~T();
    FiniteStackBase::Pop(1);
  }
  void PopAll() {
    for (uint32_t d = 0; d < Count(); ++d)
      (*this)[d].~T();
    Reset();
  }

private:
  alignas(T) unsigned char storage_[N * sizeof(T)];
};

// ---------------------------------------------------------------------------
// StackBase: a stack that grows by pieces of doubling size. The first piece is
// the caller's storage; one emptied heap piece is kept as a spare so that a
// count moving up and down across a piece boundary does not allocate each time.

class StackBase {
public:
  StackBase(Data firstPiece, uint32_t elementSize);
  ~StackBase();
  StackBase(const StackBase&) = delete;
  StackBase& operator=(const StackBase&) = delete;

  void* Allocate();
  void Pop();
  void Pop(uint32_t n);
  void PopAll();
  // The element depth places below the top (0 = top); null past the bottom.
  unsigned char* AtDepth(uint32_t depth) const;

  uint32_t Count() const { return count_; }
  bool HasSpare() const { return spare_ != nullptr; }

protected:
  void AllocatePiece();

private:
  struct Piece {
    unsigned char* start;
    unsigned char* end;
    Piece* previous;
  };
  static void FreePiece(Piece* piece);

  Piece first_;
  uint32_t elementSize_;
  Piece* current_;
  Piece* spare_;
  uint32_t count_;
  unsigned char* top_;
};

template <class T>
class StackOf : public StackBase {
public:
  explicit StackOf(Data firstPiece) : StackBase(firstPiece, sizeof(T)) {}
  ~StackOf() { PopAll(); }

  template <class... Args>
  T& Push(Args&&... args) {
    void* place = Allocate();
    try {
      return *::new (place) T(std::forward<Args>(args)...);
    } catch (...) {
      StackBase::Pop();
      throw;
    }
  }
  T& Top() const { return *reinterpret_cast<T*>(AtDepth(0)); }
  T& operator[](uint32_t depth) const { return *reinterpret_cast<T*>(AtDepth(depth)); }
  void Pop() {
    Top().~T();
    StackBase::Pop();
  }
  void Pop(uint32_t n) {
    for (uint32_t d = 0; d < n; ++d)
      (*this)[d].~T();
    StackBase::Pop(n);
  }
  void PopAll() {
    for (uint32_t d = 0; d < Count(); ++d)
      (*this)[d].~T();
    StackBase::PopAll();
  }
};

namespace ContainersDetail {
template <class T, uint32_t N>
struct InlineElements {
  alignas(T) unsigned char elements[N * sizeof(T)];
};
} // namespace ContainersDetail

// A StackOf with its first piece of N elements inline.
template <class T, uint32_t N>
class InlineStackOf : private ContainersDetail::InlineElements<T, N>, public StackOf<T> {
public:
  InlineStackOf() : StackOf<T>(Data(this->elements, N * sizeof(T))) {}
};

// ---------------------------------------------------------------------------
// Intrusive doubly-linked list with registered iterators.

class List;
class ListNode;
template <class L, class N>
class SequenceLoop;
using ListLoop = SequenceLoop<List, ListNode>;

struct BeforeStart {};
struct AfterEnd {};
struct Before {};
struct After {};

class ListNode {
public:
  ListNode() = default;
  ~ListNode();
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;

  ListNode* NextNode() const { return next_; }
  ListNode* PreviousNode() const { return previous_; }
  List* InList() const { return list_; }

private:
  friend class List;
  ListNode* next_ = nullptr;
  ListNode* previous_ = nullptr;
  List* list_ = nullptr;
};

// Keeps the iterators registered with a list valid while it changes.
template <class L, class N>
struct Sequence {
  static void Register(const L& list, SequenceLoop<L, N>& loop);
  static void Unregister(const L& list, SequenceLoop<L, N>& loop);
  static void InsertingAfter(const L& list, const N* previous, N& node);
  static void InsertingBefore(const L& list, const N* next, N& node);
  static void Removing(const L& list, N& node);
};

class List {
public:
  List() = default;
  ~List();
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  void Add(ListNode& node, BeforeStart);
  void Add(ListNode& node, AfterEnd);
  void Add(ListNode& node, Before, const ListNode& reference);
  void Add(ListNode& node, After, const ListNode& reference);
  void Add(ListNode& node, Before, const ListLoop& loop);
  void Add(ListNode& node, After, const ListLoop& loop);
  void Remove(ListNode& node);
  void RemoveAll();

  uint32_t Count() const;
  bool IsEmpty() const { return first_ == nullptr; }
  ListNode* First() const { return first_; }
  ListNode* Last() const { return last_; }

private:
  friend struct Sequence<List, ListNode>;
  static void Detach(ListNode& node);
  void Link(ListNode& node, ListNode* previous, ListNode* next);

  mutable ListLoop* loops_ = nullptr;
  ListNode* first_ = nullptr;
  ListNode* last_ = nullptr;
};

template <class L, class N>
class SequenceLoop {
public:
  explicit SequenceLoop(const L& list)
      : current_(list.First()), gapNext_(nullptr), gapPrevious_(nullptr), list_(&list), nextLoop_(nullptr),
        atEnd_(current_ == nullptr) {
    Sequence<L, N>::Register(list, *this);
  }
  ~SequenceLoop() { Sequence<L, N>::Unregister(*list_, *this); }
  SequenceLoop(const SequenceLoop&) = delete;
  SequenceLoop& operator=(const SequenceLoop&) = delete;

  SequenceLoop& operator++() {
    if (current_ == nullptr) {
      current_ = gapNext_;
      gapNext_ = nullptr;
      gapPrevious_ = nullptr;
    } else {
      current_ = current_->NextNode();
    }
    atEnd_ = current_ == nullptr;
    return *this;
  }

  // Null while the loop stands in the gap its removed node left, or at the end.
  N* Current() const { return current_; }
  bool AtEnd() const { return atEnd_; }
  N* Next() const { return current_ != nullptr ? current_->NextNode() : gapNext_; }
  N* Previous() const { return current_ != nullptr ? current_->PreviousNode() : gapPrevious_; }

private:
  friend struct Sequence<L, N>;

  N* current_;
  N* gapNext_;
  N* gapPrevious_;
  const L* list_;
  SequenceLoop* nextLoop_;
  bool atEnd_;
};

template <class L, class N>
void Sequence<L, N>::Register(const L& list, SequenceLoop<L, N>& loop) {
  loop.nextLoop_ = list.loops_;
  list.loops_ = &loop;
}

template <class L, class N>
void Sequence<L, N>::Unregister(const L& list, SequenceLoop<L, N>& loop) {
  for (SequenceLoop<L, N>** link = &list.loops_; *link != nullptr; link = &(*link)->nextLoop_) {
    if (*link == &loop) {
      *link = loop.nextLoop_;
      return;
    }
  }
}

template <class L, class N>
void Sequence<L, N>::InsertingAfter(const L& list, const N* previous, N& node) {
  for (SequenceLoop<L, N>* loop = list.loops_; loop != nullptr; loop = loop->nextLoop_) {
    if (!loop->atEnd_ && loop->current_ == nullptr && loop->gapPrevious_ == previous)
      loop->gapPrevious_ = &node;
  }
}

template <class L, class N>
void Sequence<L, N>::InsertingBefore(const L& list, const N* next, N& node) {
  for (SequenceLoop<L, N>* loop = list.loops_; loop != nullptr; loop = loop->nextLoop_) {
    if (!loop->atEnd_ && loop->current_ == nullptr && loop->gapNext_ == next)
      loop->gapNext_ = &node;
  }
}

template <class L, class N>
void Sequence<L, N>::Removing(const L& list, N& node) {
  for (SequenceLoop<L, N>* loop = list.loops_; loop != nullptr; loop = loop->nextLoop_) {
    if (loop->current_ == &node) {
      loop->current_ = nullptr;
      loop->gapNext_ = node.NextNode();
      loop->gapPrevious_ = node.PreviousNode();
    } else if (loop->current_ == nullptr) {
      if (loop->gapNext_ == &node)
        loop->gapNext_ = node.NextNode();
      if (loop->gapPrevious_ == &node)
        loop->gapPrevious_ = node.PreviousNode();
    }
  }
}

// A list node that points at a T.
template <class T>
class ListLink : public ListNode {
public:
  explicit ListLink(T* object = nullptr) : object_(object) {}
  T* Object() const { return object_; }
  void SetObject(T* object) { object_ = object; }

private:
  T* object_;
};

// A list whose nodes are ListLink<T>s.
template <class T>
class ListOf : public List {
public:
  static ListLink<T>* DownCast(ListNode* node) { return static_cast<ListLink<T>*>(node); }
};
