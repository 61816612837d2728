#include "reports/PostResultsFileCounter.h"

#include <algorithm>
#include <limits>

#include "core/Numerals.h"
#include "core/UString.h"
#include "platform/FileLoop.h"

FileLocation PostResultsNumberedFile(const FileLocation& directory, unsigned long long number) {
  const auto digits = MakeAsciiHexNumeral64(number, 16);
  const ConstData text = digits;
  return directory.Child(FileName(EncodingCast<UStringRef<UTF8>>(text)));
}

PostResultsFileCounter::PostResultsFileCounter(const FileLocation& directory) : directory_(directory) {
  AdvanceToNextIn(directory);
}

void PostResultsFileCounter::AdvanceToNextIn(const FileLocation& directory) {
  std::scoped_lock hold(mutex_);
  FileLoop loop;
  // Names the locale cannot read are skipped rather than thrown: no such name is a number of ours.
  loop.InspectorStart(directory, UStringRef<UTF8>(), true, false);
  for (; loop.Unfinished(); ++loop) {
    const FileName name = loop->Name();
    if (name.IsBinary())
      continue;
    const ConstData whole = EncodingCast<ConstData>(name.NameText().Ref());
    const unsigned char* const begin = whole.Start();
    const unsigned char* const end = whole.End();
    const unsigned char* const dot = std::find(begin, end, static_cast<unsigned char>('.'));
    unsigned long long value = 0;
    if (dot == begin || TryReadAsciiHexNumeral(ConstData(begin, dot), value) != ReadNumeralResult::Read)
      continue;
    if (value == std::numeric_limits<uint64_t>::max())
      exhausted_ = true;
    else
      next_ = std::max<uint64_t>(next_, value + 1);
  }
}

FileLocation PostResultsFileCounter::Next() {
  uint64_t number = 0;
  {
    std::scoped_lock hold(mutex_);
    if (exhausted_)
      throw PostResultsFileCounterExhausted();
    number = next_;
    if (number == std::numeric_limits<uint64_t>::max())
      exhausted_ = true;
    else
      ++next_;
  }
  return PostResultsNumberedFile(directory_, number);
}
