/*
 * Scans a raw header block for single fields and keeps the record of a plain transfer. The
 * scanners share one search that accepts a name only at the start of a line, and they return views
 * into the caller's block, so a result lasts no longer than that text. ExtractHeaderValue builds
 * on ExtractHeaderLine and cuts the name off its result; FindHeaderValue searches on its own with
 * the name exactly as given.
 */
#include "net/HttpHandler.h"

#include "core/Ascii.h"
#include "formats/PutField.h"
#include "text/StringUtilities.h"

namespace {

bool IsLineBreak(unsigned char c) {
  return c == '\r' || c == '\n';
}

// The first occurrence of key that begins the text or follows a CR or LF; null when there is none.
const unsigned char* FindAtLineStart(const UStringRef<UTF8>& text, const UStringRef<UTF8>& key) {
  const unsigned char* from = text.begin();
  const unsigned char* const end = text.end();
  while (from < end) {
    const unsigned char* found = Find<UTF8>(UStringRef<UTF8>(from, end), key);
    if (found == end)
      return nullptr;
    // A hit inside a line is passed over: for "Length:" in "Content-Length: 5" the byte before is
    // '-', so the search resumes one byte further on. The test against begin comes first because
    // found[-1] would otherwise read before the text.
    if (found == text.begin() || IsLineBreak(found[-1]))
      return found;
    from = found + 1;
  }
  return nullptr;
}

} // namespace

UStringRef<UTF8> HttpHandlerBase::ExtractHeaderLine(const UStringRef<UTF8>& headerText,
                                                    const UStringRef<UTF8>& name) {
  const UStringRef<UTF8> atEnd(headerText.end(), headerText.end());
  const UStringRef<UTF8> trimmed = TrimAsciiWhitespace<UTF8>(name);
  CopiedUString<UTF8> key(trimmed);
  if (trimmed.IsEmpty() || trimmed.end()[-1] != ':')
    key += U8(":");
  const unsigned char* start = FindAtLineStart(headerText, key);
  if (start == nullptr)
    return atEnd;
  const unsigned char* const end = headerText.end();
  const unsigned char* p = start;
  for (;;) {
    while (p < end && !IsLineBreak(*p))
      ++p;
    if (p == end)
      return UStringRef<UTF8>(start, end);
    const unsigned char* next = p + 1;
    // CR LF counts as one break; otherwise the LF would be taken for the first byte of the next
    // line and a continuation missed. With "A: 1\r\n b\r\nC: 2" the line of "A" is "A: 1\r\n b".
    if (*p == '\r' && next < end && *next == '\n')
      ++next;
    if (next < end && Ascii::LinearWhiteSpace().Contains(*next)) {
      p = next;
      continue;
    }
    return UStringRef<UTF8>(start, p);
  }
}

UStringRef<UTF8> HttpHandlerBase::ExtractHeaderValue(const UStringRef<UTF8>& headerText,
                                                     const UStringRef<UTF8>& name) {
  const UStringRef<UTF8> line = ExtractHeaderLine(headerText, name);
  if (line.IsEmpty())
    return UStringRef<UTF8>();
  const UStringRef<UTF8> trimmed = TrimAsciiWhitespace<UTF8>(name);
  // Has to match the length of the key that ExtractHeaderLine built, colon included: "Host" and
  // "Host:" both give 5.
  std::size_t k = trimmed.SizeInUnits();
  if (trimmed.IsEmpty() || trimmed.end()[-1] != ':')
    ++k;
  if (k < line.SizeInUnits())
    return UStringRef<UTF8>(line.begin() + k, line.end());
  return UStringRef<UTF8>();
}

// Starts the record of a new transfer; the back-channel flag in the base keeps its value.
void HttpHandler::Set(const URL& url, const UStringRef<UTF8>& userAgent) {
  url_ = url;
  userAgent_ = userAgent;
  httpStatus_ = 0;
  contentLength_ = 0;
  contentLengthKnown_ = false;
  headersProcessed_ = false;
}

void HttpHandler::ProcessRequestHeader(MessageReceiver& receiver) {
  if (!userAgent_.IsEmpty())
    PutEntireField(receiver, "User-Agent", userAgent_.Ref());
}

UStringRef<UTF8> HttpHandler::FindHeaderValue(const UStringRef<UTF8>& headerText,
                                              const UStringRef<UTF8>& name) {
  if (name.IsEmpty())
    return UStringRef<UTF8>();
  const unsigned char* found = FindAtLineStart(headerText, name);
  if (found == nullptr)
    return UStringRef<UTF8>();
  const unsigned char* const end = headerText.end();
  const unsigned char* p = found + name.SizeInUnits();
  // The skip stops at a line break, so "X:\r\nY: 1" gives an empty value for "X:" and not the line
  // after it.
  while (p < end && Ascii::LinearWhiteSpace().Contains(*p))
    ++p;
  if (p == end)
    return UStringRef<UTF8>(end, end);
  const unsigned char* last = p;
  while (last < end && !IsLineBreak(*last))
    ++last;
  return UStringRef<UTF8>(p, last);
}
