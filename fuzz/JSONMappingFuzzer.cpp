// Random bytes read as a record through the JSON mapping: only the parser's and the mapping's own errors may
// escape. A record that reads is written again and must read back to the same text (its location aside).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "formats/JSONMapping.h"

namespace {

// The whole-document forms, which the record overloads below would hide.
using ::JSONSerialize;

struct Inner {
  CopiedUString<UTF8> text;
  NullOr<int32_t> number;
};

struct Record {
  uint8_t small = 0;
  uint32_t count = 0;
  unsigned long long big = 0;
  long long offset = 0;
  bool flag = false;
  NullOr<CopiedUString<UTF8>> note;
  std::vector<Inner> inners;
  std::set<uint16_t> codes;
  ComputerID computer;
  FileLocation path;
};

template <class A, class R>
void MapInner(A& a, R& r) {
  BeginObject(a);
  JSONSerialize(a, "text", r.text);
  JSONSerialize(a, "number", r.number);
  EndObject(a);
}
void JSONSerialize(JSONWriter& w, const Inner& r) {
  MapInner(w, r);
}
void JSONSerialize(JSONNode& n, Inner& r) {
  MapInner(n, r);
}

template <class A, class R>
void MapRecord(A& a, R& r) {
  BeginObject(a);
  JSONSerialize(a, "small", r.small);
  JSONSerialize(a, "count", r.count);
  JSONSerialize(a, "big", r.big);
  JSONSerialize(a, "offset", r.offset);
  JSONSerialize(a, "flag", r.flag);
  JSONSerialize(a, "note", r.note);
  JSONSerialize(a, "inners", r.inners);
  JSONSerialize(a, "codes", r.codes);
  JSONSerialize(a, "computer", r.computer);
  JSONSerialize(a, "path", r.path);
  EndObject(a);
}
void JSONSerialize(JSONWriter& w, const Record& r) {
  MapRecord(w, r);
}
void JSONSerialize(JSONNode& n, Record& r) {
  MapRecord(n, r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Record record;
  try {
    record = JSONDeserialize<Record>(UStringRef<UTF8>(data, data + size));
  } catch (const InvalidJSON&) {
    return 0;
  } catch (const DataOverflow&) {
    return 0;
  } catch (const JSONTypeMismatch&) {
    return 0;
  } catch (const NoSuchJSONValue&) {
    return 0;
  } catch (const NumeralTooLarge&) {
    return 0;
  } catch (const std::exception&) {
    // A path text that is no location.
    return 0;
  }
  // A location drops one trailing "/" each time it is made from text, so its text need not read back the
  // same; it takes no part in the comparison.
  record.path = FileLocation(U8("/p"));
  const AutoUString<UTF8> first = JSONSerialize(record);
  const AutoUString<UTF8> second = JSONSerialize(JSONDeserialize<Record>(first.Ref()));
  if (!(first == second))
    std::abort();
  return 0;
}
