#pragma once

// The request parameters of an endpoint: the query of a request URL, or a posted form body (URL-encoded or
// multipart/form-data), as a map from name to every value given for it, in arrival order. Names are matched
// exactly and the map walks them in byte order, which is also the order of a query rebuilt from the set.
// A set belongs to one request and one thread; nothing in it is locked.
//
// Bodies are read whole into memory under the "HTTPServer" "BodySizeLimit" setting (MiB, default 100, read
// once per process). The multipart reader is a small byte-wise state machine that never fails: malformed
// input yields fewer or odd parameters.

#include <cstdint>
#include <map>
#include <vector>

#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "httpserver/CGIUtility.h"
#include "net/URL.h"
#include "net/URLEncoder.h"
#include "net/URLQueryBuilder.h"
#include "text/Exceptions.h"
#include "text/NonDumpableException.h"

// 'Parameter "{name}" not found.'
class URLParameterNotFound : public NonDumpableExceptionPL {
public:
  explicit URLParameterNotFound(const UStringRef<UTF8>& name);
};

// 'More than one value exists for parameter "{name}" when only one was expected.'
class MoreThanOneURLValue : public NonDumpableExceptionPL {
public:
  explicit MoreThanOneURLValue(const UStringRef<UTF8>& name);
};

// URL-encoded text with a line break in it: "Tried to load invalid parameters into a CGIParameterMgr."
class InvalidParameterString : public ExceptionPL {
public:
  InvalidParameterString();
};

// "The request cannot be fulfilled because the maximum size for the HTTP body has been reached."
class HTTPBodySizeLimitReached : public ExceptionPL {
public:
  HTTPBodySizeLimitReached();
};

class CGIParameter {
public:
  using Values = std::vector<CopiedUString<UTF8>>;

  CGIParameter() = default;
  explicit CGIParameter(const UStringRef<UTF8>& name) : name_(name) {}
  CGIParameter(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value) : name_(name), values_{value} {}
  CGIParameter(const UStringRef<UTF8>& name, const Values& values) : name_(name), values_(values) {}
  // The number in decimal.
  CGIParameter(const UStringRef<UTF8>& name, int value);

  UStringRef<UTF8> GetName() const noexcept { return name_.Ref(); }
  void SetName(const UStringRef<UTF8>& name) { name_ = name; }
  // Set only for a field of a multipart body that carried a "Content-Type" line.
  UStringRef<UTF8> GetContentType() const noexcept { return contentType_.Ref(); }
  void SetContentType(const UStringRef<UTF8>& type) { contentType_ = type; }
  const Values& GetValues() const noexcept { return values_; }

  void AddValue(const UStringRef<UTF8>& value) { values_.emplace_back(value); }
  // Every equal value.
  void DeleteValue(const UStringRef<UTF8>& value);
  bool Contains(const UStringRef<UTF8>& value) const;

  // The one value; empty text for none; MoreThanOneURLValue for several.
  UStringRef<UTF8> GetSingleValueString() const;
  // False for an empty value, "0" and "false" (exactly); true for any other text.
  bool GetSingleValueBool() const;
  // NotANumeral or NumeralTooLarge when the value is not a decimal numeral of the width.
  int32_t GetSingleValueInt() const;
  uint32_t GetSingleValueUInt() const;
  int64_t GetSingleValueInt64() const;
  uint64_t GetSingleValueUInt64() const;

  // This parameter alone as query text, one pair per value.
  URLEncodedString GetAsURL() const;

  // Names and values in order; the content type is not compared.
  friend bool operator==(const CGIParameter& a, const CGIParameter& b);

private:
  CopiedUString<UTF8> name_;
  Values values_;
  CopiedUString<UTF8> contentType_;
};

// What GetParameterObjectIfExists gives for a missing name; never changed.
extern const CGIParameter emptyParameter;

class CGIParameterMgr {
public:
  struct ByteOrder {
    bool operator()(const CopiedUString<UTF8>& a, const CopiedUString<UTF8>& b) const noexcept {
      return a.compare(b.Ref()) < 0;
    }
  };
  using Parameters = std::map<CopiedUString<UTF8>, CGIParameter, ByteOrder>;

  CGIParameterMgr() = default;
  // The query's parameters; the URL is kept without its query.
  explicit CGIParameterMgr(const URL& url);
  // The same from the pairs QueryPairs gave for the URL, for a caller that also reads them in arrival order.
  CGIParameterMgr(const URL& url, const std::vector<URLQueryParameter>& pairs);

  // The query's pairs in arrival order, read as the URL constructor reads them (InvalidParameterString for
  // a line break); none without a query.
  static std::vector<URLQueryParameter> QueryPairs(const URL& url);

  const Parameters& GetParameters() const noexcept { return parameters_; }
  // The request URL without its query; empty for a set read from a body.
  const URL& GetRequestURL() const noexcept { return url_; }

  bool ExistsParam(const UStringRef<UTF8>& name) const;
  // URLParameterNotFound for a missing name.
  const CGIParameter& GetParameterObject(const UStringRef<UTF8>& name) const;
  CGIParameter& GetParameterObject(const UStringRef<UTF8>& name);
  const CGIParameter& GetParameterObjectIfExists(const UStringRef<UTF8>& name) const;

  // The parameter's single-value reads; the plain forms throw URLParameterNotFound for a missing name, the
  // IfExists forms give the default (empty text for strings).
  UStringRef<UTF8> GetSingleValueString(const UStringRef<UTF8>& name) const;
  UStringRef<UTF8> GetSingleValueStringIfExists(const UStringRef<UTF8>& name) const;
  bool GetSingleValueBool(const UStringRef<UTF8>& name) const;
  bool GetSingleValueBoolIfExists(const UStringRef<UTF8>& name, bool defaultValue) const;
  int32_t GetSingleValueInt(const UStringRef<UTF8>& name) const;
  int32_t GetSingleValueIntIfExists(const UStringRef<UTF8>& name, int32_t defaultValue) const;
  uint32_t GetSingleValueUInt(const UStringRef<UTF8>& name) const;
  uint32_t GetSingleValueUIntIfExists(const UStringRef<UTF8>& name, uint32_t defaultValue) const;
  int64_t GetSingleValueInt64(const UStringRef<UTF8>& name) const;
  int64_t GetSingleValueInt64IfExists(const UStringRef<UTF8>& name, int64_t defaultValue) const;
  uint64_t GetSingleValueUInt64(const UStringRef<UTF8>& name) const;
  uint64_t GetSingleValueUInt64IfExists(const UStringRef<UTF8>& name, uint64_t defaultValue) const;

  // Read as above, then the parameter is removed. A read that throws leaves the set unchanged.
  AutoUString<UTF8> ConsumeSingleValueString(const UStringRef<UTF8>& name);
  AutoUString<UTF8> ConsumeSingleValueStringIfExists(const UStringRef<UTF8>& name);
  bool ConsumeSingleValueBool(const UStringRef<UTF8>& name);
  bool ConsumeSingleValueBoolIfExists(const UStringRef<UTF8>& name, bool defaultValue);
  int32_t ConsumeSingleValueInt(const UStringRef<UTF8>& name);
  int32_t ConsumeSingleValueIntIfExists(const UStringRef<UTF8>& name, int32_t defaultValue);
  bool ConsumeExistsParam(const UStringRef<UTF8>& name);
  CGIParameter ConsumeParameterObject(const UStringRef<UTF8>& name);

  // A new name is inserted whole; for a present name the values are appended and the stored content type
  // stays.
  CGIParameterMgr& AddParameter(const CGIParameter& parameter);
  // Afterwards the stored parameter is exactly the argument.
  void SetParameter(const CGIParameter& parameter);
  bool DeleteParam(const UStringRef<UTF8>& name);
  // The URL stays.
  void MakeEmpty() { parameters_.clear(); }
  // Each value of the other set as a one-value parameter without content type.
  void AddParams(const CGIParameterMgr& other);
  void SetParams(const CGIParameterMgr& other);
  bool SameParams(const CGIParameterMgr& other) const;

  // Every pair, names in order and values in stored order, encoded for a query.
  void ReadParameters(URLQueryBuilder& builder) const;
  URLEncodedString ConstructURL() const;
  // The request URL, with the rebuilt query when there are parameters.
  URL GetURL() const;

  // Replaces the parameters by those of the data: multipart/form-data when the content type holds both
  // "multipart/form-data" and "boundary=" (the boundary is the rest after the first "boundary="), else
  // URL-encoded.
  void SetParamsFromString(URLEncodedData data, const UStringRef<UTF8>& contentType);
  // "&"- or ";"-separated pairs; one trailing CR LF is allowed, any other line break throws
  // InvalidParameterString and adds nothing.
  void AddParamsFromString(URLEncodedData data);
  void GetParamsFromMIME(URLEncodedData data, const UStringRef<UTF8>& boundary);
  // The rule of every parser: an empty name is ignored, a repeated name gets the value appended.
  void InsertParamsFromGET(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value,
                           const UStringRef<UTF8>& contentType);

private:
  Parameters parameters_;
  URL url_;
};

// The parameters of a whole request body. HTTPBodySizeLimitReached once the body grows past the limit; the
// reader then stays where it was stopped.
CGIParameterMgr ReadParameters(DataReader& reader, const UStringRef<UTF8>& contentType);

// With "debug" on: "--- printing parameters from " and the sanitized URL, then a line per value
// ("name=value"), a single "name=XXXXX" for a sensitive name, then "--- done.".
void StreamParametersToDebugLog(const CGIParameterMgr& parameters, const URL& url);

// The server's ceiling on one request body, in bytes: "HTTPServer" "BodySizeLimit" (MiB, default 100), read
// on the first call of the process. Bodies read whole are held to it as sent and, when inflated, as inflated.
uint64_t HTTPBodySizeLimit();
// The same setting read now, for the writers that follow a changed setting at once.
uint64_t ReadHTTPBodySizeLimit();
