#include "trust/MastheadOperatorSet.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/Ascii.h"
#include "core/TextView.h"

namespace {

using TextView::Ref;
using TextView::StdView;

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

int CompareAsciiCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(Lower(a[i]));
    const auto y = static_cast<unsigned char>(Lower(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The value after the first occurrence of the key, up to the next ":" of the record; absent without one, or
// when a "%" lacks its two hex digits.
std::optional<std::string> FieldValue(std::string_view record, std::string_view key, bool percentDecode) {
  const std::size_t at = record.find(key);
  if (at == std::string_view::npos)
    return std::nullopt;
  const std::size_t start = at + key.size();
  const std::size_t end = record.find(':', start);
  if (end == std::string_view::npos)
    return std::nullopt;
  const std::string_view raw = record.substr(start, end - start);
  if (!percentDecode)
    return std::string(raw);
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      value += raw[i];
      continue;
    }
    if (i + 2 >= raw.size())
      return std::nullopt;
    const int high = HexValue(raw[i + 1]);
    const int low = HexValue(raw[i + 2]);
    if (high < 0 || low < 0)
      return std::nullopt;
    value += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return value;
}

// Common name and type lower-cased, the name's length first so that no two pairs share a key.
std::string NameKey(std::string_view commonName, std::string_view type) {
  std::string key = std::to_string(commonName.size()) + ":";
  key.reserve(key.size() + commonName.size() + type.size());
  for (char c : commonName)
    key += Lower(c);
  for (char c : type)
    key += Lower(c);
  return key;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

MastheadOperator::MastheadOperator(uint32_t sequenceNumber_, const UStringRef<UTF8>& commonName_,
                                   const UStringRef<UTF8>& type_, const UStringRef<UTF8>& databaseName_,
                                   bool actionsEnabled_, bool dbis_)
    : sequenceNumber(sequenceNumber_), commonName(commonName_), type(type_), databaseName(databaseName_),
      actionsEnabled(actionsEnabled_), dbis(dbis_) {}

const MastheadOperator MastheadOperator::AnyAdminOperator(0, U8(""), U8("Administrator"), U8(""), false,
                                                          false);

bool operator==(const MastheadOperator& a, const MastheadOperator& b) {
  return a.sequenceNumber == b.sequenceNumber && StdView(a.commonName) == StdView(b.commonName) &&
         StdView(a.type) == StdView(b.type) &&
         EqualAsciiCase(StdView(a.databaseName), StdView(b.databaseName)) &&
         a.actionsEnabled == b.actionsEnabled;
}

bool operator<(const MastheadOperator& a, const MastheadOperator& b) {
  if (a.sequenceNumber != b.sequenceNumber)
    return a.sequenceNumber < b.sequenceNumber;
  if (const int c = StdView(a.commonName).compare(StdView(b.commonName)); c != 0)
    return c < 0;
  if (const int c = StdView(a.type).compare(StdView(b.type)); c != 0)
    return c < 0;
  if (const int c = CompareAsciiCase(StdView(a.databaseName), StdView(b.databaseName)); c != 0)
    return c < 0;
  return a.actionsEnabled < b.actionsEnabled;
}

// ---------------------------------------------------------------------------------------------------------------

MastheadOperatorSet& MastheadOperatorSet::operator=(const MastheadOperatorSet& other) {
  if (this == &other)
    return *this;
  Clear();
  for (const MastheadOperator& o : other.operators_)
    AddMastheadOperator(o.sequenceNumber, o.commonName, o.type, o.databaseName, o.actionsEnabled, o.dbis);
  return *this;
}

bool MastheadOperatorSet::LoadMastheadOperatorSet(const UStringRef<UTF8>& text, bool percentDecode) {
  Clear();
  const std::string_view t = StdView(text);
  constexpr std::string_view kMarker = "version=2";
  if (t.size() < 12 || !EqualAsciiCase(t.substr(0, kMarker.size()), kMarker) ||
      (t[kMarker.size()] != '\r' && t[kMarker.size()] != '\n'))
    return false;
  std::size_t pos = kMarker.size();
  while (pos < t.size() && Ascii::WhiteSpace().Contains(static_cast<unsigned char>(t[pos])))
    ++pos;
  while (pos < t.size()) {
    const std::size_t end = t.find_first_of("\r\n", pos);
    if (end == std::string_view::npos)
      break;
    const std::string_view record = t.substr(pos, end - pos);
    const auto seq = FieldValue(record, ":seq=", percentDecode);
    const auto cn = FieldValue(record, ":cn=", percentDecode);
    const auto type = FieldValue(record, ":type=", percentDecode);
    const auto dbname = FieldValue(record, ":dbname=", percentDecode);
    const auto actions = FieldValue(record, ":actions=", percentDecode);
    const auto dbis = FieldValue(record, ":dbis=", percentDecode);
    const uint32_t number =
        seq ? PointersToUint32(reinterpret_cast<const uint8_t*>(seq->data()),
                               reinterpret_cast<const uint8_t*>(seq->data() + seq->size()))
            : 0;
    if (number > 0 && cn && !cn->empty() && type && !type->empty() && dbname && !dbname->empty() && actions &&
        !actions->empty())
      AddMastheadOperator(number, Ref(*cn), Ref(*type), Ref(*dbname), *actions == "Enable",
                          dbis && EqualAsciiCase(*dbis, "true"));
    pos = t.find(':', end);
    if (pos == std::string_view::npos)
      break;
  }
  return true;
}

void MastheadOperatorSet::AddMastheadOperator(uint32_t sequenceNumber, const UStringRef<UTF8>& commonName,
                                              const UStringRef<UTF8>& type,
                                              const UStringRef<UTF8>& databaseName, bool actionsEnabled,
                                              bool dbis) {
  MastheadOperator added(sequenceNumber, commonName, type, databaseName, actionsEnabled, dbis);
  if (!added.dbis) {
    // The later ones of a name were marked when they came; only the first may still be unique.
    const auto [at, first] =
        firstByName_.emplace(NameKey(StdView(added.commonName), StdView(added.type)), operators_.size());
    if (!first) {
      operators_[at->second].unique = false;
      added.unique = false;
    }
  }
  operators_.push_back(std::move(added));
}

const MastheadOperator& MastheadOperatorSet::Operator(unsigned long index) const {
  if (index >= operators_.size())
    throw BadOperatorIndex();
  return operators_[index];
}

const MastheadOperator& MastheadOperatorSet::FindOperator(const UStringRef<UTF8>& databaseName) const {
  for (const MastheadOperator& o : operators_)
    if (EqualAsciiCase(StdView(o.databaseName), StdView(databaseName)))
      return o;
  return MastheadOperator::AnyAdminOperator;
}

const MastheadOperator& MastheadOperatorSet::FindOperator(unsigned long sequenceNumber) const {
  for (const MastheadOperator& o : operators_)
    if (o.sequenceNumber == sequenceNumber)
      return o;
  return MastheadOperator::AnyAdminOperator;
}

bool MastheadOperatorSet::ContainsOperator(const UStringRef<UTF8>& databaseName) const {
  return std::any_of(operators_.begin(), operators_.end(), [&](const MastheadOperator& o) {
    return EqualAsciiCase(StdView(o.databaseName), StdView(databaseName));
  });
}

void MastheadOperatorSet::RemoveOperator(const UStringRef<UTF8>& databaseName) {
  std::erase_if(operators_, [&](const MastheadOperator& o) {
    return EqualAsciiCase(StdView(o.databaseName), StdView(databaseName));
  });
  IndexNames();
}

void MastheadOperatorSet::IndexNames() {
  firstByName_.clear();
  for (std::size_t i = 0; i < operators_.size(); ++i)
    if (!operators_[i].dbis)
      firstByName_.emplace(NameKey(StdView(operators_[i].commonName), StdView(operators_[i].type)), i);
}

uint32_t PointersToUint32(const uint8_t* begin, const uint8_t* end) {
  uint64_t value = 0;
  bool digit = false;
  for (const uint8_t* p = begin; p != end; ++p) {
    if (*p == ' ')
      continue;
    if (*p < '0' || *p > '9')
      return 0;
    digit = true;
    value = value * 10 + (*p - '0');
    if (value > 0xFFFFFFFFull)
      return 0;
  }
  return digit ? static_cast<uint32_t>(value) : 0;
}
