#pragma once

// ListPL<T>: the ordered list in which callers hand an element's attributes to XMLWriterPL. It keeps one
// enumeration cursor inside the list (ResetEnum, IsNext, GetNext), so a list is walked by one walker at a
// time; the writer resets it before each pass.

#include <cstdint>
#include <utility>

#include "text/Exceptions.h"

class NoMoreItemsException : public ExceptionPL {
public:
  NoMoreItemsException();
};

template <class T>
class ListPL {
public:
  ListPL() = default;
  ListPL(const ListPL& other) {
    for (const Node* n = other.first_; n != nullptr; n = n->next)
      Append(n->item);
  }
  ListPL& operator=(const ListPL& other) {
    if (&other != this) {
      ListPL copy(other);
      Swap(copy);
    }
    return *this;
  }
  virtual ~ListPL() { MakeEmpty(); }

  // A copy at the end; the cursor stays where it is.
  virtual T& Append(const T& item) {
    Node* node = new Node{nullptr, item};
    if (last_ != nullptr)
      last_->next = node;
    else
      first_ = node;
    last_ = node;
    ++count_;
    return node->item;
  }
  T& AppendNonLValue(const T item) { return Append(item); }

  void MakeEmpty() noexcept {
    while (first_ != nullptr) {
      Node* next = first_->next;
      delete first_;
      first_ = next;
    }
    last_ = nullptr;
    cursor_ = nullptr;
    count_ = 0;
  }

  // Puts the cursor on the first item. An empty list is only read, so a shared empty list may be walked from
  // several threads.
  virtual void ResetEnum() const {
    if (cursor_ != first_)
      cursor_ = first_;
  }
  bool IsNext() const noexcept { return cursor_ != nullptr; }
  // The item under the cursor, then the cursor moves on; NoMoreItemsException past the end.
  const T& GetNext() const {
    if (cursor_ == nullptr)
      throw NoMoreItemsException();
    const Node* node = cursor_;
    cursor_ = node->next;
    return node->item;
  }

  uint32_t Count() const noexcept { return count_; }

private:
  struct Node {
    Node* next;
    T item;
  };

  void Swap(ListPL& other) noexcept {
    std::swap(count_, other.count_);
    std::swap(first_, other.first_);
    std::swap(last_, other.last_);
    std::swap(cursor_, other.cursor_);
  }

  uint32_t count_ = 0;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  mutable const Node* cursor_ = nullptr;
};
