/*
 * Changes the case of UTF-8 text through ICU. The free functions open a root-locale CaseMap for
 * one call, and its two methods hand the matching ICU function to MapCase, which sizes the buffer,
 * retries once when it is too small and turns failures into exceptions.
 */
#include "text/CaseMapping.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace {

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

AutoUString<UTF8> MapCase(const UCaseMap* map, CaseFunction function, const char* operation,
                          const UStringRef<UTF8>& text) {
  if (text.IsEmpty())
    return AutoUString<UTF8>();
  // ICU counts in int32_t, so a longer text is refused before the cast below could change its
  // length.
  if (text.SizeInUnits() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    throw ICUResult(U_INDEX_OUTOFBOUNDS_ERROR, operation);
  const auto length = static_cast<int32_t>(text.SizeInUnits());
  const char* source = Reinterpret<char>(text.begin());

  // The first try assumes the length stays the same, as it does for most text. U+0390 shows the
  // other case: its 2 bytes become 6 in upper case, and ICU then returns 6 as the length needed.
  UStringBody<UTF8> body(UTF8(), 0, static_cast<uint32_t>(length));
  ICUResult result(U_ZERO_ERROR, operation);
  int32_t mapped =
      function(map, Reinterpret<char>(body.begin()), static_cast<int32_t>(body.CapacityInUnits()), source,
               length, result.StatusPointer());
  if (result.ErrorCode() == U_BUFFER_OVERFLOW_ERROR) {
    // Full case mapping may lengthen the text (ß becomes SS); ICU told us by how much.
    body.Dispose();
    body.Allocate(0, mapped > 0 ? static_cast<uint32_t>(mapped) : 0u);
    // ICU functions return at once when the status passed in already holds a failure, so the
    // second call needs a fresh one.
    result.ResetStatus();
    mapped = function(map, Reinterpret<char>(body.begin()), static_cast<int32_t>(body.CapacityInUnits()),
                      source, length, result.StatusPointer());
  }
  if (!result.IsSuccess())
    throw result;
  // Checked before the pointer arithmetic, so that the end cannot be set outside the buffer.
  if (mapped < 0 || static_cast<uint32_t>(mapped) > body.CapacityInUnits())
    throw std::out_of_range("SetEnd out of range");
  body.SetEnd(body.begin() + mapped);
  return AutoUString<UTF8>(std::move(body));
}

} // namespace

CaseMap::CaseMap(const char* locale) : map_(nullptr) {
  ICUResult result(U_ZERO_ERROR, "ucasemap_open");
  UCaseMap* map = ucasemap_open(locale, 0, result.StatusPointer());
  if (!result.IsSuccess()) {
    // The destructor does not run for an object whose constructor throws, so the map is closed
    // here; ICU accepts null.
    ucasemap_close(map);
    throw result;
  }
  map_ = map;
}

CaseMap::~CaseMap() {
  ucasemap_close(map_);
}

AutoUString<UTF8> CaseMap::ToLower(const UStringRef<UTF8>& text) const {
  return MapCase(map_, ucasemap_utf8ToLower, "ucasemap_utf8ToLower", text);
}

AutoUString<UTF8> CaseMap::ToUpper(const UStringRef<UTF8>& text) const {
  return MapCase(map_, ucasemap_utf8ToUpper, "ucasemap_utf8ToUpper", text);
}

AutoUString<UTF8> ToLower(const UStringRef<UTF8>& text) {
  // The temporary map lives until the end of this statement, and the returned text owns its own
  // buffer.
  return CaseMap("").ToLower(text);
}

AutoUString<UTF8> ToUpper(const UStringRef<UTF8>& text) {
  return CaseMap("").ToUpper(text);
}

AutoUString<UTF8> ToLower(const AutoUString<UTF8>& text) {
  return ToLower(text.Ref());
}

AutoUString<UTF8> ToUpper(const AutoUString<UTF8>& text) {
  return ToUpper(text.Ref());
}

CopiedUString<UTF8> ToLower(const CopiedUString<UTF8>& text) {
  AutoUString<UTF8> lower = ToLower(text.Ref());
  return CopiedUString<UTF8>(lower);
}

CopiedUString<UTF8> ToUpper(const CopiedUString<UTF8>& text) {
  AutoUString<UTF8> upper = ToUpper(text.Ref());
  return CopiedUString<UTF8>(upper);
}
