#pragma once

// The name helpers of FileName (declared with the locations in platform/FileLocation.h), their errors, and
// the wildcard rule that names and directory loops share.

#include <exception>

#include "core/Bytes.h"
#include "platform/AdviceFileTypes.h"
#include "platform/FileLocation.h"

// The name does not begin with the prefix that was to be cut off.
class PrefixDoesNotMatch : public std::exception {
public:
  const char* what() const noexcept override;
};
// The name does not end with the extension that was to be cut off.
class ExtensionDoesNotMatch : public std::exception {
public:
  const char* what() const noexcept override;
};
// A name that cannot serve: nothing left after a cut, no leading digits, too short for what is read from it.
class IllegalFileName : public std::exception {
public:
  const char* what() const noexcept override;
};

namespace UnixPlatform {
// The whole name against the pattern, byte by byte and case-sensitively: "?" is any one byte, "*" any run of
// bytes (the empty run too), every other byte itself. A pattern byte that equals the name's byte is taken as
// that byte before it is taken as a wildcard, so "*" and "?" in a name match themselves first.
bool MatchesWildCard(ConstData name, ConstData pattern);
} // namespace UnixPlatform
