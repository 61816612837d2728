#pragma once

// Owning holders: every resource has exactly one owner object that releases it.
// Holders that cannot copy what they own move it instead, both when assigned
// and when constructed from a non-const holder, leaving the source empty.

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

// ---------------------------------------------------------------------------
// NullOr<T>: an optional value kept as a heap copy in a std::unique_ptr. Not a
// std::optional: a holder moved from is empty, the arrow of a const holder
// reaches a modifiable value, and T may be incomplete where the holder is
// declared. Numbers, enumerations and the identities are kept inside the holder
// instead (records hold many of them, and a heap block each made every copy of a
// record cost an allocation per field); the rules above hold for them alike.

class ActionID;
class ComputerID;

namespace NullOrDetail {

// Decided here for every translation unit alike: the traits below need no complete T.
template <class T>
struct KeptInline : std::bool_constant<std::is_arithmetic_v<T> || std::is_enum_v<T>> {};
template <>
struct KeptInline<ActionID> : std::true_type {};
template <>
struct KeptInline<ComputerID> : std::true_type {};

template <class T, bool Inline = KeptInline<T>::value>
class Storage {
public:
  Storage() noexcept = default;
  Storage(const Storage& other) : value_(Copy(other.value_.get())) {}
  Storage(Storage&& other) noexcept = default;
  // The copy is made before the old value goes, so a failing copy changes nothing.
  Storage& operator=(const Storage& other) {
    if (&other != this)
      value_ = Copy(other.value_.get());
    return *this;
  }
  Storage& operator=(Storage&& other) noexcept = default;
  ~Storage() = default;

  T* Get() const noexcept { return value_.get(); }
  template <class... Arguments>
  void Emplace(Arguments&&... arguments) {
    value_ = std::make_unique<T>(std::forward<Arguments>(arguments)...);
  }
  void Reset() noexcept { value_.reset(); }

private:
  static std::unique_ptr<T> Copy(const T* value) { return value ? std::make_unique<T>(*value) : nullptr; }

  std::unique_ptr<T> value_;
};

template <class T>
class Storage<T, true> {
  static_assert(std::is_trivially_copyable_v<T>, "only plain values are kept inside the holder");

public:
  Storage() noexcept = default;
  Storage(const Storage& other) noexcept = default;
  Storage(Storage&& other) noexcept : value_(other.value_), present_(other.present_) {
    other.present_ = false;
  }
  Storage& operator=(const Storage& other) noexcept = default;
  Storage& operator=(Storage&& other) noexcept {
    if (&other != this) {
      value_ = other.value_;
      present_ = other.present_;
      other.present_ = false;
    }
    return *this;
  }
  ~Storage() = default;

  T* Get() const noexcept { return present_ ? &value_ : nullptr; }
  template <class... Arguments>
  void Emplace(Arguments&&... arguments) {
    value_ = T(std::forward<Arguments>(arguments)...);
    present_ = true;
  }
  void Reset() noexcept { present_ = false; }

private:
  mutable T value_{};
  bool present_ = false;
};

} // namespace NullOrDetail

template <class T>
class NullOr {
public:
  NullOr() noexcept = default;
  NullOr(const T& value) { storage_.Emplace(value); }       // NOLINT: implicit by design
  NullOr(T&& value) { storage_.Emplace(std::move(value)); } // NOLINT: implicit by design
  NullOr(const NullOr& other) = default;
  NullOr(NullOr&& other) noexcept = default;
  template <class U>
  NullOr(const NullOr<U>& other) { // NOLINT: implicit by design
    if (!other.IsNull())
      storage_.Emplace(other.Value());
  }
  ~NullOr() = default;

  NullOr& operator=(const NullOr& other) = default;
  NullOr& operator=(NullOr&& other) noexcept = default;
  template <class U>
  NullOr& operator=(const NullOr<U>& other) {
    if (other.IsNull())
      storage_.Reset();
    else
      storage_.Emplace(other.Value());
    return *this;
  }
  NullOr& operator=(const T& value) {
    storage_.Emplace(value);
    return *this;
  }

  bool IsNull() const noexcept { return storage_.Get() == nullptr; }
  explicit operator bool() const noexcept { return storage_.Get() != nullptr; }

  // Only when a value is present.
  const T& Value() const { return *storage_.Get(); }
  const T& operator*() const { return *storage_.Get(); }
  T* operator->() const noexcept { return storage_.Get(); } // null when empty

  void MakeNull() noexcept { storage_.Reset(); }

  // One shared empty holder, made on first use.
  static const NullOr& Null() {
    static const NullOr null;
    return null;
  }

private:
  NullOrDetail::Storage<T> storage_;
};

// ---------------------------------------------------------------------------
// NullOrConstRef<T>: an optional view of a T owned elsewhere; it must not
// outlive what it refers to, so binding a temporary does not compile.

template <class T>
class NullOrConstRef {
public:
  NullOrConstRef() noexcept = default;
  NullOrConstRef(const T& value) noexcept : value_(&value) {} // NOLINT: implicit by design
  NullOrConstRef(const T&&) = delete;
  NullOrConstRef(const NullOr<T>& holder) noexcept // NOLINT: implicit by design
      : value_(holder.IsNull() ? nullptr : &holder.Value()) {}

  bool IsNull() const noexcept { return value_ == nullptr; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  // Only when a value is referred to.
  const T& Value() const noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; } // null when empty

private:
  const T* value_ = nullptr;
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
    if (previous != handle)
      Disposer().Dispose(previous);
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
    if (fd != 0 && fd != -1)
      ::close(fd);
  }
};

// ---------------------------------------------------------------------------
// DuplicatingPtr<T>: owns one heap object and copies it when the holder is
// copied, so a structure that keeps a part out of line (a subtree, say) still
// behaves as a plain value.

template <class T>
class DuplicatingPtr {
public:
  DuplicatingPtr() noexcept = default;
  explicit DuplicatingPtr(T* object) noexcept : object_(object) {}
  DuplicatingPtr(const DuplicatingPtr& other) : object_(other.object_ ? new T(*other.object_) : nullptr) {}
  DuplicatingPtr(DuplicatingPtr&& other) noexcept : object_(other.Release()) {}
  ~DuplicatingPtr() { delete object_; }

  // The copy is made before the old object goes, so a failing copy changes nothing.
  DuplicatingPtr& operator=(const DuplicatingPtr& other) {
    if (&other != this)
      Reset(other.object_ ? new T(*other.object_) : nullptr);
    return *this;
  }
  DuplicatingPtr& operator=(DuplicatingPtr&& other) noexcept {
    if (&other != this)
      Reset(other.Release());
    return *this;
  }

  void Reset(T* object = nullptr) noexcept {
    T* previous = object_;
    object_ = object;
    if (previous != object)
      delete previous;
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
  T* object_ = nullptr;
};

// ---------------------------------------------------------------------------
// OwnedFunctionInvocation<D>: owns one pending call of D (a library's
// shut-down, say) and makes it exactly once, when the owner is destroyed.
// Moving hands the call on; the moved-from owner calls nothing. Made by
// SeizeFunctionInvocation.

template <class D>
class OwnedFunctionInvocation {
public:
  OwnedFunctionInvocation() noexcept = default;
  explicit OwnedFunctionInvocation(D disposer) : disposer_(std::move(disposer)), armed_(true) {}
  OwnedFunctionInvocation(OwnedFunctionInvocation&& other) noexcept
      : disposer_(std::move(other.disposer_)), armed_(other.armed_) {
    other.armed_ = false;
  }
  OwnedFunctionInvocation(const OwnedFunctionInvocation&) = delete;
  OwnedFunctionInvocation& operator=(const OwnedFunctionInvocation&) = delete;
  OwnedFunctionInvocation& operator=(OwnedFunctionInvocation&& other) noexcept {
    if (&other != this) {
      Invoke();
      disposer_ = std::move(other.disposer_);
      armed_ = other.armed_;
      other.armed_ = false;
    }
    return *this;
  }
  ~OwnedFunctionInvocation() { Invoke(); }

  bool IsArmed() const noexcept { return armed_; }
  // Gives the call up without making it.
  void Release() noexcept { armed_ = false; }

private:
  void Invoke() noexcept {
    if (armed_) {
      armed_ = false;
      disposer_();
    }
  }

  D disposer_{};
  bool armed_ = false;
};

template <class D>
OwnedFunctionInvocation<D> SeizeFunctionInvocation(D disposer) {
  return OwnedFunctionInvocation<D>(std::move(disposer));
}

// ---------------------------------------------------------------------------
// AutoPtr<T>, AutoArray<T>: single owners of a heap object or array, thin
// wrappers of std::unique_ptr that also take over from a non-const holder.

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

  // Holding the same object again keeps it.
  void Reset(T* object = nullptr) {
    if (object != object_.get())
      object_.reset(object);
  }
  T* Release() noexcept { return object_.release(); }

  T* Get() const noexcept { return object_.get(); }
  T& operator*() const { return *object_; }
  T* operator->() const noexcept { return object_.get(); }
  bool IsNull() const noexcept { return object_ == nullptr; }

private:
  std::unique_ptr<T> object_;
};

template <class T>
class AutoArray {
public:
  explicit AutoArray(T* array = nullptr) noexcept : array_(array) {}
  AutoArray(AutoArray& other) noexcept : array_(other.Release()) {}
  AutoArray(AutoArray&& other) noexcept : array_(other.Release()) {}

  AutoArray& operator=(AutoArray& other) {
    Reset(other.Release());
    return *this;
  }
  AutoArray& operator=(AutoArray&& other) { return *this = other; }

  void Reset(T* array = nullptr) {
    if (array != array_.get())
      array_.reset(array);
  }
  T* Release() noexcept { return array_.release(); }

  T* Get() const noexcept { return array_.get(); }
  T& operator[](std::size_t i) const { return array_[i]; }

private:
  std::unique_ptr<T[]> array_;
};

// ---------------------------------------------------------------------------
// SharingLink / SharingPtr<T>: one object shared by several holders, counted
// in an atomic count block. Deciding "last holder" and lowering the count are
// one atomic step, so of holders released at once on several threads exactly
// one deletes the object.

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

  std::atomic<uint32_t>* block_;
};

// A thin wrapper of std::shared_ptr, whose count is atomic. As with the link,
// even an empty holder has a count its copies share, and moving copies.
template <class T>
class SharingPtr {
public:
  SharingPtr() : object_(static_cast<T*>(nullptr)) {}
  // The object is deleted when no count can be made for it.
  explicit SharingPtr(T* object) : object_(object) {}
  SharingPtr(const SharingPtr& other) : object_(other.object_) {}
  // Takes over the standard holder's share (a null one holds nothing and has no count).
  explicit SharingPtr(std::shared_ptr<T> object) noexcept : object_(std::move(object)) {}
  template <class U>
  SharingPtr(const SharingPtr<U>& other) : object_(other.object_) {}

  SharingPtr& operator=(const SharingPtr& other) {
    object_ = other.object_;
    return *this;
  }
  void swap(SharingPtr& other) noexcept { object_.swap(other.object_); }

  T* Get() const noexcept { return object_.get(); }
  T& operator*() const { return *object_; }
  T* operator->() const noexcept { return object_.get(); }
  bool IsNull() const noexcept { return object_ == nullptr; }
  bool Alone() const { return object_.use_count() == 1; }

private:
  template <class U>
  friend class SharingPtr;
  std::shared_ptr<T> object_;
};

// The object and its count in one allocation.
template <class T, class... Args>
SharingPtr<T> MakeSharing(Args&&... args) {
  return SharingPtr<T>(std::make_shared<T>(std::forward<Args>(args)...));
}
