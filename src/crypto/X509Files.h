#pragma once

// PEM certificate files and strings: reading the first certificate or all of them, testing a file, and
// writing one certificate or a stack. The writers replace the file whole (a temporary file beside it, flushed
// and renamed over it), so a failed write, a full disk among the causes, keeps the old file and leaves no
// temporary file behind.

#include <set>
#include <string>

#include "core/Text.h"
#include "crypto/EncryptionCredentials.h"
#include "crypto/X509Stack.h"
#include "platform/FileLocation.h"

// Each reader raises OpenSSLNotInitialized before set-up, the file BIO failures for a file it cannot open and
// PEMReadX509Failed when no certificate can be read.
AutoX509 ReadX509File(const FileLocation& location);
AutoX509Stack ReadMultipleX509FromFile(const FileLocation& location);
AutoX509 ReadX509String(const std::string& text);
AutoX509 ReadX509UString(const UStringRef<UTF8>& text);
// ReadX509File of each, in the set's order; the first failure passes on.
AutoX509Stack ReadX509FilesIntoStack(const std::set<FileLocation>& locations);
// Whether ReadX509File succeeds; never raises.
bool IsValidX509File(const FileLocation& location);

// BIO_write_filenameFailed when the temporary file cannot be made (a missing or read-only directory);
// PEMWriteX509Failed when anything after that fails.
void PEMWriteX509File(X509* certificate, const FileLocation& location);
// Each certificate's PEM block followed by one "\n", in stack order; an empty stack gives an empty file.
void PEMWriteX509StackFile(STACK_OF(X509) * stack, const FileLocation& location);
