/*
 * Maps the extension of a served file to its content type, from a built-in table that a text file
 * can extend. The constructor fills the map from the table first, then either writes it out to a
 * missing file or merges an existing one. Both file steps depend on that order: one writes the
 * map, the other uses it to tell which extensions are already taken. GetContentType cuts the
 * extension with ExtType and looks it up as it stands.
 */
#include "httpserver/ReadContentType.h"

#include <string>
#include <vector>

#include "core/Ascii.h"
#include "core/TextView.h"
#include "httpserver/HTTPServerLogger.h"
#include "httpserver/internal/ContentTypeTable.h"
#include "platform/FileHelpers.h"
#include "platform/FileItem.h"
#include "platform/FileLineReader.h"
#include "platform/FileOperations.h"
#include "text/Exceptions.h"
#include "text/ProcessEncodings.h"

namespace {

using TextView::Ref;

// The pieces of a line between commas, each trimmed, the empty ones dropped.
std::vector<std::string> SplitLine(const UStringRef<UTF8>& line) {
  const ByteSet& blank = Ascii::WhiteSpace();
  std::vector<std::string> pieces;
  const unsigned char* p = line.begin();
  const unsigned char* const end = line.end();
  while (true) {
    const unsigned char* comma = p;
    while (comma != end && *comma != ',')
      ++comma;
    const unsigned char* b = p;
    const unsigned char* e = comma;
    while (b != e && blank.Contains(*b))
      ++b;
    while (e != b && blank.Contains(e[-1]))
      --e;
    // Since empty pieces are dropped, ".foo,,text/x" gives the same two pieces as ".foo , text/x".
    if (b != e)
      pieces.emplace_back(reinterpret_cast<const char*>(b), e - b);
    // Tested before p moves on, as comma + 1 would lie beyond the end of the line.
    if (comma == end)
      break;
    p = comma + 1;
  }
  return pieces;
}

} // namespace

ReadContentType::ReadContentType(const FileLocation& location) : location_(location) {
  PopulateContentTypeMap();
  if (location_.IsEmpty())
    return;
  // The table is already in the map here, so an exception from the file step costs at most the
  // extra extensions.
  try {
    UnixPlatform::UnixFileInfo info;
    info.Set(location_);
    // A file just written is not read back: it holds what the map already has.
    if (!info.Exists())
      CreateFileContentTypeMap();
    else
      PopulateContentTypeMapFromFile();
  } catch (...) {
    AutoUString<UTF8> line = MakeUString<UTF8>(U8("Creation of ContentTypeHeaders.txt failed: "));
    line += MakeDiagnosticMessage().Ref();
    HTTPServerLogger::s_logger->Debug(line.Ref());
  }
}

UStringRef<UTF8> ReadContentType::GetContentType(const FileLocation& location) const {
  const AutoUString<UTF8> extension = ExtType(location.PathRef());
  const auto found = map_.find(extension.Ref());
  return found == map_.end() ? UStringRef<UTF8>() : found->second.Ref();
}

AutoUString<UTF8> ReadContentType::ExtType(const UStringRef<UTF8>& path) {
  // The end serves as the mark for no dot found. "/www/a.tar.gz" gives ".gz", while "/a.b/readme"
  // gives ".b/readme", because slashes are not treated specially.
  const unsigned char* dot = path.end();
  for (const unsigned char* p = path.begin(); p != path.end(); ++p)
    if (*p == '.')
      dot = p;
  if (dot == path.end())
    return MakeUString(path);
  return MakeUString(UStringRef<UTF8>(dot, path.end()));
}

void ReadContentType::PopulateContentTypeMap() {
  using namespace ContentTypeTableInternal;
  // If the table repeats an extension, the later entry replaces the earlier one.
  for (std::size_t i = 0; i < kAssignmentCount; ++i)
    map_[CopiedUString<UTF8>(Ref(kAssignments[i].extension))] =
        CopiedUString<UTF8>(Ref(kAssignments[i].type));
}

void ReadContentType::CreateFileContentTypeMap() {
  // Readable by all, writable only by the server: anyone who could write it would choose the types the
  // server announces.
  UnixPlatform::CreateFile(location_, UnixPlatform::FileCreatingInfo(0644));
  std::string text;
  for (const auto& [extension, type] : map_) {
    text.append(reinterpret_cast<const char*>(extension.begin()), extension.SizeInUnits());
    text += " , ";
    text.append(reinterpret_cast<const char*>(type.begin()), type.SizeInUnits());
    text += '\n';
  }
  WriteUStringToFile(Ref(text), location_);
}

void ReadContentType::PopulateContentTypeMapFromFile() {
  // Reading the whole text first fails early on a file that cannot be read at all.
  ReadFileIntoUString(location_, GetUTF8Encoding());
  for (FileLineReader reader(location_); reader.Unfinished(); ++reader) {
    const std::vector<std::string> pieces = SplitLine(reader.Line());
    // This comes before the count of pieces, so a line for a known extension is passed over
    // silently even when malformed. Lines added earlier in this loop count as known too: of two
    // lines for ".foo", the first one wins.
    if (!pieces.empty() && map_.find(Ref(pieces[0])) != map_.end())
      continue;
    // A blank line has no pieces and a type containing a comma makes three; both are logged and
    // skipped, and reading goes on with the next line.
    if (pieces.size() != 2) {
      HTTPServerLogger::s_logger->Debug(U8("Error occurred while reading ContentTypeHeaders.txt"));
      continue;
    }
    map_[CopiedUString<UTF8>(Ref(pieces[0]))] = CopiedUString<UTF8>(Ref(pieces[1]));
  }
}
