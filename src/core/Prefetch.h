#pragma once

// Walks over many small heap records (a map's nodes, one per computer or connection) lose most of their
// time to cache misses when other work, such as the kernel's send path, has pushed the records out between
// two steps. These hints start the loads of records a walk reaches a few steps later. A hint reads nothing
// and never faults, so a record that changes or goes away meanwhile costs nothing but the wasted load.

#include <cstddef>
#include <cstdint>

constexpr std::size_t kCacheLineBytes = 64;

// Every cache line of the bytes.
inline void PrefetchBytes(const void* at, std::size_t size) noexcept {
  const auto first = reinterpret_cast<std::uintptr_t>(at) & ~(kCacheLineBytes - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(at) + size;
  for (std::uintptr_t line = first; line < end; line += kCacheLineBytes)
    __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// The bytes and the `before` bytes in front of them (a block's header kept by its allocator).
inline void PrefetchBytesBefore(const void* at, std::size_t before, std::size_t size) noexcept {
  PrefetchBytes(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(at) - before), before + size);
}

template <typename T>
inline void PrefetchObject(const T* object) noexcept {
  if (object != nullptr)
    PrefetchBytes(object, sizeof(T));
}

// An entry of a node-based container (std::map, std::set, std::list) with the node's links, which the
// standard library keeps just before the entry: walking on from the entry reads them.
template <typename Entry>
inline void PrefetchNodeEntry(const Entry* entry) noexcept {
  if (entry != nullptr)
    PrefetchBytesBefore(entry, 4 * sizeof(void*), sizeof(Entry));
}

// For the map's entry after the one at `at`, which a walk reaches by reading these nodes: the right child, or
// the parent when there is none. Reads only the node at `at`, which the caller has loaded. It needs the
// standard library's own node layout, so with another library it does nothing.
template <typename Iterator>
inline void PrefetchSuccessorLinks(const Iterator& at) noexcept {
#if defined(__GLIBCXX__)
  const auto* node = at._M_node;
  PrefetchBytes(node->_M_right != nullptr ? node->_M_right : node->_M_parent, kCacheLineBytes);
#else
  (void)at;
#endif
}
