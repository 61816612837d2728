#include "httpserver/CGIParameterMgr.h"

#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "config/ConfigurationString.h"
#include "core/Ascii.h"
#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "httpserver/CGIUtility.h"
#include "log/NamedLog.h"
#include "net/URLInfo.h"

namespace {

using TextView::Bytes;
using TextView::Ref;
using TextView::StdView;

AutoUString<UTF8> Quoted(const char* before, const UStringRef<UTF8>& name, const char* after) {
  AutoUString<UTF8> message = MakeUString(EncodingCast<UStringRef<UTF8>>(before));
  message += name;
  message += EncodingCast<UStringRef<UTF8>>(after);
  return message;
}

// The pieces of a body, appended while the whole stays within the limit.
class LimitedBodyReceiver : public DataReceiver {
public:
  LimitedBodyReceiver(std::string& body, uint64_t limit) : body_(body), limit_(limit) {}
  void Start() override {}
  void Receive(ConstData bytes) override {
    const uint64_t size = static_cast<uint64_t>(bytes.end() - bytes.begin());
    if (size > limit_ || body_.size() > limit_ - size)
      throw HTTPBodySizeLimitReached();
    body_.append(reinterpret_cast<const char*>(bytes.begin()), size);
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;

private:
  std::string& body_;
  uint64_t limit_;
};

constexpr uint64_t kMiB = 1048576;

// "&"- or ";"-separated pairs; one trailing CR LF is allowed, any other line break throws
// InvalidParameterString.
std::vector<URLQueryParameter> PairsOf(URLEncodedData data) {
  std::string_view text = StdView(data.Text());
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n")
    text.remove_suffix(2);
  if (text.find_first_of("\r\n") != std::string_view::npos)
    throw InvalidParameterString();
  return CGIUtility::GetNameValuePairs(URLEncodedData(Ref(text)));
}

} // namespace

URLParameterNotFound::URLParameterNotFound(const UStringRef<UTF8>& name)
    : NonDumpableExceptionPL(Quoted("Parameter \"", name, "\" not found.").Ref()) {}

MoreThanOneURLValue::MoreThanOneURLValue(const UStringRef<UTF8>& name)
    : NonDumpableExceptionPL(
          Quoted("More than one value exists for parameter \"", name, "\" when only one was expected.")
              .Ref()) {}

InvalidParameterString::InvalidParameterString()
    : ExceptionPL(U8("Tried to load invalid parameters into a CGIParameterMgr.")) {}

HTTPBodySizeLimitReached::HTTPBodySizeLimitReached()
    : ExceptionPL(U8(
          "The request cannot be fulfilled because the maximum size for the HTTP body has been reached.")) {}

const CGIParameter emptyParameter;

// ---------------------------------------------------------------------------------------------------------------

CGIParameter::CGIParameter(const UStringRef<UTF8>& name, int value) : name_(name) {
  values_.emplace_back(EncodingCast<UStringRef<UTF8>>(MakeAsciiSignedDecimalNumeral(value, 1).AsConstData()));
}

void CGIParameter::DeleteValue(const UStringRef<UTF8>& value) {
  std::erase_if(values_, [&](const CopiedUString<UTF8>& v) { return v.compare(value) == 0; });
}

bool CGIParameter::Contains(const UStringRef<UTF8>& value) const {
  for (const CopiedUString<UTF8>& v : values_)
    if (v.compare(value) == 0)
      return true;
  return false;
}

UStringRef<UTF8> CGIParameter::GetSingleValueString() const {
  if (values_.size() > 1)
    throw MoreThanOneURLValue(name_.Ref());
  return values_.empty() ? UStringRef<UTF8>() : values_.front().Ref();
}

bool CGIParameter::GetSingleValueBool() const {
  const std::string_view value = StdView(GetSingleValueString());
  return !(value.empty() || value == "0" || value == "false");
}

int32_t CGIParameter::GetSingleValueInt() const {
  return ReadAsciiSignedDecimalNumeral(Bytes(GetSingleValueString()));
}

uint32_t CGIParameter::GetSingleValueUInt() const {
  return ReadAsciiDecimalNumeral(Bytes(GetSingleValueString()));
}

int64_t CGIParameter::GetSingleValueInt64() const {
  return ReadAsciiSignedDecimalNumeral64(Bytes(GetSingleValueString()));
}

uint64_t CGIParameter::GetSingleValueUInt64() const {
  return ReadAsciiDecimalNumeral64(Bytes(GetSingleValueString()));
}

URLEncodedString CGIParameter::GetAsURL() const {
  URLQueryBuilder builder;
  const URLEncodedString name = URLQueryBuilder::Encode(name_.Ref());
  for (const CopiedUString<UTF8>& value : values_)
    builder.Add(name.Data(), URLQueryBuilder::Encode(value.Ref()).Data());
  return URLEncodedString(builder.Result());
}

bool operator==(const CGIParameter& a, const CGIParameter& b) {
  if (a.name_.compare(b.name_.Ref()) != 0 || a.values_.size() != b.values_.size())
    return false;
  for (std::size_t i = 0; i < a.values_.size(); ++i)
    if (a.values_[i].compare(b.values_[i].Ref()) != 0)
      return false;
  return true;
}

// ---------------------------------------------------------------------------------------------------------------

CGIParameterMgr::CGIParameterMgr(const URL& url) : CGIParameterMgr(url, QueryPairs(url)) {}

CGIParameterMgr::CGIParameterMgr(const URL& url, const std::vector<URLQueryParameter>& pairs) {
  for (const URLQueryParameter& pair : pairs)
    InsertParamsFromGET(pair.name.Ref(), pair.value.Ref(), UStringRef<UTF8>());
  const URLInfo info(url);
  URLBuilder builder(info);
  builder.RemoveQuery();
  url_ = builder.Finish();
}

bool CGIParameterMgr::ExistsParam(const UStringRef<UTF8>& name) const {
  return parameters_.find(CopiedUString<UTF8>(name)) != parameters_.end();
}

const CGIParameter& CGIParameterMgr::GetParameterObject(const UStringRef<UTF8>& name) const {
  const auto found = parameters_.find(CopiedUString<UTF8>(name));
  if (found == parameters_.end())
    throw URLParameterNotFound(name);
  return found->second;
}

CGIParameter& CGIParameterMgr::GetParameterObject(const UStringRef<UTF8>& name) {
  const auto found = parameters_.find(CopiedUString<UTF8>(name));
  if (found == parameters_.end())
    throw URLParameterNotFound(name);
  return found->second;
}

const CGIParameter& CGIParameterMgr::GetParameterObjectIfExists(const UStringRef<UTF8>& name) const {
  const auto found = parameters_.find(CopiedUString<UTF8>(name));
  return found == parameters_.end() ? emptyParameter : found->second;
}

UStringRef<UTF8> CGIParameterMgr::GetSingleValueString(const UStringRef<UTF8>& name) const {
  return GetParameterObject(name).GetSingleValueString();
}
UStringRef<UTF8> CGIParameterMgr::GetSingleValueStringIfExists(const UStringRef<UTF8>& name) const {
  return ExistsParam(name) ? GetSingleValueString(name) : UStringRef<UTF8>();
}
bool CGIParameterMgr::GetSingleValueBool(const UStringRef<UTF8>& name) const {
  return GetParameterObject(name).GetSingleValueBool();
}
bool CGIParameterMgr::GetSingleValueBoolIfExists(const UStringRef<UTF8>& name, bool defaultValue) const {
  return ExistsParam(name) ? GetSingleValueBool(name) : defaultValue;
}
int32_t CGIParameterMgr::GetSingleValueInt(const UStringRef<UTF8>& name) const {
  return GetParameterObject(name).GetSingleValueInt();
}
int32_t CGIParameterMgr::GetSingleValueIntIfExists(const UStringRef<UTF8>& name, int32_t defaultValue) const {
  return ExistsParam(name) ? GetSingleValueInt(name) : defaultValue;
}
uint32_t CGIParameterMgr::GetSingleValueUInt(const UStringRef<UTF8>& name) const {
  return GetParameterObject(name).GetSingleValueUInt();
}
uint32_t CGIParameterMgr::GetSingleValueUIntIfExists(const UStringRef<UTF8>& name,
                                                     uint32_t defaultValue) const {
  return ExistsParam(name) ? GetSingleValueUInt(name) : defaultValue;
}
int64_t CGIParameterMgr::GetSingleValueInt64(const UStringRef<UTF8>& name) const {
  return GetParameterObject(name).GetSingleValueInt64();
}
int64_t CGIParameterMgr::GetSingleValueInt64IfExists(const UStringRef<UTF8>& name,
                                                     int64_t defaultValue) const {
  return ExistsParam(name) ? GetSingleValueInt64(name) : defaultValue;
}
uint64_t CGIParameterMgr::GetSingleValueUInt64(const UStringRef<UTF8>& name) const {
  return GetParameterObject(name).GetSingleValueUInt64();
}
uint64_t CGIParameterMgr::GetSingleValueUInt64IfExists(const UStringRef<UTF8>& name,
                                                       uint64_t defaultValue) const {
  return ExistsParam(name) ? GetSingleValueUInt64(name) : defaultValue;
}

// Each consuming read takes its result first, so that a read that throws removes nothing.
AutoUString<UTF8> CGIParameterMgr::ConsumeSingleValueString(const UStringRef<UTF8>& name) {
  AutoUString<UTF8> value = MakeUString(GetSingleValueString(name));
  DeleteParam(name);
  return value;
}
AutoUString<UTF8> CGIParameterMgr::ConsumeSingleValueStringIfExists(const UStringRef<UTF8>& name) {
  AutoUString<UTF8> value = MakeUString(GetSingleValueStringIfExists(name));
  DeleteParam(name);
  return value;
}
bool CGIParameterMgr::ConsumeSingleValueBool(const UStringRef<UTF8>& name) {
  const bool value = GetSingleValueBool(name);
  DeleteParam(name);
  return value;
}
bool CGIParameterMgr::ConsumeSingleValueBoolIfExists(const UStringRef<UTF8>& name, bool defaultValue) {
  const bool value = GetSingleValueBoolIfExists(name, defaultValue);
  DeleteParam(name);
  return value;
}
int32_t CGIParameterMgr::ConsumeSingleValueInt(const UStringRef<UTF8>& name) {
  const int32_t value = GetSingleValueInt(name);
  DeleteParam(name);
  return value;
}
int32_t CGIParameterMgr::ConsumeSingleValueIntIfExists(const UStringRef<UTF8>& name, int32_t defaultValue) {
  const int32_t value = GetSingleValueIntIfExists(name, defaultValue);
  DeleteParam(name);
  return value;
}
bool CGIParameterMgr::ConsumeExistsParam(const UStringRef<UTF8>& name) {
  return DeleteParam(name);
}
CGIParameter CGIParameterMgr::ConsumeParameterObject(const UStringRef<UTF8>& name) {
  CGIParameter parameter = GetParameterObject(name);
  DeleteParam(name);
  return parameter;
}

CGIParameterMgr& CGIParameterMgr::AddParameter(const CGIParameter& parameter) {
  const CopiedUString<UTF8> key(parameter.GetName());
  const auto found = parameters_.find(key);
  if (found == parameters_.end()) {
    parameters_.emplace(key, parameter);
  } else {
    for (const CopiedUString<UTF8>& value : parameter.GetValues())
      found->second.AddValue(value.Ref());
  }
  return *this;
}

void CGIParameterMgr::SetParameter(const CGIParameter& parameter) {
  DeleteParam(parameter.GetName());
  AddParameter(parameter);
}

bool CGIParameterMgr::DeleteParam(const UStringRef<UTF8>& name) {
  return parameters_.erase(CopiedUString<UTF8>(name)) != 0;
}

void CGIParameterMgr::AddParams(const CGIParameterMgr& other) {
  for (const auto& [name, parameter] : other.parameters_)
    for (const CopiedUString<UTF8>& value : parameter.GetValues())
      AddParameter(CGIParameter(name.Ref(), value.Ref()));
}

void CGIParameterMgr::SetParams(const CGIParameterMgr& other) {
  for (const auto& entry : other.parameters_)
    SetParameter(entry.second);
}

bool CGIParameterMgr::SameParams(const CGIParameterMgr& other) const {
  if (parameters_.size() != other.parameters_.size())
    return false;
  for (auto a = parameters_.begin(), b = other.parameters_.begin(); a != parameters_.end(); ++a, ++b)
    if (a->first.compare(b->first.Ref()) != 0 || !(a->second == b->second))
      return false;
  return true;
}

void CGIParameterMgr::ReadParameters(URLQueryBuilder& builder) const {
  for (const auto& [name, parameter] : parameters_) {
    const URLEncodedString encodedName = URLQueryBuilder::Encode(name.Ref());
    for (const CopiedUString<UTF8>& value : parameter.GetValues())
      builder.Add(encodedName.Data(), URLQueryBuilder::Encode(value.Ref()).Data());
  }
}

URLEncodedString CGIParameterMgr::ConstructURL() const {
  URLQueryBuilder builder;
  ReadParameters(builder);
  return URLEncodedString(builder.Result());
}

URL CGIParameterMgr::GetURL() const {
  if (parameters_.empty())
    return url_;
  const URLEncodedString query = ConstructURL();
  URLBuilder builder(url_);
  builder.Query(query.Data());
  return builder.Finish();
}

void CGIParameterMgr::SetParamsFromString(URLEncodedData data, const UStringRef<UTF8>& contentType) {
  const std::string_view type = StdView(contentType);
  const std::size_t boundaryAt = type.find("boundary=");
  if (type.find("multipart/form-data") != std::string_view::npos && boundaryAt != std::string_view::npos) {
    GetParamsFromMIME(data, Ref(type.substr(boundaryAt + 9)));
    return;
  }
  MakeEmpty();
  AddParamsFromString(data);
}

std::vector<URLQueryParameter> CGIParameterMgr::QueryPairs(const URL& url) {
  const URLInfo info(url);
  if (!info.HasQuery())
    return {};
  return PairsOf(info.Query());
}

void CGIParameterMgr::AddParamsFromString(URLEncodedData data) {
  for (const URLQueryParameter& pair : PairsOf(data))
    InsertParamsFromGET(pair.name.Ref(), pair.value.Ref(), UStringRef<UTF8>());
}

void CGIParameterMgr::InsertParamsFromGET(const UStringRef<UTF8>& name, const UStringRef<UTF8>& value,
                                          const UStringRef<UTF8>& contentType) {
  if (name.IsEmpty())
    return;
  CGIParameter parameter(name, value);
  parameter.SetContentType(contentType);
  AddParameter(parameter);
}

void CGIParameterMgr::GetParamsFromMIME(URLEncodedData data, const UStringRef<UTF8>& boundaryText) {
  enum State {
    Preamble,
    HeaderLine,
    HeaderLineEnded,
    DispositionParameterName,
    NameValue,
    Body,
    FileNameValue,
    ContentTypeValue
  };
  MakeEmpty();
  const std::string_view bytes = StdView(data.Text());
  const std::string_view boundary = StdView(boundaryText);
  std::string word, name, value, contentType;
  State state = Preamble;
  auto wordHoldsBoundary = [&] { return std::string_view(word).find(boundary) != std::string_view::npos; };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r')
      continue;
    if (c == '\n') {
      switch (state) {
      case HeaderLine:
        state = HeaderLineEnded;
        word.clear();
        break;
      case HeaderLineEnded:
        state = Body;
        word.clear();
        break;
      case Preamble:
        // The word grows across the lines of the preamble, but each earlier line was already searched:
        // only the boundary's length less one of older bytes can still start a match, so only those are
        // kept. Searching the whole word at every line was quadratic in a long preamble.
        if (wordHoldsBoundary()) {
          state = HeaderLine;
          word.clear();
        } else if (word.size() >= boundary.size()) {
          word.erase(0, word.size() - (boundary.size() - 1));
        }
        break;
      case Body:
        if (wordHoldsBoundary()) {
          InsertParamsFromGET(Ref(name), Ref(value), Ref(contentType));
          name.clear();
          value.clear();
          contentType.clear();
          state = HeaderLine;
        } else if (!word.empty()) {
          if (!value.empty())
            value += '\n';
          value += word;
        }
        word.clear();
        break;
      case ContentTypeValue: {
        contentType = MakeString(TrimLeading(Bytes(word), Ascii::CWhiteSpace()));
        state = Body;
        word.clear();
        break;
      }
      case DispositionParameterName:
      case NameValue:
      case FileNameValue:
        break;
      }
      continue;
    }
    if (c == ':' && state == HeaderLine) {
      if (word == "Content-Type")
        state = ContentTypeValue;
      word.clear();
    } else if (c == ';' && state == HeaderLine) {
      state = DispositionParameterName;
      word.clear();
      ++i; // the blank after ";"
    } else if (c == '=' && state == DispositionParameterName) {
      ++i; // the opening quote
      state = word == "name" ? NameValue : (word == "filename" ? FileNameValue : HeaderLine);
      word.clear();
    } else if (c == '"' && state == NameValue) {
      name = word;
      state = HeaderLine;
      word.clear();
    } else if (c == '"' && state == FileNameValue) {
      InsertParamsFromGET(U8("wr__filename"), Ref(word), UStringRef<UTF8>());
      state = HeaderLine;
      word.clear();
    } else {
      word += c;
      if (state == HeaderLineEnded)
        state = HeaderLine;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------

uint64_t ReadHTTPBodySizeLimit() {
  const ConfigurationNumber64 setting(ConfigurationTypeClient, U8("QRNRelay"), U8("HTTPServer"),
                                      U8("BodySizeLimit"), 100);
  // Kept in 64 bits: 4096 MiB or more must not wrap to a small limit.
  const uint64_t mebibytes = setting.Value();
  return mebibytes > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max()
                                                                 : mebibytes * kMiB;
}

uint64_t HTTPBodySizeLimit() {
  static std::once_flag once;
  static uint64_t limit = 0;
  std::call_once(once, [] { limit = ReadHTTPBodySizeLimit(); });
  return limit;
}

CGIParameterMgr ReadParameters(DataReader& reader, const UStringRef<UTF8>& contentType) {
  std::string body;
  LimitedBodyReceiver receiver(body, HTTPBodySizeLimit());
  ReadReader(reader, receiver);
  CGIParameterMgr parameters;
  parameters.SetParamsFromString(URLEncodedData(Ref(body)), contentType);
  return parameters;
}

void StreamParametersToDebugLog(const CGIParameterMgr& parameters, const URL& url) {
  if (!IsLogging(U8("debug")))
    return;
  const URL sanitized = CGIUtility::SanitizeURL(url);
  LogStreamHandler(U8("debug"), U8(""))
      << "--- printing parameters from " << StdView(sanitized.UTextWithFragment());
  for (const auto& [name, parameter] : parameters.GetParameters()) {
    if (CGIUtility::IsSensitiveParameter(name.Ref())) {
      LogStreamHandler(U8("debug"), U8("")) << StdView(name.Ref()) << "=XXXXX";
      continue;
    }
    for (const CopiedUString<UTF8>& value : parameter.GetValues())
      LogStreamHandler(U8("debug"), U8("")) << StdView(name.Ref()) << "=" << StdView(value.Ref());
  }
  LogStreamHandler(U8("debug"), U8("")) << "--- done.";
}
