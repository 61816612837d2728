#include "text/Format.h"

#include <algorithm>

#include "core/Ascii.h"
#include "text/FormatOverrides.h"

namespace {

const uint8_t* FindByte(const uint8_t* first, const uint8_t* last, uint8_t b) {
  return std::find(first, last, b);
}

} // namespace

// ---- Segments --------------------------------------------------------------------------------

UFormatIterator::UFormatIterator(const UStringRef<UTF8>& format, bool atEnd)
    : format_(format), position_(atEnd ? format.end() : format.begin()) {
  if (format_.IsEmpty())
    position_ = format_.end();
  GetNextSegment();
}

void UFormatIterator::GetNextSegment() {
  const uint8_t* const end = format_.end();
  if (position_ == end) {
    segment_ = UFormatSegment{false, UStringRef<UTF8>(position_, position_)};
    next_ = position_;
    return;
  }
  const uint8_t* const brace = FindByte(position_, end, '{');
  if (brace != position_) {
    segment_ = UFormatSegment{false, UStringRef<UTF8>(position_, brace)};
    next_ = brace;
    return;
  }
  const uint8_t* const close = FindByte(position_ + 1, end, '}');
  if (close == end)
    throw BadFormatStringError();
  segment_ = UFormatSegment{true, UStringRef<UTF8>(position_ + 1, close)};
  next_ = close + 1;
}

// ---- Variables -------------------------------------------------------------------------------

ConstArrayOf<FormatBinding> ReservedFormatVariables() {
  // Sorted by name; built once, thread-safe, never changed.
  static const FormatBinding table[] = {
      {U8("_cbrace"), U8("}")}, {U8("_cr"), U8("\r")},    {U8("_crlf"), U8("\r\n")},
      {U8("_lf"), U8("\n")},    {U8("_obrace"), U8("{")}, {U8("_tab"), U8("\t")},
  };
  return ConstArrayOf<FormatBinding>(std::begin(table), std::end(table));
}

bool IsFormatVariableNameReserved(const UStringRef<UTF8>& name) {
  if (name.IsEmpty())
    throw ImproperFormatVariableName();
  return name.begin()[0] == '_';
}

void CheckFormatVariableName(const UStringRef<UTF8>& name) {
  if (IsFormatVariableNameReserved(name)) {
    FindFormatVariable(name, ReservedFormatVariables());
    return;
  }
  const ByteSet& allowed = Ascii::Alphanumeric_();
  for (const uint8_t* p = name.begin() + 1; p < name.end(); ++p)
    if (!allowed.Contains(*p))
      throw ImproperFormatVariableName();
}

UStringRef<UTF8> FindFormatVariable(const UStringRef<UTF8>& name, ConstArrayOf<FormatBinding> bindings) {
  const FormatBinding probe(name, UStringRef<UTF8>());
  const FormatBinding* const found = std::lower_bound(bindings.begin(), bindings.end(), probe);
  if (found == bindings.end() || !(found->first == name))
    throw UndefinedFormatVariable();
  return found->second;
}

UStringRef<UTF8> FormatExpressionValue(const UStringRef<UTF8>& name, ConstArrayOf<FormatBinding> bindings) {
  if (IsFormatVariableNameReserved(name))
    return FindFormatVariable(name, ReservedFormatVariables());
  return FindFormatVariable(name, bindings);
}

UStringRef<UTF8> FormatSegmentValue(const UFormatSegment& segment, ConstArrayOf<FormatBinding> bindings) {
  if (!segment.variable)
    return segment.text;
  return FormatExpressionValue(segment.text, bindings);
}

// ---- Binding and rendering -------------------------------------------------------------------

void MakeFormatParameterBindings(const UStringRef<UTF8>& key, ConstArrayOf<UStringRef<UTF8>> arguments,
                                 ArrayOf<FormatBinding> bindings) {
  const UStringRef<UTF8>* argument = arguments.begin();
  FormatBinding* slot = bindings.begin();
  for (UFormatIterator it(key); !it.AtEnd(); ++it) {
    const UFormatSegment& segment = it.Segment();
    if (!segment.variable)
      continue;
    CheckFormatVariableName(segment.text);
    if (segment.text.begin()[0] == '_')
      continue; // reserved: takes no argument
    if (argument >= arguments.end() || slot >= bindings.end())
      throw TooManyFormatArguments();
    *slot++ = FormatBinding(segment.text, *argument++);
  }
  if (argument != arguments.end() || slot != bindings.end())
    throw TooFewFormatArguments();
  std::sort(bindings.begin(), bindings.end());
}

AutoUString<UTF8> MakeUString(FormattedStringIterator first, FormattedStringIterator last) {
  // Sized first: a page-sized text grown by doubling would pass through ever larger fresh blocks.
  uint64_t size = 0;
  for (FormattedStringIterator it = first; !(it == last); ++it)
    size += FormatSegmentValue(it.Segment(), it.Bindings()).SizeInUnits();
  AutoUString<UTF8> result;
  if (size > 0 && size <= 0xFFFFFFFFu)
    result.Reset(UTF8(), 0, static_cast<uint32_t>(size));
  for (; !(first == last); ++first) {
    const UStringRef<UTF8> value = FormatSegmentValue(first.Segment(), first.Bindings());
    if (!value.IsEmpty())
      result += value;
  }
  return result;
}

// ---- Making formats --------------------------------------------------------------------------

FormatPlusArguments<0> UFormat(const UStringRef<UTF8>& key, const UStringRef<UTF8>& defaultText,
                               const FormatOverrideContext& context) {
  return FormatPlusArguments<0>(key, context.Override(key, defaultText));
}

FormatPlusArguments<0> UFormat(const UStringRef<UTF8>& key, const UStringRef<UTF8>& defaultText) {
  return UFormat(key, defaultText, GlobalFormatOverrideContext());
}

FormatPlusArguments<0> UFixedFormat(const UStringRef<UTF8>& text) {
  return FormatPlusArguments<0>(text, text);
}
