#pragma once

// SharedUString<E>: the string of the family whose copies share one heap block. Names and values of XML and
// JSON documents are copied around in containers many times and rarely changed, so a copy costs a counter
// step and a change first gives the changed holder storage of its own (copy-on-write). A text of up to 64
// units lives inline and is simply copied. Holders of one block may be copied and released on different
// threads; changing one holder needs exclusive access to that holder.

#include <cstdint>

#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"

template <class E>
class SharedUString {
public:
  using Unit = UnitOf<E>;
  using EncodingType = E;

  SharedUString() noexcept = default;
  SharedUString(const SharedUString& other) { Link(other); }
  // Takes the text into storage of this holder's own; the given string is left empty.
  SharedUString(AutoUString<E> text) noexcept { body_.Seize(text.Body()); } // NOLINT: implicit by design
  ~SharedUString() {
    if (link_.Alone() || link_.Drop())
      Free();
    else
      UStringBody<E>::Defaults(body_);
  }

  SharedUString& operator=(const SharedUString& other) {
    if (&other != this)
      Link(other);
    return *this;
  }
  SharedUString& operator=(AutoUString<E> text) {
    Release();
    body_.Seize(text.Body());
    return *this;
  }

  // A private copy of the view (capacity max(64, size)).
  void RefToBody(const UStringRef<E>& text) {
    const std::size_t n = text.SizeInUnits();
    if (n > 0xFFFFFFFFu)
      UStringDetail::ThrowAppendTooLong();
    UStringBody<E> fresh(text.Encoding(), static_cast<uint32_t>(n), UStringBody<E>::InlineUnits);
    UStringBody<E>::CopyUnits(fresh.begin(), text.begin(), n);
    Release();
    body_.Seize(fresh);
  }
  // As RefToBody, except that a holder alone with its text and with room for the view writes it in place,
  // allocating nothing: for holders refilled many times, such as a parser's attribute values.
  void Assign(const UStringRef<E>& text) {
    const std::size_t n = text.SizeInUnits();
    if (n <= body_.CapacityInUnits() && text.Encoding() == body_.Encoding() && link_.Alone()) {
      // Alone: no other holder reads the block, whatever its shared mark says.
      Unit* const start = body_.begin();
      UStringBody<E>::CopyUnits(start, text.begin(), n);
      body_.SetEnd(start + n);
      return;
    }
    RefToBody(text);
  }
  // Private storage for size units (contents unspecified).
  void Reset(const E& encoding, uint32_t size, uint32_t capacity) {
    Release();
    body_.Reset(encoding, size, capacity);
  }
  // Builds a new private body (capacity max(64, new size, 2 x old size)); never writes into a shared block.
  SharedUString& operator+=(const UStringRef<E>& text) {
    const std::size_t add = text.SizeInUnits();
    if (add == 0)
      return *this;
    const uint32_t old = body_.SizeInUnits();
    if (add > 0xFFFFFFFFu - old)
      UStringDetail::ThrowAppendTooLong();
    const uint32_t size = old + static_cast<uint32_t>(add);
    const uint64_t doubled = 2 * static_cast<uint64_t>(old);
    const uint32_t capacity =
        doubled > size ? (doubled > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(doubled)) : size;
    UStringBody<E> fresh(body_.Encoding(), size, capacity);
    UStringBody<E>::CopyUnits(fresh.begin(), body_.begin(), old);
    UStringBody<E>::CopyUnits(fresh.begin() + old, text.begin(), add);
    Release();
    body_.Seize(fresh);
    return *this;
  }

  UStringRef<E> Ref() const { return body_.Ref(); }
  operator UStringRef<E>() const { return body_.Ref(); } // NOLINT: implicit by design
  const Unit* begin() const noexcept { return body_.begin(); }
  const Unit* end() const noexcept { return body_.end(); }
  uint32_t SizeInUnits() const noexcept { return body_.SizeInUnits(); }
  bool IsEmpty() const noexcept { return body_.SizeInUnits() == 0; }
  const E& Encoding() const noexcept { return body_.Encoding(); }

private:
  // Leaves the current text: the group's last holder frees a heap block, any other forgets it. Deciding
  // "last" and leaving are one atomic step (SharingLink::Drop), so holders released at once
  // on several threads free the block exactly once. A holder alone in its group stays alone (joining it means
  // reading this holder, which no one may do while it changes); any other joins a fresh group of its own.
  void Release() {
    if (link_.Alone()) {
      Free();
      return;
    }
    SharingLink fresh; // made first: when it cannot be made, nothing has changed
    if (link_.Drop())
      Free();
    else
      UStringBody<E>::Defaults(body_);
    link_.swap(fresh);
  }

  void Free() noexcept {
    body_.SetShared(false);
    body_.Dispose();
  }

  void Link(const SharedUString& other) {
    SharingLink joined(other.link_);
    Release();
    body_.ShareFrom(other.body_);
    link_.swap(joined);
  }

  UStringBody<E> body_;
  SharingLink link_;
};

template <class E>
AutoUString<E> MakeUString(const SharedUString<E>& text) {
  return MakeUString<E>(text.Ref());
}
template <class E>
inline bool operator<(const SharedUString<E>& a, const SharedUString<E>& b) noexcept {
  return a.Ref() < b.Ref();
}
template <class E>
inline bool operator==(const SharedUString<E>& a, const SharedUString<E>& b) noexcept {
  return a.Ref() == b.Ref();
}
template <class E>
inline bool EqualIgnoringCase(const SharedUString<E>& a, const UStringRef<E>& b) noexcept {
  return EqualIgnoringCase<E>(a.Ref(), b);
}
