#include "gather/GatherFileReading.h"

#include <unistd.h>

#include "platform/FileHelpers.h"
#include "platform/FileItem.h"
#include "platform/FileReader.h"

namespace GatherFileReading {

void TreeParser::StartElement(const UStringRef<UTF8>& name,
                              const std::vector<const XMLAttributePL*>& attributes) {
  if (OpenElements().size() >= kMaxDepth)
    throw NestingTooDeep();
  XMLTreeParserPL::StartElement(name, attributes);
}

void ParseFile(const FileLocation& file, SimpleXMLParserPL& parser) {
  FileReadingPath path(file, false);
  FileReader reader(path, 0);
  if (path.Length() != FileReadingPath::cUnknownLength && path.Length() > kMaxFileBytes)
    throw FileTooLarge();
  unsigned char chunk[16384];
  uint64_t total = 0;
  while (reader.Unfinished()) {
    Buffer buffer(chunk, chunk + sizeof chunk);
    reader >> buffer;
    const auto count = static_cast<uint64_t>(buffer.Next() - chunk);
    // The file may have grown since its length was taken.
    total += count;
    if (total > kMaxFileBytes)
      throw FileTooLarge();
    if (count == 0)
      break;
    parser.Parse(UStringRef<UTF8>(chunk, buffer.Next()));
  }
}

void ReplaceFile(const FileLocation& file, const std::function<void(DataReceiver&)>& write) {
  FileReplacingDataSink sink;
  try {
    write(sink.InDirectory(file, file.Parent()));
  } catch (...) {
    // A failed rename leaves the closed temporary file, which the sink no longer removes: each failed
    // write would leave a copy of the whole file behind.
    const FileLocation temporary = sink.TemporaryLocation();
    sink.Reset();
    if (!temporary.IsEmpty())
      ::unlink(temporary.LibPath().CString());
    throw;
  }
}

bool Exists(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  return info.Exists();
}

} // namespace GatherFileReading
