#pragma once

// Site-file types told apart by their reserved file name extensions, and the one table between the two.

#include <cstdint>

#include "core/Text.h"

// 0 is no type; it ends the table. Numbers outside the list may be converted to it and are no type either.
enum class KelvarFileType : uint32_t {
  None = 0,
  Masthead = 1,
  Pool = 2,
  Advice = 3,
  HTML = 4,
  Text = 5,
  Log = 6,
  BackLog = 7,
  Inspector = 8,
  Notation = 9,
  Site = 10,
  Profile = 11,
  Preferences = 12,
  Miscellany = 13,
};

class AdviceFileTypes {
public:
  static constexpr KelvarFileType Masthead() noexcept { return KelvarFileType::Masthead; }
  static constexpr KelvarFileType Pool() noexcept { return KelvarFileType::Pool; }
  static constexpr KelvarFileType Advice() noexcept { return KelvarFileType::Advice; }
  static constexpr KelvarFileType HTML() noexcept { return KelvarFileType::HTML; }
  static constexpr KelvarFileType Text() noexcept { return KelvarFileType::Text; }
  static constexpr KelvarFileType Log() noexcept { return KelvarFileType::Log; }
  static constexpr KelvarFileType BackLog() noexcept { return KelvarFileType::BackLog; }
  static constexpr KelvarFileType Inspector() noexcept { return KelvarFileType::Inspector; }
  static constexpr KelvarFileType Notation() noexcept { return KelvarFileType::Notation; }
  static constexpr KelvarFileType Site() noexcept { return KelvarFileType::Site; }
  static constexpr KelvarFileType Profile() noexcept { return KelvarFileType::Profile; }
  static constexpr KelvarFileType Preferences() noexcept { return KelvarFileType::Preferences; }
  static constexpr KelvarFileType Miscellany() noexcept { return KelvarFileType::Miscellany; }

  // The type of the first row whose extension is not empty and equals the text ignoring ASCII case (the
  // leading dot is part of the text); Miscellany when no row matches.
  static KelvarFileType TypeOfExtension(const UStringRef<UTF8>& extension);
  // The extension of the first row of that type, dot included; the empty text when no row has the type.
  static const UStringRef<UTF8>& ExtensionOfType(KelvarFileType type);
};
