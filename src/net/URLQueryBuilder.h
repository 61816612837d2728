#pragma once
// Builds the query of a URL element by element. Names and values are encoded by the caller with Encode,
// which escapes the bytes that would split or merge elements, so that the elements read back as they were
// given.
#include "core/Bytes.h"
#include "core/Text.h"
#include "core/UString.h"
#include "net/URLEncoder.h"

class URLBuilder;

// A bound builder writes its result back into its URLBuilder on End(); the URLBuilder must outlive it.
class URLQueryBuilder {
public:
  URLQueryBuilder() = default;
  explicit URLQueryBuilder(URLEncodedData query) : query_(query.Text()) {}
  explicit URLQueryBuilder(URLBuilder& builder) : builder_(&builder) {}
  URLQueryBuilder(URLBuilder& builder, URLEncodedData query) : query_(query.Text()), builder_(&builder) {}

  URLQueryBuilder& Reset();
  bool Empty() const noexcept { return query_.IsEmpty(); }

  // The text percent-encoded with ValueSet(), every space then written as "+".
  static URLEncodedString Encode(const UStringRef<UTF8>& text);
  // The query bytes left unencoded by Encode: URLEncoder::Query without "?", "&", "=", ";", "+" and "%",
  // and with the space (which Encode turns into "+").
  static const ByteSet& ValueSet();

  // An element, unchanged.
  URLQueryBuilder& Add(URLEncodedData element);
  // name "=" value, both unchanged.
  URLQueryBuilder& Add(URLEncodedData name, URLEncodedData value);

  URLEncodedData Result() const noexcept { return URLEncodedData(query_.Ref()); }
  // Bound builders only.
  URLBuilder& End();

private:
  void StartElement();

  CopiedUString<UTF8> query_;
  URLBuilder* builder_ = nullptr;
};
