#pragma once

// The credential check of the manual key exchange: HTTP Basic with the fixed user "rover" and either the
// configured password or a line of the one-time password file, which is then removed from it. An operator
// writes the file, one password per line; the relay only ever shortens it.
//
// A used password must never admit a second request, also when two present it at once: the scan and the
// rewrite run under the caller's mutex, and the file is replaced only after the whole scan (a temporary
// beside it, fsynced, then renamed), so a failure leaves it as it was. The comparisons take a time that
// does not depend on where a guess first differs.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/UString.h"
#include "platform/FileLocation.h"
#include "text/Exceptions.h"

// The one-time password file is larger than the relay reads (kMaximumOneTimePasswordFile).
class OneTimePasswordFileTooLarge : public ExceptionPL {
public:
  OneTimePasswordFileTooLarge();
};

inline constexpr std::size_t kMaximumOneTimePasswordFile = 16u * 1024u * 1024u;
// An "Authorization" field longer than this is refused unread.
inline constexpr std::size_t kMaximumAuthorizationField = 8u * 1024u;
inline constexpr std::string_view kManualKeyExchangeUser = "rover";

// The time taken depends on the lengths only, not on where the texts first differ.
bool ConstantTimeEquals(std::string_view expected, std::string_view given) noexcept;

// The file's content without every line equal to the password, and whether one was. A line ends at "\n"
// (a "\r" before it belongs to the break); each kept line is written back with "\n".
struct OneTimePasswordScan {
  bool found = false;
  std::string kept;
};
OneTimePasswordScan RemoveOneTimePassword(std::string_view content, std::string_view password);

// Under the caller's mutex: removes every line equal to the password from the file and answers whether there
// was one; the file is rewritten only then. False for a missing file and for an empty password (a blank line
// is no password). OneTimePasswordFileTooLarge, or the file error, when it cannot be read or replaced.
bool ConsumeOneTimePassword(const FileLocation& file, std::string_view password);

// The whole check of an "Authorization" value: "Basic " (case-sensitive), Base64 of "rover:" and the
// password; the configured password (empty: none) is tried first and leaves the file alone.
bool VerifyManualKeyExchangeCredentials(std::string_view authorization, std::string_view configured,
                                        const FileLocation& file, std::mutex& fileMutex);
