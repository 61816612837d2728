#pragma once

// Header fields of every HTTP message, request or response: names compared without regard to ASCII case,
// several values per name in arrival order, and a process-wide bound on the memory one collection may hold
// so that a peer cannot make us keep arbitrarily large heads. Beside it, small splitters of message heads.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "net/HTTPStatus.h"

class CaseInsensitiveString {
public:
  CaseInsensitiveString() = default;
  CaseInsensitiveString(const UStringRef<UTF8>& text) : text_(text) {} // NOLINT: implicit by design

  UStringRef<UTF8> Get() const { return text_.Ref(); }
  const CopiedUString<UTF8>& Text() const noexcept { return text_; }
  bool operator<(const CaseInsensitiveString& other) const {
    return CompareIgnoreCase<UTF8>(Get(), other.Get()) < 0;
  }

private:
  CopiedUString<UTF8> text_;
};

// Orders names as CaseInsensitiveString does, and looks them up by view so that a look-up copies nothing.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(const CaseInsensitiveString& a, const CaseInsensitiveString& b) const {
    return CompareIgnoreCase<UTF8>(a.Get(), b.Get()) < 0;
  }
  bool operator()(const CaseInsensitiveString& a, const UStringRef<UTF8>& b) const {
    return CompareIgnoreCase<UTF8>(a.Get(), b) < 0;
  }
  bool operator()(const UStringRef<UTF8>& a, const CaseInsensitiveString& b) const {
    return CompareIgnoreCase<UTF8>(a, b.Get()) < 0;
  }
};

class HTTPHeaders {
  using Map = std::map<CaseInsensitiveString, std::vector<CaseInsensitiveString>, CaseInsensitiveLess>;

public:
  // Walks the fields as (name, value) pairs: names in case-insensitive order, values in insertion order.
  class const_iterator {
  public:
    const_iterator() = default;
    UStringRef<UTF8> Name() const { return entry_->first.Get(); }
    UStringRef<UTF8> Value() const { return entry_->second[index_].Get(); }
    std::vector<CaseInsensitiveString> Values() const { return entry_->second; }
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const {
      return entry_ == other.entry_ && index_ == other.index_;
    }

  private:
    friend class HTTPHeaders;
    const_iterator(const Map* map, Map::const_iterator entry);
    void SkipEmpty();

    const Map* map_ = nullptr;
    Map::const_iterator entry_;
    std::size_t index_ = 0;
  };

  HTTPHeaders() = default;
  // Header lines ("name: value", folded lines joined) up to the first empty line; names arrive lower-cased.
  explicit HTTPHeaders(const UStringRef<UTF8>& text);
  HTTPHeaders(const HTTPHeaders& other);
  HTTPHeaders& operator=(const HTTPHeaders& other);
  HTTPHeaders(HTTPHeaders&&) noexcept = default;
  HTTPHeaders& operator=(HTTPHeaders&&) noexcept = default;

  // Checks the size limit for the pair first; over it, ExceptionPL and nothing is added.
  HTTPHeaders& Add(ConstData name, ConstData value);
  HTTPHeaders& Add(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value);
  HTTPHeaders& Add(const UStringRef<UTF8>& name, const std::vector<CopiedUString<UTF8>>& values);
  // Each name of other replaces the whole value list of that name here.
  HTTPHeaders& OverrideWith(const HTTPHeaders& other);

  const_iterator begin() const { return const_iterator(&map_, map_.begin()); }
  const_iterator end() const { return const_iterator(&map_, map_.end()); }
  const_iterator find(const UStringRef<UTF8>& name) const;
  UStringRef<UTF8> ValueOrEmpty(const UStringRef<UTF8>& name) const;
  bool Contains(const UStringRef<UTF8>& name) const { return !(find(name) == end()); }
  // Whether some name begins with prefix, ASCII case ignored; an empty prefix matches any field.
  bool ContainsNameStartingWith(const UStringRef<UTF8>& prefix) const;
  bool IsEmpty() const noexcept { return map_.empty(); }

  void CheckHeadersSizeLimit(const ConstData& name, const ConstData& value) const;
  static void CheckHeadersSizeLimit(const std::string& line);
  // Bytes charged to this collection: never below what it holds.
  std::size_t EstimatedSize() const noexcept { return total_; }

  // Set once at start-up, before any server or client thread runs.
  static uint32_t m_headersTotalSizeLimit;

private:
  static std::size_t EntryCost(const Map::value_type& entry) noexcept;
  void Recount() noexcept;

  Map map_;
  // Running sum of EntryCost over the map, kept so that Add stays constant-time.
  std::size_t total_ = 0;
};

// Fills a collection it does not own from header parse events; body lines are dropped.
class HTTPHeadersParser : public MessageReceiver {
public:
  explicit HTTPHeadersParser(HTTPHeaders& target) : target_(&target) {}

  void Start(unsigned long long) override {}
  DataReceiver& StartField(unsigned long long position, ConstData name) override;
  void EndField(unsigned long long position) override;
  LineReceiver& StartBody(unsigned long long) override { return LineReceiver::Ignore(); }
  void ReceiveEnd(unsigned long long) override {}

private:
  std::string name_;
  std::string value_;
  StringReceiver collector_;
  HTTPHeaders* target_;
};

// The first line, without its line break.
UStringRef<UTF8> StatusHeader(const UStringRef<UTF8>& text);
// What follows the first line break (CR LF and LF CR count as one); empty without a break.
UStringRef<UTF8> NonStatusHeaders(const UStringRef<UTF8>& text);
// The first "Content-Length" value; 0 without the field.
unsigned long long ContentLength(const HTTPHeaders& headers);

inline ConstData BytesOf(const UStringRef<UTF8>& text) noexcept {
  return ConstData(text.begin(), text.end());
}
inline UStringRef<UTF8> TextOf(ConstData bytes) noexcept {
  return UStringRef<UTF8>(bytes.Start(), bytes.Start() + bytes.Length());
}
