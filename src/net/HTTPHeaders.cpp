/*
 * Stores header fields in a sorted map from name to value list and charges the memory they hold
 * against a shared limit. Text given to the constructor passes through line and message makers
 * into HTTPHeadersParser, which hands finished fields to Add. Add estimates the cost, inserts,
 * then measures the entry again and undoes the insertion if the limit is passed. Copying and
 * OverrideWith recompute the running total from the map. The free functions at the end split a
 * message head and read its length field.
 */
#include "net/HTTPHeaders.h"

#include <algorithm>

#include "core/Ascii.h"
#include "core/Numerals.h"
#include "formats/MessageMaker.h"
#include "text/Exceptions.h"

// The default is the largest uint32_t, just under 4 GiB; a total equal to the limit is still
// accepted.
uint32_t HTTPHeaders::m_headersTotalSizeLimit = 0xFFFFFFFFu;

namespace {

// A map node holds the pair and the tree links.
constexpr std::size_t kNodeOverhead = 4 * sizeof(void*);

std::size_t StringCost(const CaseInsensitiveString& s) noexcept {
  return std::max<std::size_t>(s.Text().CapacityInUnits(), s.Text().SizeInUnits());
}

[[noreturn]] void ThrowOverLimit() {
  throw ExceptionPL(U8("The maximun allowed size for HTTP headers has been reached."));
}

} // namespace

HTTPHeaders::const_iterator::const_iterator(const Map* map, Map::const_iterator entry)
    : map_(map), entry_(entry) {
  SkipEmpty();
}

void HTTPHeaders::const_iterator::SkipEmpty() {
  // Leaves the iterator on an existing value or at the map's end with index 0, which is what end()
  // compares equal to.
  while (entry_ != map_->end() && index_ >= entry_->second.size()) {
    ++entry_;
    index_ = 0;
  }
}

HTTPHeaders::const_iterator& HTTPHeaders::const_iterator::operator++() {
  // With a: [1, 2] and b: [3], the index goes 0, 1, then 2, which is past a's list, so SkipEmpty
  // moves to b at 0.
  ++index_;
  SkipEmpty();
  return *this;
}

HTTPHeaders::HTTPHeaders(const UStringRef<UTF8>& text) {
  HTTPHeadersParser parser(*this);
  MessageMaker header(parser);
  LineMaker lines(header);
  StartReceiveAndEnd(lines, BytesOf(text));
}

DataReceiver& HTTPHeadersParser::StartField(unsigned long long, ConstData name) {
  // The name is kept in a member because EndField needs it after the value has been collected.
  name_.assign(reinterpret_cast<const char*>(name.Start()), name.Length());
  value_.clear();
  return collector_(value_);
}

void HTTPHeadersParser::EndField(unsigned long long) {
  target_->Add(ConstData(name_.data(), static_cast<uint32_t>(name_.size())),
               ConstData(value_.data(), static_cast<uint32_t>(value_.size())));
}

HTTPHeaders::HTTPHeaders(const HTTPHeaders& other) : map_(other.map_) {
  // Copied vectors and strings need not keep the source's spare capacity, so the source's total
  // cannot be taken over.
  Recount();
}

HTTPHeaders& HTTPHeaders::operator=(const HTTPHeaders& other) {
  if (this != &other) {
    map_ = other.map_;
    Recount();
  }
  return *this;
}

std::size_t HTTPHeaders::EntryCost(const Map::value_type& entry) noexcept {
  // The string objects are already counted in the pair and the vector slots; StringCost adds their
  // text storage. Capacity is used because unused slots occupy memory too.
  std::size_t cost = sizeof(Map::value_type) + kNodeOverhead + StringCost(entry.first) +
                     entry.second.capacity() * sizeof(CaseInsensitiveString);
  for (const CaseInsensitiveString& v : entry.second)
    cost += StringCost(v);
  return cost;
}

void HTTPHeaders::Recount() noexcept {
  total_ = 0;
  for (const auto& entry : map_)
    total_ += EntryCost(entry);
}

void HTTPHeaders::CheckHeadersSizeLimit(const ConstData& name, const ConstData& value) const {
  // What the pair adds on top of the running total, rounded up: a new entry when the name is absent, and
  // the growth of the value vector when it is full.
  std::size_t added = sizeof(CaseInsensitiveString) + value.Length();
  const auto it = map_.find(TextOf(name));
  if (it == map_.end()) {
    added += sizeof(Map::value_type) + kNodeOverhead + name.Length();
  } else if (it->second.size() == it->second.capacity()) {
    // If a full vector of capacity 2 doubles to 4, it gains two slots; the check counts three,
    // with the one added above.
    added += it->second.capacity() * sizeof(CaseInsensitiveString);
  }
  if (total_ + added > m_headersTotalSizeLimit)
    ThrowOverLimit();
}

void HTTPHeaders::CheckHeadersSizeLimit(const std::string& line) {
  if (std::max(line.capacity(), line.size()) > m_headersTotalSizeLimit)
    ThrowOverLimit();
}

HTTPHeaders& HTTPHeaders::Add(ConstData name, ConstData value) {
  CheckHeadersSizeLimit(name, value);
  auto it = map_.find(TextOf(name));
  const bool inserted = it == map_.end();
  if (inserted)
    it = map_.emplace(CaseInsensitiveString(TextOf(name)), std::vector<CaseInsensitiveString>()).first;
  // A new entry is charged whole, an existing one just for its growth: from 200 to 260 adds 60.
  const std::size_t before = inserted ? 0 : EntryCost(*it);
  try {
    it->second.emplace_back(TextOf(value));
  } catch (...) {
    // Without this, a failed append would leave a name with no values; total_ has not changed yet.
    if (inserted)
      map_.erase(it);
    throw;
  }
  total_ += EntryCost(*it) - before;
  if (total_ > m_headersTotalSizeLimit) {
    // The estimate before the add was low for this string's storage: undo.
    total_ -= EntryCost(*it) - before;
    // The subtraction above must come first, as it needs the entry's cost with the new value still
    // in it.
    it->second.pop_back();
    if (inserted)
      map_.erase(it);
    ThrowOverLimit();
  }
  return *this;
}

HTTPHeaders& HTTPHeaders::Add(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) {
  return Add(BytesOf(name), BytesOf(value));
}

HTTPHeaders& HTTPHeaders::Add(const UStringRef<UTF8>& name, const std::vector<CopiedUString<UTF8>>& values) {
  // Values are added one at a time, so a throw part-way keeps the earlier ones; an empty list adds
  // no name.
  for (const CopiedUString<UTF8>& v : values)
    Add(name, v.Ref());
  return *this;
}

HTTPHeaders& HTTPHeaders::OverrideWith(const HTTPHeaders& other) {
  for (const auto& [name, values] : other.map_)
    map_[name] = values;
  Recount();
  return *this;
}

HTTPHeaders::const_iterator HTTPHeaders::find(const UStringRef<UTF8>& name) const {
  const auto it = map_.find(name);
  return const_iterator(&map_, it);
}

bool HTTPHeaders::ContainsNameStartingWith(const UStringRef<UTF8>& prefix) const {
  // Names that share a prefix sort together, from the prefix itself on: the first name not below it tells.
  const auto it = map_.lower_bound(prefix);
  if (it == map_.end())
    return false;
  const UStringRef<UTF8> name = it->first.Get();
  // For prefix "Content-", lower_bound may give "content-length", whose first 8 units match. The
  // length test comes first so that the view never reaches past a shorter name.
  const std::size_t n = prefix.SizeInUnits();
  return name.SizeInUnits() >= n &&
         CompareIgnoreCase<UTF8>(UStringRef<UTF8>(name.begin(), name.begin() + n), prefix) == 0;
}

UStringRef<UTF8> HTTPHeaders::ValueOrEmpty(const UStringRef<UTF8>& name) const {
  const auto it = map_.find(name);
  if (it == map_.end() || it->second.empty())
    return UStringRef<UTF8>();
  return it->second.front().Get();
}

UStringRef<UTF8> StatusHeader(const UStringRef<UTF8>& text) {
  const auto* p = text.begin();
  while (p < text.end() && *p != '\r' && *p != '\n')
    ++p;
  return UStringRef<UTF8>(text.begin(), p);
}

UStringRef<UTF8> NonStatusHeaders(const UStringRef<UTF8>& text) {
  const auto* p = StatusHeader(text).end();
  if (p == nullptr || p >= text.end())
    return UStringRef<UTF8>();
  const auto first = *p++;
  // A second break character is skipped only if it differs from the first: "A\r\nB" leaves "B",
  // while "A\n\nB" leaves "\nB" and so keeps the empty line.
  if (p < text.end() && (*p == '\r' || *p == '\n') && *p != first)
    ++p;
  return UStringRef<UTF8>(p, text.end());
}

unsigned long long ContentLength(const HTTPHeaders& headers) {
  const auto it = headers.find(U8("Content-Length"));
  if (it == headers.end())
    return 0;
  return ReadAsciiDecimalNumeral64(BytesOf(it.Value()));
}
