#include "text/URegex.h"

#include <stdexcept>

#include "text/CharacterSet.h"
#include "text/ProcessEncodings.h"

namespace {

// Captured once: a later change of the process encoding does not reach patterns already compiled.
const IANANamedTextEncoding& MatchingEncoding() {
  static const IANANamedTextEncoding encoding = GetVDFNamedTextEncoding();
  return encoding;
}

// The whole converted text: a NUL inside it is matched like any other byte.
std::string ToMatching(const UStringRef<UTF8>& text) {
  if (text.IsEmpty())
    return std::string();
  const AutoUString<IANANamedTextEncoding> converted = Transcoder<IANANamedTextEncoding, UTF8>(
      MatchingEncoding())(text, CharacterSet::SubstituteInvalidCharacters);
  return std::string(reinterpret_cast<const char*>(converted.begin()), converted.SizeInUnits());
}

AutoUString<UTF8> FromMatching(const std::string& bytes) {
  if (bytes.empty())
    return AutoUString<UTF8>();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return Transcoder<UTF8, IANANamedTextEncoding>()(
      UStringRef<IANANamedTextEncoding>(p, p + bytes.size(), MatchingEncoding()),
      CharacterSet::SubstituteInvalidCharacters);
}

const char* Begin(const std::string& s) {
  return s.data();
}

bool EngineGaveUp(const boost::regex_error& e) {
  return e.code() == boost::regex_constants::error_complexity ||
         e.code() == boost::regex_constants::error_stack;
}

// A run of the engine that gives up (too complex, too deep) is no match, with no results.
template <class Run>
bool Guarded(boost::cmatch& results, const Run& run) {
  try {
    return run();
  } catch (const boost::regex_error& e) {
    if (!EngineGaveUp(e))
      throw;
  } catch (const std::runtime_error&) {
    // The engine reports its complexity and stack limits during a match as plain runtime errors.
  }
  results = boost::cmatch();
  return false;
}

} // namespace

URegex::URegex(const UStringRef<UTF8>& pattern, MatchType flags) : URegex(pattern, flags, 0) {}

URegex::URegex(const UStringRef<UTF8>& pattern, MatchType flags, RegexRules rules) : flags_(flags) {
  const std::string converted = ToMatching(pattern);
  expression_.assign(converted.data(), converted.data() + converted.size(),
                     static_cast<boost::regex_constants::syntax_option_type>(rules));
}

// The results point into the source's subject, so they are not copied.
URegex::URegex(const URegex& other) : expression_(other.expression_), flags_(other.flags_) {}

URegex& URegex::operator=(const URegex& other) {
  if (this != &other) {
    expression_ = other.expression_;
    flags_ = other.flags_;
    results_ = boost::cmatch();
    subject_.clear();
  }
  return *this;
}

bool URegex::Match(const UStringRef<UTF8>& text) const {
  results_ = boost::cmatch();
  subject_ = ToMatching(text);
  return Guarded(results_, [&] {
    return boost::regex_match(Begin(subject_), Begin(subject_) + subject_.size(), results_, expression_,
                              static_cast<boost::match_flag_type>(flags_));
  });
}

bool URegex::Search(const UStringRef<UTF8>& text) const {
  results_ = boost::cmatch();
  subject_ = ToMatching(text);
  return Guarded(results_, [&] {
    return boost::regex_search(Begin(subject_), Begin(subject_) + subject_.size(), results_, expression_,
                               static_cast<boost::match_flag_type>(flags_));
  });
}

AutoUString<UTF8> URegex::Replace(const UStringRef<UTF8>& text, const UStringRef<UTF8>& format) const {
  const std::string replaced = boost::regex_replace(ToMatching(text), expression_, ToMatching(format),
                                                    static_cast<boost::match_flag_type>(flags_));
  return FromMatching(replaced);
}

AutoUString<UTF8> URegex::What(int n) const {
  if (results_.empty())
    throw URegexNotInitializedError();
  // Boost reads negative indices as the prefix and suffix: those are not groups.
  if (n < 0 || static_cast<std::size_t>(n) >= results_.size())
    return AutoUString<UTF8>();
  return FromMatching(results_[n].str());
}

uint32_t URegex::WhatPosition(unsigned n) const {
  if (results_.empty())
    throw URegexNotInitializedError();
  return static_cast<uint32_t>(results_.position(n));
}
