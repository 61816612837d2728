#pragma once
// Regular expressions over UTF-8 text. The engine matches 8-bit text, so pattern, subject and replacement
// are converted into the deployment's content-file character set first (characters it lacks become its
// substitute) and results are converted back from that same set. The set is captured at the first
// conversion in the process and kept.
//
// Match and Search keep the converted subject and the results in the object although they are const: one
// object serves one thread at a time. A copy starts without results.
#include <boost/regex.hpp>

#include <cstdint>
#include <string>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"

// What or WhatPosition while no match results are held.
class URegexNotInitializedError : public DebuggableException {};

class URegex {
public:
  // Boost match flags (0x10000 is Perl matching) and syntax options (0 is the default Perl syntax).
  using MatchType = uint32_t;
  using RegexRules = uint32_t;

  // A pattern the engine refuses throws the engine's own exception.
  URegex(const UStringRef<UTF8>& pattern, MatchType flags);
  URegex(const UStringRef<UTF8>& pattern, MatchType flags, RegexRules rules);
  URegex(const URegex& other);
  URegex& operator=(const URegex& other);

  // A match the engine gives up on (its complexity or stack limit) is no match.
  bool Match(const UStringRef<UTF8>& text) const;
  bool Search(const UStringRef<UTF8>& text) const;
  // Leaves the held subject and results as they are.
  AutoUString<UTF8> Replace(const UStringRef<UTF8>& text, const UStringRef<UTF8>& format) const;

  // Sub-match n of the last Match or Search (0 the whole match); empty for a group that does not exist.
  AutoUString<UTF8> What(int n) const;
  // Byte offset in the converted subject; 0xFFFFFFFF for a group that took no part.
  uint32_t WhatPosition(unsigned n) const;

private:
  boost::regex expression_;
  mutable std::string subject_;
  mutable boost::cmatch results_;
  MatchType flags_;
};
