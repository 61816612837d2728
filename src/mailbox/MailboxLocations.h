#pragma once

// Where each mailbox item lives: on this relay's disk under the mailbox base directory, and on the parent as
// a URL under the parent's root. The two layouts are one tree, because the relay's document root is served
// as plain files: a child fetches this relay's stored files at exactly the paths built here for a parent.
// A file is named by its digest in lower-case hex (two levels of directories from its first four
// characters keep every directory below 256 entries); a certificate by its 32-bit ID. The base directory is
// the caller's: the main routine passes the document root's child "mailbox".
//
// Every function is free and stateless. Built URLs keep the parent URL's user information, since the
// request needs it; nothing here puts a URL into an exception, and URLForLog (net/URL.h) is the only form of
// these URLs that may go into a log line or an error text.

#include <cstdint>

#include "core/UString.h"
#include "crypto/Digest.h"
#include "net/URL.h"
#include "net/URLPath.h"
#include "platform/FileLocation.h"

FileLocation MailboxFileDirectory(const FileLocation& base);
// base/"files"/hex[0,2)/hex[2,4)/hex. The digest has at least two bytes.
FileLocation MailboxFileLocation(const FileLocation& base, const OpenSSLHashValue& digest);
// Beside the file: "{hex}.decrypted" and "{hex}.decryptedVDF".
FileLocation DecryptedFileLocation(const FileLocation& base, const OpenSSLHashValue& digest);
FileLocation DecryptedVDFFileLocation(const FileLocation& base, const OpenSSLHashValue& digest);
FileLocation MailboxCertificateDirectory(const FileLocation& base);
// base/"certificates"/"{id}.crt", the ID in decimal without leading zeros.
FileLocation MailboxCertificateLocation(const FileLocation& base, uint32_t certificateID);
FileLocation MailboxDatabaseLocation(const FileLocation& base);

// The parent's scheme, user information, host and port with the path "/mailbox/files/{aa}/{bb}/{hex}"; the
// parent's own path, query and fragment are dropped.
URL MailboxFileURL(const URL& parent, const OpenSSLHashValue& digest);
// "{aa}/{bb}/{hex}": relative, no leading "/".
CopiedURLPath MailboxFileURLPath(const OpenSSLHashValue& digest);
// As MailboxFileURL with "/mailbox/certificates/{id}.crt".
URL MailboxCertificateURL(const URL& parent, uint32_t certificateID);
// As MailboxFileURL with "/mailbox-request".
URL MailboxRequestURL(const URL& parent);
