#pragma once

// The passwords and tokens of a fixed list of settings that are still plain text in the relay's own
// configuration file move into the relay's password file in their stored (obfuscated) form; the setting
// stays behind with an empty value. Run once at start-up, after the password file's entries were brought to
// the current form.

namespace textobfuscator {

// Every listed setting in turn. A value the password file does not take stays where it is, for the next
// start to try again; an error of the settings, of Obfuscate (LegacyObfuscationException for a value in the
// older form) or of the password file passes and leaves the later settings as they are. No message carries
// a value.
void CheckAndObfuscatePasswords();

} // namespace textobfuscator
