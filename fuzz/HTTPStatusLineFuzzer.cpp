// Random bytes as a response head: the status-line readers, the split into status line and fields, the
// header collection with its bound and the header text parser. Only the documented exceptions may escape, and
// the pieces must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "core/Numerals.h"
#include "net/HTTPHeaders.h"
#include "text/Exceptions.h"

namespace {

using FuzzSupport::Check;

bool Inside(const UStringRef<UTF8>& part, const UStringRef<UTF8>& whole) {
  return part.IsEmpty() || (part.begin() >= whole.begin() && part.end() <= whole.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const UStringRef<UTF8> text(data, data + size);
  const UStringRef<UTF8> status = StatusHeader(text);
  const UStringRef<UTF8> rest = NonStatusHeaders(text);
  Check(Inside(status, text) && Inside(rest, text));
  Check(status.SizeInUnits() + rest.SizeInUnits() <= text.SizeInUnits());
  try {
    ParseStatusCode(status);
  } catch (const NoHTTPStatusCode&) {
  } catch (const NotANumeral&) {
  } catch (const NumeralTooLarge&) {
  }
  Check(Inside(ParseReasonPhrase(status), text));

  // Each line of the rest as name and value, under a small bound.
  HTTPHeaders::m_headersTotalSizeLimit = 2048;
  HTTPHeaders headers;
  const unsigned char* p = rest.begin();
  try {
    while (p < rest.end()) {
      const unsigned char* e = p;
      while (e < rest.end() && *e != '\n')
        ++e;
      const unsigned char* colon = p;
      while (colon < e && *colon != ':')
        ++colon;
      headers.Add(ConstData(p, colon), ConstData(colon < e ? colon + 1 : e, e));
      p = e < rest.end() ? e + 1 : e;
    }
  } catch (const ExceptionPL&) {
  }
  Check(headers.EstimatedSize() <= 2048);
  std::size_t n = 0;
  for (auto it = headers.begin(); !(it == headers.end()); ++it)
    n += it.Name().SizeInUnits() + it.Value().SizeInUnits();
  Check(n <= headers.EstimatedSize());
  // The same text through the header parser.
  try {
    const HTTPHeaders parsed(rest);
    for (auto it = parsed.begin(); !(it == parsed.end()); ++it)
      Check(it.Name().SizeInUnits() < 48);
  } catch (const ExceptionPL&) {
  }
  try {
    ContentLength(headers);
  } catch (const NotANumeral&) {
  } catch (const NumeralTooLarge&) {
  }
  return 0;
}
