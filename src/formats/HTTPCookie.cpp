#include "formats/HTTPCookie.h"

#include <exception>
#include <limits>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "text/TimeText.h"

namespace {

using TextView::Ref;

void Append(std::string& out, const UStringRef<UTF8>& text) {
  out.append(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

void Append(std::string& out, ConstData bytes) {
  out.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
}

// "{n}={v};", skipped for an empty value.
void AppendAttribute(std::string& out, const char* name, const UStringRef<UTF8>& text) {
  if (text.SizeInUnits() == 0)
    return;
  out += name;
  out += '=';
  Append(out, text);
  out += ';';
}

TimeInterval SecondsInterval(unsigned long long seconds) {
  constexpr unsigned long long kLargest = std::numeric_limits<int64_t>::max() / 1000000;
  return seconds > kLargest ? TimeInterval::NoLimit() : TimeInterval(static_cast<int64_t>(seconds) * 1000000);
}

} // namespace

HTTPCookie::HTTPCookie() : expires(Instant::Jan_1_1970_GMT(), TimeZone()) {}

HTTPCookie::HTTPCookie(const UStringRef<UTF8>& cookieName) : HTTPCookie() {
  name = cookieName;
}

HTTPCookie& HTTPCookie::Name(const UStringRef<UTF8>& text) {
  name = text;
  return *this;
}
HTTPCookie& HTTPCookie::Value(const UStringRef<UTF8>& text) {
  value = text;
  return *this;
}
HTTPCookie& HTTPCookie::Path(const UStringRef<UTF8>& text) {
  path = text;
  return *this;
}
HTTPCookie& HTTPCookie::Domain(const UStringRef<UTF8>& text) {
  domain = text;
  return *this;
}
HTTPCookie& HTTPCookie::Comment(const UStringRef<UTF8>& text) {
  comment = text;
  return *this;
}
HTTPCookie& HTTPCookie::SameSite(const UStringRef<UTF8>& text) {
  sameSite = text;
  return *this;
}
HTTPCookie& HTTPCookie::MaxAge(unsigned long long seconds) {
  maxAge = seconds;
  return *this;
}
HTTPCookie& HTTPCookie::Version(unsigned long long number) {
  version = number;
  return *this;
}
HTTPCookie& HTTPCookie::Secure(bool on) {
  secure = on;
  return *this;
}
HTTPCookie& HTTPCookie::HTTPOnly(bool on) {
  httpOnly = on;
  return *this;
}
HTTPCookie& HTTPCookie::Expires(const TimeObject& time) {
  expires = time;
  return *this;
}

std::string MakeSetCookieText(const HTTPCookie& cookie, Instant now) {
  std::string out;
  Append(out, cookie.name.Ref());
  if (cookie.value.IsEmpty()) {
    out += "=;";
  } else {
    out += "=\"";
    Append(out, cookie.value.Ref());
    out += "\";";
  }
  AppendAttribute(out, "Path", cookie.path.Ref());
  AppendAttribute(out, "Domain", cookie.domain.Ref());
  AppendAttribute(out, "Comment", cookie.comment.Ref());
  if (cookie.secure)
    out += "Secure;";
  if (cookie.httpOnly)
    out += "HttpOnly;";
  if (cookie.version != HTTPCookie::kNotSet) {
    out += "Version=";
    Append(out, MakeAsciiDecimalNumeral64(cookie.version, 1));
    out += ';';
  }
  if (cookie.maxAge != HTTPCookie::kNotSet) {
    out += "Max-Age=";
    Append(out, MakeAsciiDecimalNumeral64(cookie.maxAge, 1));
    out += ";Expires=";
    Append(out, TimeToText(now + SecondsInterval(cookie.maxAge), TimeZone()));
    out += ';';
  }
  AppendAttribute(out, "SameSite", cookie.sameSite.Ref());
  return out;
}

std::string MakeCookieText(const std::vector<HTTPCookie>& cookies) {
  std::string out;
  for (const HTTPCookie& cookie : cookies) {
    Append(out, cookie.name.Ref());
    out += '=';
    Append(out, cookie.value.Ref());
    out += ';';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------

// ";" is 0x3B and "=" 0x3D: bits 27 and 29 of the word of bytes 32 to 63.
const ByteSet HTTPCookieReceiver::extraSpecial(0, (1u << 27) | (1u << 29), 0, 0, 0, 0, 0, 0);

HTTPCookieReceiver::HTTPCookieReceiver() : StructuredFieldReceiver(extraSpecial), token_(*this) {}

StructuredFieldReceiver& HTTPCookieReceiver::CookieReader(std::vector<HTTPCookie>& cookies) {
  listMode_ = true;
  list_ = &cookies;
  single_ = nullptr;
  return *this;
}

StructuredFieldReceiver& HTTPCookieReceiver::SetCookieReader(HTTPCookie& cookie) {
  listMode_ = false;
  single_ = &cookie;
  list_ = nullptr;
  return *this;
}

void HTTPCookieReceiver::Reset() {
  cookie_ = HTTPCookie();
  last_ = Separator::None;
  field_ = Field::Value;
  pendingName_.clear();
  maxAgeText_.clear();
  expiresText_.clear();
}

void HTTPCookieReceiver::Start() {
  Reset();
}

void HTTPCookieReceiver::ReceiveSpecialCharacter(unsigned char special) {
  if (special == ';')
    last_ = Separator::Semicolon;
  else if (special == '=')
    last_ = Separator::Equals;
}

DataReceiver& HTTPCookieReceiver::StartAtom() {
  return token_;
}

UStringRef<UTF8> HTTPCookieReceiver::TokenText() const {
  return Ref(token_.text);
}

void HTTPCookieReceiver::StartAttribute(const UStringRef<UTF8>& attributeName) {
  if (attributeName.SizeInUnits() == 0)
    field_ = Field::Value;
  else if (EqualIgnoringCase<UTF8>(attributeName, U8("path")))
    field_ = Field::Path;
  else if (EqualIgnoringCase<UTF8>(attributeName, U8("domain")))
    field_ = Field::Domain;
  else if (EqualIgnoringCase<UTF8>(attributeName, U8("max-age")))
    field_ = Field::MaxAge;
  else if (EqualIgnoringCase<UTF8>(attributeName, U8("expires")))
    field_ = Field::Expires;
  else {
    if (EqualIgnoringCase<UTF8>(attributeName, U8("secure")))
      cookie_.secure = true;
    else if (EqualIgnoringCase<UTF8>(attributeName, U8("httponly")))
      cookie_.httpOnly = true;
    field_ = Field::PendingName;
  }
}

void HTTPCookieReceiver::Append() {
  if (list_->size() >= kMaximumCookies)
    throw InvalidMIMEData();
  list_->push_back(cookie_);
}

void HTTPCookieReceiver::TakeToken() {
  const UStringRef<UTF8> text = TokenText();
  switch (last_) {
  case Separator::None:
    cookie_.name = text;
    return;
  case Separator::Semicolon:
    if (listMode_) {
      Append();
      Reset();
      cookie_.name = text;
    } else {
      pendingName_ = token_.text;
    }
    return;
  case Separator::Equals:
    StartAttribute(Ref(pendingName_));
    switch (field_) {
    case Field::Value:
      cookie_.value = text;
      return;
    case Field::Path:
      cookie_.path = text;
      return;
    case Field::Domain:
      cookie_.domain = text;
      return;
    case Field::MaxAge:
      maxAgeText_ = token_.text;
      return;
    case Field::Expires:
      expiresText_ = token_.text;
      return;
    case Field::PendingName:
      pendingName_ = token_.text;
      return;
    }
  }
}

void HTTPCookieReceiver::ReceiveEnd() {
  if (listMode_) {
    Append();
    return;
  }
  unsigned long long seconds = 0;
  if (TryReadAsciiDecimalNumeral(ConstData(maxAgeText_.data(), static_cast<uint32_t>(maxAgeText_.size())),
                                 seconds) == ReadNumeralResult::Read)
    cookie_.maxAge = seconds;
  if (!expiresText_.empty()) {
    try {
      cookie_.expires = TextToTime(Ref(expiresText_), TimeZone());
    } catch (const std::exception&) {
      // An unreadable date leaves the default.
    }
  }
  *single_ = cookie_;
}
