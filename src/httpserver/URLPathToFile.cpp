/*
 * Walks the URL path from the root one component at a time, each accepted name becoming the
 * directory for the next. A name is read as UTF-8 first and, where that finds no regular file, in
 * the fall-back encoding. The first component that fails ends the walk with its status.
 */
#include "httpserver/URLPathToFile.h"

#include <sys/stat.h>

#include <algorithm>

#include "net/URLEncoder.h"
#include "platform/FileItem.h"
#include "platform/SafeSubLocation.h"
#include "text/EncodingValidation.h"
#include "text/ProcessEncodings.h"

namespace {

// A name that would climb, or would be read as more than one component or as a shorter one by the system.
bool IsRefusedName(const UStringRef<UTF8>& name) {
  if (name == U8(".."))
    return true;
  // Tested on the decoded name, so "a%2Fb" is caught as "a/b".
  return std::any_of(name.begin(), name.end(),
                     [](unsigned char c) { return c == '/' || c == '\\' || c == '\0'; });
}

} // namespace

bool IsExistingRegularFile(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  const uint32_t kind = info.GetKind();
  if (kind != UnixPlatform::UnixFileInfo::kNotALink && kind != UnixPlatform::UnixFileInfo::kLink)
    return false;
  return S_ISREG(info.TargetStatus().st_mode);
}

URLPathToFileResult MapURLPathToFile(const FileLocation& root, const URLPath& path,
                                     const IANANamedTextEncoding& encoding) {
  // With UTF-8 itself a second reading would give nothing new.
  const bool fallBack = !(encoding == GetUTF8Encoding());
  URLPathToFileResult result;
  FileLocation location = root;
  try {
    for (URLPathLoop loop(path, URLPathLoop::AtStart()); !loop.Finished(); ++loop) {
      const URLEncodedData component(loop.Current().Name());
      AutoUString<UTF8> name = component.DecodedUText();
      std::optional<FileLocation> candidate;
      if (ValidateEncoding(name.Ref()).IsSuccess()) {
        try {
          // A throw here only leaves the candidate empty, so the fall-back still gets its turn.
          candidate = MakeSafeSubLocation(location, name.Ref());
        } catch (const IllegalFileName&) {
        }
      }
      // A directory is no regular file, so the fall-back reading replaces it even where it exists.
      if (fallBack && (!candidate || !IsExistingRegularFile(*candidate))) {
        name = component.DecodedUTextWithEncoding(encoding);
        candidate.reset();
        // Refused before it is placed, so ".." is answered 400 in either reading.
        if (!IsRefusedName(name.Ref()))
          candidate = MakeSafeSubLocation(location, name.Ref());
      }
      // Comes before the test for a missing candidate, which would turn a refused name's 400 into
      // 404.
      if (IsRefusedName(name.Ref())) {
        result.status = 400;
        return result;
      }
      if (!candidate) {
        result.status = 404;
        return result;
      }
      location = *candidate;
    }
  } catch (const IllegalFileName&) {
    result.status = 404;
    return result;
  } catch (...) {
    result.status = 400;
    return result;
  }
  result.location = location;
  return result;
}
