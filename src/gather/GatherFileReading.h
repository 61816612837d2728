#pragma once

// The reading and replacing shared by the gather machinery's own XML files (the site-ID map, the gather
// state). Their content grows with what children ask for, so a file is refused by its size before anything
// of it is read, and by its nesting before a deep tree is built: copying and destroying an element tree
// recurses, and a gather thread's stack is not the main thread's.

#include <cstdint>
#include <functional>

#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "formats/SimpleXMLParserPL.h"
#include "platform/FileLocation.h"

namespace GatherFileReading {

// Far above any real file: 65,536 sites of a long URL each.
constexpr uint64_t kMaxFileBytes = 64ull << 20;
constexpr std::size_t kMaxDepth = 256;

class FileTooLarge : public DebuggableException {};
class NestingTooDeep : public DebuggableException {};

class TreeParser : public XMLTreeParserPL {
public:
  // NestingTooDeep beyond kMaxDepth open elements.
  void StartElement(const UStringRef<UTF8>& name,
                    const std::vector<const XMLAttributePL*>& attributes) override;
};

// Feeds the whole file to the parser: FileTooLarge for a file above kMaxFileBytes (judged by its length
// before any byte is read, and by what arrives), file errors as they come.
void ParseFile(const FileLocation& file, SimpleXMLParserPL& parser);

// Replaces the file with what the writer sends (a temporary file beside it, flushed, renamed over it). On
// any error the old file stays and the temporary one is removed; the error passes out.
void ReplaceFile(const FileLocation& file, const std::function<void(DataReceiver&)>& write);

// Whether anything (a dangling link too) is at the location.
bool Exists(const FileLocation& location);

} // namespace GatherFileReading
