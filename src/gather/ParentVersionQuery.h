#pragma once

// The small questions to the parent about a site's version: a GET to the parent's gather command path with
// a command word, answered by one header holding a decimal number. The gather state asks for the version
// the parent expects when its stored one has grown old; a child's "-rootversion" is passed up the same way.

#include <cstddef>
#include <cstdint>

#include "core/DebuggableException.h"
#include "core/UString.h"
#include "net/URL.h"
#include "relay/RelayHTTPRequester.h"

class UnableToGetVersionFromParent : public DebuggableException {};

namespace ParentVersionQuery {
// An answer (fields and body) beyond this many bytes fails the question.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
} // namespace ParentVersionQuery

// The parent's answer header value (its name compared ignoring letter case). Raises on a transfer failure,
// an answer over the limit, and an answer without the header or with an empty value ("Parent response did
// not contain a site version").
AutoUString<UTF8> RequestVersionFromParent(const URL& siteURL, const char* command, const char* header,
                                           bool useCRC, const RelayHTTPRequester& requester);
// "-siteversion": the version (or CRC) the parent expects of the site. Every failure is logged to
// "critical" and raised as UnableToGetVersionFromParent.
uint32_t GetExpectedVersionOfParent(const URL& siteURL, bool useCRC, const RelayHTTPRequester& requester);
