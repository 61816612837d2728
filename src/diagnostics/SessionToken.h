#pragma once

// The random texts of the diagnostics login, kept with the moment they were made: the one-time nonces of
// the login form and the session tokens of the session cookie. A text is at most 128 bytes, so that a
// client cannot make the endpoint keep or compare longer ones. The pending nonces wait in a bounded queue
// that drops its oldest entries, so handing out forms never grows memory.

#include <cstdint>
#include <deque>
#include <utility>

#include "core/Time.h"
#include "core/UString.h"
#include "text/Exceptions.h"

class InvalidSessionToken : public ExceptionPL {
public:
  InvalidSessionToken();
};

class SessionToken {
public:
  static constexpr uint32_t kMaximumBytes = 128;

  // InvalidSessionToken for a text over 128 bytes.
  explicit SessionToken(const UStringRef<UTF8>& text);
  SessionToken(const UStringRef<UTF8>& text, TimeMark created);

  // Strictly older than the lifetime: a token exactly that old still counts.
  bool IsExpired(const TimeInterval& lifetime) const { return IsExpired(lifetime, TimeMark::Now()); }
  bool IsExpired(const TimeInterval& lifetime, TimeMark now) const { return now - lifetime > created_; }

  UStringRef<UTF8> Text() const { return text_.Ref(); }
  TimeMark Created() const noexcept { return created_; }

  // The texts only, bytewise.
  friend bool operator==(const SessionToken& a, const SessionToken& b) { return a.text_ == b.text_; }

private:
  CopiedUString<UTF8> text_;
  TimeMark created_;
};

// Sessions and nonces both live ten minutes.
inline constexpr TimeInterval kSessionLifetime{600000000};

struct ExpiredTokenDeleter {
  TimeMark now;
  bool operator()(const SessionToken& token) const { return token.IsExpired(kSessionLifetime, now); }
};

// A first-in first-out queue that keeps at most its bound of entries, dropping the oldest.
template <class T>
class CircularQueue {
public:
  using iterator = typename std::deque<T>::iterator;
  using const_iterator = typename std::deque<T>::const_iterator;

  explicit CircularQueue(uint32_t bound) : bound_(bound) {}

  void push_back(const T& value) {
    if (bound_ == 0)
      return;
    while (entries_.size() >= bound_)
      entries_.pop_front();
    entries_.push_back(value);
  }
  iterator erase(const_iterator at) { return entries_.erase(at); }
  template <class Predicate>
  void remove_if(Predicate predicate) {
    std::erase_if(entries_, predicate);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  uint32_t bound() const noexcept { return bound_; }

private:
  uint32_t bound_;
  std::deque<T> entries_;
};

// 16 secure random bytes hashed with SHA-1, in Base64 without the pad: 27 characters of A-Z a-z 0-9 + /.
AutoUString<UTF8> RelayDiagnosticsLoginRnd();

// The login form: one line, tabs between its elements, posting "password" and the hidden nonce "rnd" to
// "/rd". Its four messages may be replaced by override texts, which are HTML-escaped like the nonce: an
// override file is not to put markup into the page.
AutoUString<UTF8> RelayDiagnosticsLoginOut(const UStringRef<UTF8>& nonce);
