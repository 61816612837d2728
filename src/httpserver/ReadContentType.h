#pragma once

// The "Content-Type" of a served file, chosen by its extension. The table is built in; a server whose
// configuration names a content-type file also writes the table there when nothing is there yet, or else
// reads it to learn further extensions (never to change a built-in one), so an operator can add types
// without a new build. Filled once at construction and only read afterwards, so lookups take no lock.

#include <map>

#include "core/UString.h"
#include "platform/FileLocation.h"

class ReadContentType {
public:
  using Map = std::map<CopiedUString<UTF8>, CopiedUString<UTF8>, std::less<>>;

  // The built-in table, then the file step when location is not empty. Never fails: a failure of the
  // file step is logged at debug and what the map holds by then stays in force.
  explicit ReadContentType(const FileLocation& location);
  ReadContentType(const ReadContentType&) = delete;
  ReadContentType& operator=(const ReadContentType&) = delete;

  // The type of the location's extension (exact case), or the empty view: no type. Views into the map.
  UStringRef<UTF8> GetContentType(const FileLocation& location) const;
  const Map& Types() const noexcept { return map_; }

  // The text from the last "." of the whole path to its end, or all of it when it holds no ".".
  static AutoUString<UTF8> ExtType(const UStringRef<UTF8>& path);

private:
  void PopulateContentTypeMap();
  // The map as lines "{extension} , {type}\n" in map order, into a file created 0644.
  void CreateFileContentTypeMap();
  void PopulateContentTypeMapFromFile();

  Map map_;
  FileLocation location_;
};
