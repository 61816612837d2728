/*
 * Collects the elements of a URL query in one string, with "&" between them. Encode prepares raw
 * text as a name or value, the Add overloads append what they get unchanged, and End passes the
 * string to the bound URLBuilder.
 */
#include "net/URLQueryBuilder.h"

#include <stdexcept>

#include "net/URL.h"
#include "text/PercentEncoding.h"

URLQueryBuilder& URLQueryBuilder::Reset() {
  query_ = CopiedUString<UTF8>();
  return *this;
}

const ByteSet& URLQueryBuilder::ValueSet() {
  // "%" is escaped too, unlike the component sets: a value holding "%41" must come back as "%41", not "A".
  static const ByteSet set = [] {
    ByteSet s = URLEncoder::Query();
    for (const unsigned char b : {'?', '&', '=', ';', '+', '%'})
      s.Remove(b);
    s.Add(' ');
    return s;
  }();
  return set;
}

URLEncodedString URLQueryBuilder::Encode(const UStringRef<UTF8>& text) {
  // Escaping must come before the replacement: a "+" in the text is already "%2B" when spaces
  // become "+", so "a b+c" gives "a+b%2Bc".
  AutoUString<UTF8> encoded = PercentEncodeUTF8(text, ValueSet());
  for (unsigned char* p = encoded.begin(); p != encoded.end(); ++p)
    if (*p == ' ')
      *p = '+';
  return URLEncodedString(encoded.Ref());
}

void URLQueryBuilder::StartElement() {
  // An empty first element leaves the query empty, so no "&" precedes the next one.
  if (!query_.IsEmpty())
    query_ += U8("&");
}

URLQueryBuilder& URLQueryBuilder::Add(URLEncodedData element) {
  StartElement();
  query_ += element.Text();
  return *this;
}

URLQueryBuilder& URLQueryBuilder::Add(URLEncodedData name, URLEncodedData value) {
  StartElement();
  query_ += name.Text();
  query_ += U8("=");
  query_ += value.Text();
  return *this;
}

URLBuilder& URLQueryBuilder::End() {
  if (builder_ == nullptr)
    throw std::logic_error("URLQueryBuilder::End on a builder that is not bound");
  return builder_->Query(URLEncodedData(query_.Ref()));
}
