#include "text/CharacterSetNames.h"

#include <unicode/uclean.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "text/CharacterSet.h"
#include "text/USAscii.h"

namespace {

// Names ICU maps to several IANA names (or none); these sets keep the converter's own name.
const char* const windows949[] = {
    "windows-949-2000", "windows-949", "KS_C_5601-1987", "KS_C_5601-1989", "KSC_5601",
    "csKSC56011987",    "korean",      "iso-ir-149",     "ms949",          "x-KSC5601"};
const char* const windows874[] = {"windows-874-2000", "windows-874-2000", "TIS-620", "windows-874", "MS874",
                                  "x-windows-874"};

template <std::size_t N>
bool InGroup(const char* name, const char* const (&group)[N]) {
  for (const char* member : group)
    if (ucnv_compareNames(name, member) == 0)
      return true;
  return false;
}

std::string IANANameOrEmptyString(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  const char* standard = ucnv_getStandardName(name.c_str(), "IANA", &status);
  if (U_SUCCESS(status) && standard)
    return standard;
  if (InGroup(name.c_str(), windows874))
    return windows874[0];
  return std::string();
}

// The name as US-ASCII bytes, or false when it holds any other character.
bool ToUSAscii(const UStringRef<UTF8>& name, AutoUString<Local8Bit>& ascii) {
  const CharacterSet usAscii("US-ASCII", CharacterSet::StopOnInvalidCharacter, true);
  return usAscii.ConvertFromUTF8(name, ascii).IsSuccess();
}

// A zero byte ends a name, as it would for ICU.
std::string AsZeroTerminated(const AutoUString<Local8Bit>& ascii) {
  std::string text(ascii.begin(), ascii.end());
  text.resize(std::strlen(text.c_str()));
  return text;
}

} // namespace

std::string StandardizedCharacterSetName(const std::string& name) {
  if (InGroup(name.c_str(), windows949))
    return windows949[0];
  std::string standard = IANANameOrEmptyString(name);
  return standard.empty() ? name : standard;
}

AutoUString<UTF8> StandardizedCharacterSetName(const UStringRef<UTF8>& name) {
  AutoUString<Local8Bit> ascii;
  if (!ToUSAscii(name, ascii))
    return MakeUString<UTF8>(name);
  const std::string standard = StandardizedCharacterSetName(AsZeroTerminated(ascii));
  return MakeUString<UTF8>(EncodingCast<UStringRef<UTF8>>(standard));
}

bool EquivalentCharacterSets(const UStringRef<UTF8>& a, const UStringRef<UTF8>& b) {
  if (a.IsEmpty() || b.IsEmpty())
    return a.IsEmpty() && b.IsEmpty();
  AutoUString<Local8Bit> asciiA, asciiB;
  if (ToUSAscii(a, asciiA) && ToUSAscii(b, asciiB)) {
    const std::string standardA = StandardizedCharacterSetName(AsZeroTerminated(asciiA));
    const std::string standardB = StandardizedCharacterSetName(AsZeroTerminated(asciiB));
    return ucnv_compareNames(standardA.c_str(), standardB.c_str()) == 0;
  }
  return EqualIgnoringCase<UTF8>(a, b);
}

std::string GetDefaultCharacterSetName() {
  return StandardizedCharacterSetName(std::string(ucnv_getDefaultName()));
}

namespace {

struct DescriptionRow {
  std::string name;
  std::string description;
};

const DescriptionRow* DescriptionTable() {
  // Built once, on first use from any thread; never destroyed before exit.
  static const DescriptionRow table[37] = {
      {"ANSI_X3.4-1968", "US-ASCII"},
      {"Big5", "Traditional Chinese, windows-950"},
      {"Big5-HKSCS", "Hong Kong Supplementary Character Set"},
      {"EUC-KR", "Korean, windows-51949"},
      {"Extended_UNIX_Code_Packed_Format_for_Japanese", "Japanese, EUC-JP"},
      {"GB_2312-80", "Chinese"},
      {"gb18030", "Simplified Chinese, windows-54936"},
      {"GB2312", "Simplified Chinese, EUC-CN"},
      {"GBK", "Simplified Chinese, windows-936"},
      {"ISO_8859-1:1987", "Latin 1"},
      {"ISO_8859-2:1987", "Latin 2"},
      {"ISO_8859-3:1988", "Latin 3"},
      {"ISO_8859-4:1988", "Latin 4"},
      {"ISO_8859-5:1988", "Cyrillic, windows-28595"},
      {"ISO_8859-6:1987", "Arabic, windows-28596"},
      {"ISO_8859-7:1987", "Greek, windows-28597"},
      {"ISO_8859-8:1988", "Hebrew, windows-28598"},
      {"ISO_8859-9:1989", "Latin 5, windows-28599"},
      {"ISO-8859-10", "Latin 6"},
      {"ISO-8859-13", "Latin 7, windows-28603"},
      {"ISO-8859-14", "Latin 8"},
      {"ISO-8859-15", "Latin 9, windows-28605"},
      {"KOI8-R", "Russian, windows-20866"},
      {"KOI8-U", "Ukrainian, windows-21866"},
      {"Shift_JIS", "Kanji, windows-932"},
      {"TIS-620", "Thai, windows-874"},
      {"windows-1250", "Latin 2 / Central European"},
      {"windows-1251", "Cyrillic"},
      {"windows-1252", "Latin 1 / Western European"},
      {"windows-1253", "Greek"},
      {"windows-1254", "Turkish"},
      {"windows-1255", "Hebrew"},
      {"windows-1256", "Arabic"},
      {"windows-1257", "Baltic"},
      {"windows-1258", "Vietnamese"},
      {"windows-874-2000", "Thai, TIS-620"},
      {"", ""},
  };
  return table;
}

} // namespace

const std::string& GetIANACharacterSetDescription(const std::string& name) {
  const DescriptionRow* row = DescriptionTable();
  for (; !row->name.empty(); ++row)
    if (row->name == name)
      return row->description;
  return row->description; // the closing row's empty text
}

void GetIANACharacterSets(std::list<std::string>& names) {
  names.clear();
  for (int32_t i = 0; i < ucnv_countAvailable(); ++i) {
    const char* available = ucnv_getAvailableName(i);
    if (!available || !*available)
      continue;
    const CharacterSet set(available, CharacterSet::StopOnInvalidCharacter, true);
    std::string iana = IANANameOrEmptyString(set.Name());
    if (!iana.empty())
      names.push_back(std::move(iana));
  }
  names.sort();
  names.unique();
}

const UStringRef<UTF8> MakeUTF8Ref(const UStringRef<IANANamedTextEncoding>& text) {
  static const IANANamedTextEncoding utf8(ConstData("UTF-8"));
  if (text.Encoding() == utf8 || NamedPointersWrapUSAscii(text.begin(), text.end()))
    return UStringRef<UTF8>(text.begin(), text.end());
  throw NamedNotIANAUTF8Encoding();
}

namespace {

bool UsableLocale(const std::string& locale) {
  return locale.size() >= 2 && locale != "POSIX";
}

} // namespace

ICUResult InitializeICU() {
  std::setlocale(LC_ALL, "");
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  std::string locale = current ? current : "";
  if (!UsableLocale(locale)) {
    if (const char* value = std::getenv("LC_CTYPE"))
      locale = value;
  }
  if (!UsableLocale(locale)) {
    if (const char* value = std::getenv("LANG"))
      locale = value;
  }
  if (!UsableLocale(locale))
    locale = "en";
  std::setlocale(LC_CTYPE, locale.c_str()); // a locale the system lacks leaves the current one

  // The C locale refuses every byte above 0x7F, and texts and paths here are UTF-8: when nothing better could
  // be had, take the C library's UTF-8 variant of it.
  current = std::setlocale(LC_CTYPE, nullptr);
  if (!current || std::strcmp(current, "C") == 0 || std::strcmp(current, "POSIX") == 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");

  ICUResult result(U_ZERO_ERROR, "u_init");
  u_init(result.StatusPointer());
  if (!result.IsSuccess())
    u_cleanup();
  return result;
}
