#include "platform/AdviceFileTypes.h"

namespace {

struct Row {
  UStringRef<UTF8> extension;
  KelvarFileType type;
};

constexpr uint32_t cRowCount = 14;

// The order matters: the first row of a type gives its extension (".htm" before ".html"), and the last row
// is the end marker whose empty extension answers for unknown types. The three empty extensions never match a
// lookup by text.
struct Table {
  Row rows[cRowCount];
  Table()
      : rows{
            {U8(".vdm"), KelvarFileType::Masthead},
            {U8(".vdg"), KelvarFileType::Pool},
            {U8(".vdf"), KelvarFileType::Advice},
            {U8(".htm"), KelvarFileType::HTML},
            {U8(".html"), KelvarFileType::HTML},
            {U8(".txt"), KelvarFileType::Text},
            {U8(".log"), KelvarFileType::Log},
            {U8(".bkg"), KelvarFileType::BackLog},
            {U8(".so"), KelvarFileType::Inspector},
            {U8(".dat"), KelvarFileType::Notation},
            {UStringRef<UTF8>(), KelvarFileType::Site},
            {UStringRef<UTF8>(), KelvarFileType::Preferences},
            {UStringRef<UTF8>(), KelvarFileType::Profile},
            {UStringRef<UTF8>(), KelvarFileType::None},
        } {}
};

const Table& TheTable() {
  static const Table table;
  return table;
}

} // namespace

KelvarFileType AdviceFileTypes::TypeOfExtension(const UStringRef<UTF8>& extension) {
  for (const Row& row : TheTable().rows) {
    if (row.type == KelvarFileType::None)
      break;
    if (!row.extension.IsEmpty() && EqualIgnoringCase<UTF8>(row.extension, extension))
      return row.type;
  }
  return KelvarFileType::Miscellany;
}

const UStringRef<UTF8>& AdviceFileTypes::ExtensionOfType(KelvarFileType type) {
  const Table& table = TheTable();
  for (const Row& row : table.rows) {
    if (row.type == KelvarFileType::None)
      break;
    if (row.type == type)
      return row.extension;
  }
  return table.rows[cRowCount - 1].extension;
}
