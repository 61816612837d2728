#pragma once

// The one-line text of a download target ("aid=42,index=null,sha1=null,size=null,url=null"), which is both
// the line of a download request body and how log lines name a download, and the names of the download
// states.

#include <cstdint>
#include <exception>

#include "core/DebuggableException.h"
#include "core/Text.h"
#include "core/UString.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadStatus.h"
#include "text/Exceptions.h"

class InvalidDownloadStateStatus : public DebuggableException {};

// "NEW" to "SUSPENDED"; InvalidDownloadStateStatus outside 0 to 6.
AutoUString<UTF8> DownloadStatusToText(DownloadStatus::State state);
// Byte for byte, case-sensitive; InvalidDownloadStateStatus for any other text.
DownloadStatus::State TextToDownloadStatus(const UStringRef<UTF8>& text);

// The field scanner's failure: no "=" where a key or value should start.
class NextKeyOrValueException : public std::exception {};

// "The hash algorithms specified for a DownloadRequestTarget must be unique."
class DownloadRequestTargetHashAlgorithmsNotUnique : public ExceptionPL {
public:
  DownloadRequestTargetHashAlgorithmsNotUnique();
};

namespace DownloadMirrorUtils {
// From a position at the line's start or at the "," that ended the previous value: the value after the
// next "=", up to the following "," or the end.
UStringRef<UTF8> NextValue(const unsigned char* from, const unsigned char* end);
// The key from the byte after the position up to the next "=".
UStringRef<UTF8> NextKey(const unsigned char* from, const unsigned char* end);
} // namespace DownloadMirrorUtils

// The SHA-1 digest (or sha1=null) third, every other hash after the url; the url percent-encoded over the
// unreserved set with lower-case escapes, so the line holds no "," or "=" inside a value.
AutoUString<UTF8> DownloadRequestTargetToText(const DownloadRequestTarget& target);
// Fields by position, hash keys by name; any failure is NotADownloadRequestTarget. A number beyond 32 bits
// (action, index) or 64 bits (size) is refused, never wrapped.
DownloadRequestTarget TextToDownloadRequestTarget(const UStringRef<UTF8>& text);
// The same line with the url in its log form (no user information): how log lines name a download.
AutoUString<UTF8> DownloadRequestTargetToLogText(const DownloadRequestTarget& target);
