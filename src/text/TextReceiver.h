#pragma once

// Push streams of text in one encoding: the receiver interface, builders that
// collect a stream into a string, the labeller that declares bytes to be text
// and the concatenator that joins several text streams into one.

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/NamedEncoding.h"

// A non-owning read-only run of T. Empty when end is not above begin.
template <class T>
class ConstArrayOf {
public:
  constexpr ConstArrayOf() = default;
  constexpr ConstArrayOf(const T* begin, const T* end) : begin_(begin), end_(end) {}

  // Text views convert to runs of their code units.
  template <class Encoding>
  requires std::is_same_v<UnitOf<Encoding>, T> ConstArrayOf(const UStringRef<Encoding>& text)
      : begin_(text.begin()), end_(text.end()) {}

  // Bytes convert to runs of 8-bit units.
  ConstArrayOf(ConstData bytes) requires std::is_same_v<T, unsigned char> : begin_(bytes.Start()),
                                                                            end_(bytes.End()) {}

  constexpr const T* begin() const { return begin_; }
  constexpr const T* end() const { return end_; }
  constexpr std::uint32_t Size() const {
    return end_ > begin_ ? static_cast<std::uint32_t>(end_ - begin_) : 0u;
  }
  constexpr bool Empty() const { return !(end_ > begin_); }

private:
  const T* begin_ = nullptr;
  const T* end_ = nullptr;
};

// A non-owning writable run of T.
template <class T>
class ArrayOf {
public:
  constexpr ArrayOf() = default;
  constexpr ArrayOf(T* begin, T* end) : begin_(begin), end_(end) {}

  constexpr T* begin() const { return begin_; }
  constexpr T* end() const { return end_; }
  constexpr std::uint32_t Size() const {
    return end_ > begin_ ? static_cast<std::uint32_t>(end_ - begin_) : 0u;
  }
  constexpr bool Empty() const { return !(end_ > begin_); }
  constexpr operator ConstArrayOf<T>() const { return ConstArrayOf<T>(begin_, end_); }

private:
  T* begin_ = nullptr;
  T* end_ = nullptr;
};

// Push interface of text in Encoding: Start once, Receive any number of times
// (an empty run is allowed), ReceiveEnd once; each Start begins afresh. The
// base does nothing and holds nothing.
template <class Encoding>
class UTextReceiver {
public:
  using Unit = UnitOf<Encoding>;

  virtual ~UTextReceiver() = default;
  virtual void Start(const Encoding&) {}
  virtual void Receive(ConstArrayOf<Unit>) {}
  virtual void ReceiveEnd() {}
  // How many bytes of text the receiver would hold after receiving the run
  // now; 0 for a receiver that does not collect.
  virtual std::uint32_t SizeOfReceivedBytes(ConstArrayOf<Unit>) { return 0; }

protected:
  UTextReceiver() = default;
  UTextReceiver(const UTextReceiver&) = default;
  UTextReceiver& operator=(const UTextReceiver&) = default;
};

// Start with the encoding, Receive of the text's units, ReceiveEnd.
template <class Encoding>
void StartReceiveAndEnd(UTextReceiver<Encoding>& receiver, const UStringRef<Encoding>& text,
                        const Encoding& encoding) {
  receiver.Start(encoding);
  receiver.Receive(ConstArrayOf<UnitOf<Encoding>>(text.begin(), text.end()));
  receiver.ReceiveEnd();
}

// Collects a stream into an AutoUString. The text stays in the builder after
// ReceiveEnd until the owner moves it out.
template <class Encoding>
class UStringBuilder : public UTextReceiver<Encoding> {
public:
  using Unit = UnitOf<Encoding>;
  static constexpr std::uint32_t kDefaultCapacityHint = 256;

  UStringBuilder() = default;
  explicit UStringBuilder(std::uint32_t capacityHint) : capacityHint_(capacityHint) {}
  UStringBuilder(const UStringBuilder&) = delete;
  UStringBuilder& operator=(const UStringBuilder&) = delete;
  ~UStringBuilder() override = default;

  // In code units; takes effect at the next Start.
  void SetCapacityHint(std::uint32_t units) { capacityHint_ = units; }
  std::uint32_t CapacityHint() const { return capacityHint_; }

  // Discards the text held; the new empty text has room for the larger of 64
  // units and the hint.
  void Start(const Encoding& encoding) override {
    encoding_ = encoding;
    text_.Reset(encoding, 0, capacityHint_ > 64u ? capacityHint_ : 64u);
  }

  void Receive(ConstArrayOf<Unit> units) override {
    if (units.Empty())
      return;
    text_ += UStringRef<Encoding>(units.begin(), units.end(), encoding_);
  }

  std::uint32_t SizeOfReceivedBytes(ConstArrayOf<Unit> units) override {
    // Saturates: a limit check must never see a wrapped, small answer.
    const std::uint64_t bytes =
        (static_cast<std::uint64_t>(text_.SizeInUnits()) + units.Size()) * sizeof(Unit);
    return bytes > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(bytes);
  }

  // What was received since the last Start.
  const AutoUString<Encoding>& Text() const { return text_; }
  AutoUString<Encoding>& Text() { return text_; }

  // Moves the text out; the builder is left empty.
  AutoUString<Encoding> Finish() { return AutoUString<Encoding>(text_); }

private:
  std::uint32_t capacityHint_ = kDefaultCapacityHint;
  [[no_unique_address]] Encoding encoding_{};
  AutoUString<Encoding> text_;
};

// Delivers a whole stream into an owner's string: the stream goes to the inner
// receiver (by default the receiver's own builder) and, at ReceiveEnd, the
// builder's text becomes the target's value.
template <class S>
struct UStringReceiverEncoding;
template <>
struct UStringReceiverEncoding<CopiedUString<UTF8>> {
  using type = UTF8;
};
template <>
struct UStringReceiverEncoding<AutoUString<UTF8>> {
  using type = UTF8;
};
template <>
struct UStringReceiverEncoding<AutoUString<IANANamedTextEncoding>> {
  using type = IANANamedTextEncoding;
};

template <class S>
class UStringReceiver : public UTextReceiver<typename UStringReceiverEncoding<S>::type> {
public:
  using Encoding = typename UStringReceiverEncoding<S>::type;
  using Unit = UnitOf<Encoding>;

  UStringReceiver() : inner_(&builder_) {}
  explicit UStringReceiver(S& target) : inner_(&builder_), target_(&target) {}
  UStringReceiver(const UStringReceiver&) = delete;
  UStringReceiver& operator=(const UStringReceiver&) = delete;

  UTextReceiver<Encoding>& operator()(S& target) {
    target_ = &target;
    return *this;
  }
  void SetTarget(S& target) { target_ = &target; }
  // The receiver the stream passes through on its way to the builder (for
  // example a transcoder that feeds Builder()).
  void SetInner(UTextReceiver<Encoding>& inner) { inner_ = &inner; }
  UStringBuilder<Encoding>& Builder() { return builder_; }

  void Start(const Encoding& encoding) override { inner_->Start(encoding); }
  void Receive(ConstArrayOf<Unit> units) override { inner_->Receive(units); }
  void ReceiveEnd() override {
    inner_->ReceiveEnd();
    AutoUString<Encoding> text = builder_.Finish();
    if (target_ != nullptr)
      *target_ = text;
  }

private:
  UTextReceiver<Encoding>* inner_;
  S* target_ = nullptr;
  UStringBuilder<Encoding> builder_;
};

// Declares a byte stream to be text in Encoding, without copying or checking.
template <class Encoding>
class TextEncodingDataLabeller : public DataReceiver {
public:
  using Unit = UnitOf<Encoding>;
  static_assert(sizeof(Unit) == 1, "bytes are labelled as 8-bit text only");

  TextEncodingDataLabeller() = default;
  explicit TextEncodingDataLabeller(UTextReceiver<Encoding>& target) : target_(&target) {}
  TextEncodingDataLabeller(const Encoding& encoding, UTextReceiver<Encoding>& target)
      : encoding_(encoding), target_(&target) {}

  DataReceiver& operator()(UTextReceiver<Encoding>& target) {
    target_ = &target;
    return *this;
  }
  DataReceiver& operator()(const Encoding& encoding, UTextReceiver<Encoding>& target) {
    encoding_ = encoding;
    target_ = &target;
    return *this;
  }

  void Start() override { target_->Start(encoding_); }
  void Receive(ConstData bytes) override {
    target_->Receive(ConstArrayOf<Unit>(reinterpret_cast<const Unit*>(bytes.Start()),
                                        reinterpret_cast<const Unit*>(bytes.Start()) + bytes.Length()));
  }
  void ReceiveEnd() override { target_->ReceiveEnd(); }
  using DataReceiver::Receive;

private:
  [[no_unique_address]] Encoding encoding_{};
  UTextReceiver<Encoding>* target_ = nullptr;
};

// Joins complete text streams into one: only the units are passed on, so the
// owner starts and ends the final receiver itself, once.
template <class Encoding>
class UTextConcatenator : public UTextReceiver<Encoding> {
public:
  using Unit = UnitOf<Encoding>;

  UTextConcatenator() = default;
  explicit UTextConcatenator(UTextReceiver<Encoding>& target) : target_(&target) {}

  UTextReceiver<Encoding>& operator()(UTextReceiver<Encoding>& target) {
    target_ = &target;
    return *this;
  }
  // No stream is passed through any more.
  void Unbind() { target_ = nullptr; }

  void Start(const Encoding&) override {}
  void Receive(ConstArrayOf<Unit> units) override {
    if (target_ != nullptr)
      target_->Receive(units);
  }

private:
  UTextReceiver<Encoding>* target_ = nullptr;
};
