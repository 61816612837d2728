#pragma once

// Owning holders: every resource has exactly one owner object that releases it.
// Holders that cannot copy what they own move it instead, both when assigned
// and when constructed from a non-const holder, leaving the source empty.

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/Mutex.h"

// ---------------------------------------------------------------------------
// NullOr<T>: an optional value kept as a heap copy.

template <class T>
class NullOr {
public:
  NullOr() noexcept = default;
  NullOr(const T& value) : value_(new T(value)) {}              // NOLINT: implicit by design
  NullOr(T&& value) : value_(new T(std::move(value))) {}        // NOLINT: implicit by design
  NullOr(const NullOr& other) : value_(other.value_ ? new T(*other.value_) : nullptr) {}
  NullOr(NullOr&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  template <class U>
  NullOr(const NullOr<U>& other) : value_(other.IsNull() ? nullptr : new T(other.Value())) {}
  ~NullOr() { delete value_; }

  NullOr& operator=(const NullOr& other) {
    if (&other != this) Replace(other.value_ ? new T(*other.value_) : nullptr);
    return *this;
  }
  NullOr& operator=(NullOr&& other) noexcept {
    if (&other != this) {
      delete value_;
      value_ = other.value_;
      other.value_ = nullptr;
    }
    return *this;
  }
  template <class U>
  NullOr& operator=(const NullOr<U>& other) {
    Replace(other.IsNull() ? nullptr : new T(other.Value()));
    return *this;
  }
  NullOr& operator=(const T& value) {
    Replace(new T(value));
    return *this;
  }

  bool IsNull() const noexcept { return value_ == nullptr; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  // Only when a value is present.
  const T& Value() const { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() const noexcept { return value_; } // null when empty

  void MakeNull() noexcept { Replace(nullptr); }

  // One shared empty holder, made on first use.
  static const NullOr& Null() {
    static const NullOr null;
    return null;
  }

private:
  // The copy is made before the old value goes, so a failing copy changes nothing.
  void Replace(T* copy) noexcept {
    T* old = value_;
    value_ = copy;
    delete old;
  }

  T* value_ = nullptr;
};

// ---------------------------------------------------------------------------
// Owned<T, Disposer>: single owner of a handle. Disposer::Dispose(handle)
// releases it and does nothing for the empty value T{}.

template <class T, class Disposer>
class Owned {
public:
  Owned() noexcept : handle_() {}
  explicit Owned(T handle) noexcept : handle_(handle) {}
  Owned(Owned& other) noexcept : handle_(other.Release()) {}
  Owned(Owned&& other) noexcept : handle_(other.Release()) {}
  ~Owned() {
    Disposer().Dispose(handle_);
    handle_ = T();
  }

  Owned& operator=(Owned& other) {
    if (&other != this) {
      T previous = handle_;
      handle_ = other.Release();
      Disposer().Dispose(previous);
    }
    return *this;
  }
  Owned& operator=(Owned&& other) { return *this = other; }

  // Disposes the handle held and keeps the new one.
  void Reset(T handle = T()) {
    T previous = handle_;
    handle_ = handle;
    if (previous != handle) Disposer().Dispose(previous);
  }
  // Gives the handle up without disposing it.
  T Release() noexcept {
    T handle = handle_;
    handle_ = T();
    return handle;
  }

  T Get() const noexcept { return handle_; }
  operator T() const noexcept { return handle_; } // NOLINT: implicit by design

private:
  T handle_;
};

struct DisposeByDeleting {
  template <class T>
  void Dispose(T* object) const {
    delete object;
  }
};

// File descriptors; 0 and -1 count as empty.
struct DisposeFDByClose {
  void Dispose(int fd) const {
    if (fd != 0 && fd != -1) ::close(fd);
  }
};

// ---------------------------------------------------------------------------
// AutoPtr<T>, AutoArray<T>: single owners of a heap object or array.

template <class T>
class AutoPtr {
public:
  explicit AutoPtr(T* object = nullptr) noexcept : object_(object) {}
  AutoPtr(AutoPtr& other) noexcept : object_(other.Release()) {}
  AutoPtr(AutoPtr&& other) noexcept : object_(other.Release()) {}
  template <class U>
  AutoPtr(AutoPtr<U>& other) noexcept : object_(other.Release()) {}
  template <class U>
  AutoPtr(AutoPtr<U>&& other) noexcept : object_(other.Release()) {}
  ~AutoPtr() { delete object_; }

  AutoPtr& operator=(AutoPtr& other) {
    Reset(other.Release());
    return *this;
  }
  AutoPtr& operator=(AutoPtr&& other) { return *this = other; }
  template <class U>
  AutoPtr& operator=(AutoPtr<U>& other) {
    Reset(other.Release());
    return *this;
  }

  void Reset(T* object = nullptr) {
    T* previous = object_;
    object_ = object;
    if (previous != object) delete previous;
  }
  T* Release() noexcept {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

  T* Get() const noexcept { return object_; }
  T& operator*() const { return *object_; }
  T* operator->() const noexcept { return object_; }
  bool IsNull() const noexcept { return object_ == nullptr; }

private:
  T* object_;
};

template <class T>
class AutoArray {
public:
  explicit AutoArray(T* array = nullptr) noexcept : array_(array) {}
  AutoArray(AutoArray& other) noexcept : array_(other.Release()) {}
  AutoArray(AutoArray&& other) noexcept : array_(other.Release()) {}
  ~AutoArray() { delete[] array_; }

  AutoArray& operator=(AutoArray& other) {
    Reset(other.Release());
    return *this;
  }
  AutoArray& operator=(AutoArray&& other) { return *this = other; }

  void Reset(T* array = nullptr) {
    T* previous = array_;
    array_ = array;
    if (previous != array) delete[] previous;
  }
  T* Release() noexcept {
    T* array = array_;
    array_ = nullptr;
    return array;
  }

  T* Get() const noexcept { return array_; }
  T& operator[](std::size_t i) const { return array_[i]; }

private:
  T* array_;
};

// ---------------------------------------------------------------------------
// MutexGuarded<T>: a value reached only while its own (recursive) mutex is held.

template <class T>
class ExclusivePointer {
public:
  ExclusivePointer(T* value, UnixPlatform::Mutex* acquired) noexcept : value_(value), hold_(acquired) {}
  ExclusivePointer(ExclusivePointer&& other) noexcept : value_(other.value_), hold_(other.hold_) {
    other.value_ = nullptr;
  }
  ExclusivePointer(const ExclusivePointer&) = delete;
  ExclusivePointer& operator=(const ExclusivePointer&) = delete;

  T& operator*() const { return *value_; }
  T* operator->() const noexcept { return value_; }

private:
  T* value_;
  AutoMutexAquisition hold_;
};

template <class T>
class MutexGuarded {
public:
  MutexGuarded() : value_() {}
  template <class... Args>
  explicit MutexGuarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  MutexGuarded(const MutexGuarded&) = delete;
  MutexGuarded& operator=(const MutexGuarded&) = delete;

  ExclusivePointer<T> Acquire() { return ExclusivePointer<T>(&value_, UnixPlatform::WaitForMutex(mutex_)); }
  ExclusivePointer<const T> Acquire() const {
    return ExclusivePointer<const T>(&value_, UnixPlatform::WaitForMutex(mutex_));
  }

private:
  T value_;
  mutable UnixPlatform::Mutex mutex_;
};

// ---------------------------------------------------------------------------
// SharingLink / SharingPtr<T>: one object shared by several holders, counted
// under the count block's mutex. Deciding "last holder" and lowering the count
// are one step, so of holders released at once on several threads exactly one
// deletes the object.

class SharingLink {
public:
  SharingLink();
  SharingLink(const SharingLink& other);
  ~SharingLink();
  SharingLink& operator=(const SharingLink& other);

  bool Alone() const;
  void swap(SharingLink& other) noexcept { std::swap(block_, other.block_); }

private:
  template <class T>
  friend class SharingPtr;
  // Decides "last holder" with Drop as the shared-string holders must.
  template <class E>
  friend class SharedUString;

  // Lowers the count; true for the holder that brought it to 0, which has
  // freed the block. The link holds no block afterwards.
  bool Drop() noexcept;

  MutexGuarded<uint32_t>* block_;
};

template <class T>
class SharingPtr {
public:
  SharingPtr() : object_(nullptr) {}
  explicit SharingPtr(T* object) try : object_(object) {
  } catch (...) {
    delete object; // the count block could not be made
  }
  SharingPtr(const SharingPtr& other) : object_(other.object_), link_(other.link_) {}
  template <class U>
  SharingPtr(const SharingPtr<U>& other) : object_(other.object_), link_(other.link_) {}
  ~SharingPtr() {
    if (link_.Drop()) delete object_;
  }

  SharingPtr& operator=(const SharingPtr& other) {
    SharingPtr copy(other);
    swap(copy);
    return *this;
  }
  void swap(SharingPtr& other) noexcept {
    std::swap(object_, other.object_);
    link_.swap(other.link_);
  }

  T* Get() const noexcept { return object_; }
  T& operator*() const { return *object_; }
  T* operator->() const noexcept { return object_; }
  bool IsNull() const noexcept { return object_ == nullptr; }
  bool Alone() const { return link_.Alone(); }

private:
  template <class U>
  friend class SharingPtr;

  T* object_;
  SharingLink link_;
};
