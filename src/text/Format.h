#pragma once

// "{name}" message formats. A format has a key and a text; arguments are added
// one by one with operator+ and bound to the key's variables in the order the
// variables appear in the key; the text (the key itself, or a replacement found
// for the key) is then rendered by variable name:
//
//   MakeUString(UFormat(U8("Cannot open {file}: {why}"), U8("Cannot open {file}: {why}")) + name + reason)
//
// The reserved variables {_obrace} {_cbrace} {_cr} {_lf} {_crlf} {_tab} give
// "{", "}", CR, LF, CR LF and a tab and take no argument.

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/TextReceiver.h"

class FormatOverrideContext;

// A "{" without a "}" after it, in the key or in the rendered text.
class BadFormatStringError : public DebuggableException {};
// An empty variable name, or a key's name with a byte after the first that is not a letter, digit or "_".
class ImproperFormatVariableName : public DebuggableException {};
// A reserved name that is not defined, or a name in the text that is neither reserved nor bound.
class UndefinedFormatVariable : public DebuggableException {};
// The key has more variable occurrences than there are arguments.
class TooManyFormatArguments : public DebuggableException {};
// Arguments are left over after the key's last variable.
class TooFewFormatArguments : public DebuggableException {};

// (name, value): the name views the key, the value is an argument.
using FormatBinding = std::pair<UStringRef<UTF8>, UStringRef<UTF8>>;

// One piece of a format text: a literal run of bytes, or a variable's name without its braces.
struct UFormatSegment {
  bool variable = false;
  UStringRef<UTF8> text;
};

// Walks the segments of one format text.
class UFormatIterator {
public:
  // At the first segment, or (atEnd) at the end of the text.
  explicit UFormatIterator(const UStringRef<UTF8>& format, bool atEnd = false);

  // Reads the segment that starts at the position.
  void GetNextSegment();
  // Moves to the next segment.
  UFormatIterator& operator++() {
    position_ = next_;
    GetNextSegment();
    return *this;
  }

  const UFormatSegment& Segment() const noexcept { return segment_; }
  const uint8_t* Position() const noexcept { return position_; }
  bool AtEnd() const noexcept { return position_ == format_.end(); }

private:
  UStringRef<UTF8> format_;
  const uint8_t* position_ = nullptr;
  const uint8_t* next_ = nullptr;
  UFormatSegment segment_;
};

// A UFormatIterator over a text together with the sorted bindings its variables are looked up in.
class FormattedStringIterator {
public:
  FormattedStringIterator(const UStringRef<UTF8>& text, ConstArrayOf<FormatBinding> bindings, bool atEnd)
      : segments_(text, atEnd), bindings_(bindings) {}

  FormattedStringIterator& operator++() {
    ++segments_;
    return *this;
  }
  const UFormatSegment& Segment() const noexcept { return segments_.Segment(); }
  ConstArrayOf<FormatBinding> Bindings() const noexcept { return bindings_; }
  bool operator==(const FormattedStringIterator& o) const noexcept {
    return segments_.Position() == o.segments_.Position();
  }

private:
  UFormatIterator segments_;
  ConstArrayOf<FormatBinding> bindings_;
};

// The six reserved variables, sorted by name.
ConstArrayOf<FormatBinding> ReservedFormatVariables();
// True when the name begins with "_"; ImproperFormatVariableName when it is empty.
bool IsFormatVariableNameReserved(const UStringRef<UTF8>& name);
// The rules for a variable of a key (see the exceptions above).
void CheckFormatVariableName(const UStringRef<UTF8>& name);
// The value bound to the name in a table sorted by (name, value); UndefinedFormatVariable when none. A name
// bound more than once gives the value that sorts lowest.
UStringRef<UTF8> FindFormatVariable(const UStringRef<UTF8>& name, ConstArrayOf<FormatBinding> bindings);
// A reserved variable's value, or the value bound to the name.
UStringRef<UTF8> FormatExpressionValue(const UStringRef<UTF8>& name, ConstArrayOf<FormatBinding> bindings);
// A literal's own text, or the variable's value.
UStringRef<UTF8> FormatSegmentValue(const UFormatSegment& segment, ConstArrayOf<FormatBinding> bindings);
// Binds every variable occurrence of the key to the next argument, in text order, and sorts the bindings.
// arguments and bindings have the same length.
void MakeFormatParameterBindings(const UStringRef<UTF8>& key, ConstArrayOf<UStringRef<UTF8>> arguments,
                                 ArrayOf<FormatBinding> bindings);
// The rendered text of the segments from first up to last.
AutoUString<UTF8> MakeUString(FormattedStringIterator first, FormattedStringIterator last);

// A text to render and its N sorted bindings.
template <std::size_t N>
class FormattedString {
public:
  FormattedString(const UStringRef<UTF8>& text, const std::array<FormatBinding, N>& bindings)
      : text_(text), bindings_(bindings) {}

  FormattedStringIterator begin() const { return FormattedStringIterator(text_, Bindings(), false); }
  FormattedStringIterator end() const { return FormattedStringIterator(text_, Bindings(), true); }

private:
  ConstArrayOf<FormatBinding> Bindings() const noexcept {
    return ConstArrayOf<FormatBinding>(bindings_.data(), bindings_.data() + N);
  }

  UStringRef<UTF8> text_;
  std::array<FormatBinding, N> bindings_;
};

template <std::size_t N>
AutoUString<UTF8> MakeUString(const FormattedString<N>& s) {
  return MakeUString(s.begin(), s.end());
}

// A format being filled: the key, the text to render and N argument views.
//
// It holds views only, so every text it points at must outlive the rendering. To keep it within the one
// expression that builds and renders it, the type cannot be copied or moved, its constructors are private,
// and both operator+ and MakeUString accept only a temporary (an rvalue). "auto f = UFormat(...) + a;"
// still compiles through copy elision, but f can then neither take another argument nor be rendered
// without an explicit std::move, which is the visible sign that the views' lifetimes need checking. A
// function that forwards a format takes it as FormatPlusArguments<N>&& and renders it at once.
template <std::size_t N>
class FormatPlusArguments {
public:
  FormatPlusArguments(const FormatPlusArguments&) = delete;
  FormatPlusArguments(FormatPlusArguments&&) = delete;
  FormatPlusArguments& operator=(const FormatPlusArguments&) = delete;
  FormatPlusArguments& operator=(FormatPlusArguments&&) = delete;

  const UStringRef<UTF8>& Key() const noexcept { return key_; }
  const UStringRef<UTF8>& Text() const noexcept { return text_; }
  ConstArrayOf<UStringRef<UTF8>> Arguments() const noexcept {
    return ConstArrayOf<UStringRef<UTF8>>(arguments_.data(), arguments_.data() + N);
  }

private:
  template <std::size_t>
  friend class FormatPlusArguments;
  friend FormatPlusArguments<0> UFormat(const UStringRef<UTF8>&, const UStringRef<UTF8>&,
                                        const FormatOverrideContext&);
  friend FormatPlusArguments<0> UFixedFormat(const UStringRef<UTF8>&);
  template <std::size_t M>
  friend FormatPlusArguments<M + 1> operator+(FormatPlusArguments<M>&&, const UStringRef<UTF8>&);

  FormatPlusArguments(const UStringRef<UTF8>& key, const UStringRef<UTF8>& text) noexcept requires(N == 0)
      : key_(key), text_(text) {}

  // Copies the key, the text and the earlier arguments, and appends the new one last.
  FormatPlusArguments(const FormatPlusArguments<N - 1>& previous, const UStringRef<UTF8>& argument) noexcept
      requires(N > 0)
      : key_(previous.key_), text_(previous.text_) {
    for (std::size_t i = 0; i + 1 < N; ++i)
      arguments_[i] = previous.arguments_[i];
    arguments_[N - 1] = argument;
  }

  UStringRef<UTF8> key_;
  UStringRef<UTF8> text_;
  std::array<UStringRef<UTF8>, N> arguments_{};
};

// The format with the replacement the context has for the key, else the default text.
FormatPlusArguments<0> UFormat(const UStringRef<UTF8>& key, const UStringRef<UTF8>& defaultText,
                               const FormatOverrideContext& context);
// The same with the global override context.
FormatPlusArguments<0> UFormat(const UStringRef<UTF8>& key, const UStringRef<UTF8>& defaultText);
// Key and text are both the given text; no replacement is looked up.
FormatPlusArguments<0> UFixedFormat(const UStringRef<UTF8>& text);
// The same for a zero-terminated UTF-8 text, viewed without copying.
inline FormatPlusArguments<0> UFixedFormat(const char* text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text);
  return UFixedFormat(UStringRef<UTF8>(b, b + std::strlen(text)));
}

// Adds one argument; the only way to add one.
template <std::size_t N>
FormatPlusArguments<N + 1> operator+(FormatPlusArguments<N>&& format, const UStringRef<UTF8>& argument) {
  return FormatPlusArguments<N + 1>(format, argument);
}

// Binds the arguments to the key's variables, then renders the text. Errors of the key are found before
// anything is rendered; no partial result is returned.
template <std::size_t N>
AutoUString<UTF8> MakeUString(FormatPlusArguments<N>&& format) {
  std::array<FormatBinding, N> bindings{};
  MakeFormatParameterBindings(format.Key(), format.Arguments(),
                              ArrayOf<FormatBinding>(bindings.data(), bindings.data() + N));
  return MakeUString(FormattedString<N>(format.Text(), bindings));
}
