#pragma once

// An allocator for objects that one thread makes and drops at a high rate (a server's per-request records):
// a freed block waits in a short list of the freeing thread's for the next allocation of its type, so the
// general heap, whose large blocks are slow to hand out, sees such objects rarely. A block freed on another
// thread joins that thread's list; each list gives its blocks back when its thread ends. Under
// AddressSanitizer nothing is kept, so that a use after free is still caught.

#include <cstddef>
#include <new>

template <class T, std::size_t Kept = 64>
class RecyclingAllocator {
public:
  using value_type = T;

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U, Kept>&) noexcept {} // NOLINT: rebinding converts implicitly

  template <class U>
  struct rebind {
    using other = RecyclingAllocator<U, Kept>;
  };

  T* allocate(std::size_t n) {
    if (n == 1) {
      if (Block* block = Take())
        return reinterpret_cast<T*>(block);
      return static_cast<T*>(::operator new(sizeof(Block)));
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && Keep(reinterpret_cast<Block*>(p)))
      return;
    ::operator delete(p);
  }

  friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator&) noexcept { return true; }

private:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from the plain operator new");

  union Block {
    Block* next;
    alignas(T) unsigned char bytes[sizeof(T)];
  };

  struct FreeList {
    Block* head = nullptr;
    std::size_t count = 0;
    ~FreeList() {
      while (head != nullptr) {
        Block* block = head;
        head = block->next;
        ::operator delete(block);
      }
      Gone() = true;
    }
  };

#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t kKept = 0;
#else
  static constexpr std::size_t kKept = Kept;
#endif

  // Trivially destructible, so still readable while the thread's other objects are destroyed after its list.
  static bool& Gone() noexcept {
    thread_local bool gone = false;
    return gone;
  }
  static FreeList& List() noexcept {
    thread_local FreeList list;
    return list;
  }

  static Block* Take() noexcept {
    if (kKept == 0 || Gone())
      return nullptr;
    FreeList& list = List();
    Block* block = list.head;
    if (block != nullptr) {
      list.head = block->next;
      --list.count;
    }
    return block;
  }

  static bool Keep(Block* block) noexcept {
    if (kKept == 0 || Gone())
      return false;
    FreeList& list = List();
    if (list.count >= kKept)
      return false;
    block->next = list.head;
    list.head = block;
    ++list.count;
    return true;
  }
};

// Class-specific allocation through RecyclingAllocator, for a class whose objects are made with new (held by
// unique_ptr) and dropped for every request. A derived class of another size takes the general heap unless
// it derives from its own RecycledAllocation.
template <class T, std::size_t Kept = 64>
class RecycledAllocation {
public:
  static void* operator new(std::size_t size) {
    if (size == sizeof(T))
      return RecyclingAllocator<T, Kept>().allocate(1);
    return ::operator new(size);
  }
  static void operator delete(void* p, std::size_t size) noexcept {
    if (size == sizeof(T))
      RecyclingAllocator<T, Kept>().deallocate(static_cast<T*>(p), 1);
    else
      ::operator delete(p);
  }
};
