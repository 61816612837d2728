#pragma once

// HTTP cookies as text: the cookie value, the writers of "Set-Cookie" and "Cookie" header values, and the
// receiver that reads them back through the structured-field lexer. The header collections themselves live
// with the HTTP server (httpserver/HTTPCookies.h puts these texts into them and takes them out). Reading is
// deliberately literal: ";" and "=" separate, the other specials split a token and the later part replaces
// the earlier one, quoted strings are one token, and only name=value attributes are recognised.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Streams.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "formats/StructuredField.h"

struct HTTPCookie {
  static constexpr unsigned long long kNotSet = ~0ull;

  HTTPCookie();
  explicit HTTPCookie(const UStringRef<UTF8>& cookieName);

  HTTPCookie& Name(const UStringRef<UTF8>& text);
  HTTPCookie& Value(const UStringRef<UTF8>& text);
  HTTPCookie& Path(const UStringRef<UTF8>& text);
  HTTPCookie& Domain(const UStringRef<UTF8>& text);
  HTTPCookie& Comment(const UStringRef<UTF8>& text);
  HTTPCookie& MaxAge(unsigned long long seconds);
  HTTPCookie& Version(unsigned long long number);
  HTTPCookie& Secure(bool on);
  HTTPCookie& HTTPOnly(bool on);
  HTTPCookie& Expires(const TimeObject& time);
  HTTPCookie& SameSite(const UStringRef<UTF8>& text);

  CopiedUString<UTF8> name;
  // Without quotes.
  CopiedUString<UTF8> value;
  // Empty texts and kNotSet mean "not set".
  CopiedUString<UTF8> path;
  CopiedUString<UTF8> domain;
  CopiedUString<UTF8> comment;
  // "Strict", "Lax" or "None" as given; written last, read from no header.
  CopiedUString<UTF8> sameSite;
  unsigned long long version = kNotSet;
  unsigned long long maxAge = kNotSet;
  // Read from a Set-Cookie value only; the writer uses Max-Age.
  TimeObject expires;
  bool secure = false;
  bool httpOnly = false;
};

// One Set-Cookie value, every piece ending in ";" without blanks: name="value" (name= for an empty value),
// then Path, Domain, Comment when set, Secure, HttpOnly when on, Version when set, with Max-Age also
// Expires, which is now plus Max-Age in GMT, and SameSite when set. The value goes in unchanged (quotes are
// not escaped).
std::string MakeSetCookieText(const HTTPCookie& cookie, Instant now);
// "name=value;" per cookie, nothing quoted or escaped.
std::string MakeCookieText(const std::vector<HTTPCookie>& cookies);

// Turns lexemes into cookies: a "Cookie" header into a list, or one "Set-Cookie" value into one cookie.
// Each token replaces the whole field it goes to. A list of more than kMaximumCookies throws InvalidMIMEData,
// so that a long header of ";" cannot make a record per byte.
class HTTPCookieReceiver : public StructuredFieldReceiver {
public:
  static constexpr uint32_t kMaximumCookies = 1000;
  // ";" and "=": never part of an atom.
  static const ByteSet extraSpecial;

  HTTPCookieReceiver();
  HTTPCookieReceiver(const HTTPCookieReceiver&) = delete;
  HTTPCookieReceiver& operator=(const HTTPCookieReceiver&) = delete;

  StructuredFieldReceiver& CookieReader(std::vector<HTTPCookie>& cookies);
  StructuredFieldReceiver& SetCookieReader(HTTPCookie& cookie);

  void Start() override;
  void ReceiveSpecialCharacter(unsigned char special) override;
  DataReceiver& StartAtom() override;
  void ReceiveEnd() override;
  // Where a token after "=" goes, by the attribute name before it.
  virtual void StartAttribute(const UStringRef<UTF8>& attributeName);

private:
  class Token : public DataReceiver {
  public:
    explicit Token(HTTPCookieReceiver& owner) : owner_(owner) {}
    void Start() override { text.clear(); }
    void Receive(ConstData bytes) override {
      text.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    }
    void ReceiveEnd() override { owner_.TakeToken(); }
    using DataReceiver::Receive;

    std::string text;

  private:
    HTTPCookieReceiver& owner_;
  };

  enum class Separator : uint8_t { None, Semicolon, Equals };
  enum class Field : uint8_t { Value, Path, Domain, MaxAge, Expires, PendingName };

  void TakeToken();
  void Reset();
  void Append();
  UStringRef<UTF8> TokenText() const;

  bool listMode_ = true;
  std::vector<HTTPCookie>* list_ = nullptr;
  HTTPCookie* single_ = nullptr;
  HTTPCookie cookie_;
  Separator last_ = Separator::None;
  Field field_ = Field::Value;
  std::string pendingName_;
  std::string maxAgeText_;
  std::string expiresText_;
  Token token_;
};
