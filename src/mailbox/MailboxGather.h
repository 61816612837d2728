#pragma once

// The exchange with the parent for one batch of mailboxes: the request posted to "/mailbox-request", the
// binary answer read whole, and one GET for each file and certificate the answer names that is not on disk
// yet. Nothing here touches the mailbox database; the caller commits the answer.
//
// Everything the parent sends is bounded before it is held or written: the answer to the server's body
// limit ("HTTPServer" "BodySizeLimit"), a file to the size its record names (else the same limit), a
// certificate to kMaxCertificateBytes. Downloads go to a temporary file in the target's own directory,
// which is renamed over the target only once it is whole and checked (a file by its SHA-1, a certificate by
// reading it as X.509), so a reader of the tree never sees a part and a rename never crosses file systems.
// A file is named by its digest; a digest that is not 20 bytes names no place in the tree and is refused
// before anything is fetched.

#include <cstdint>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Streams.h"
#include "crypto/Digest.h"
#include "mailbox/MailboxRequest.h"
#include "mailbox/MailboxResponse.h"
#include "net/HTTPRequest.h"
#include "net/HTTPRequester.h"
#include "net/URL.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"

// A downloaded file whose SHA-1 is not the one its record names (or a record whose digest is no SHA-1).
class MailboxFileHashMismatch : public DebuggableException {};
// A downloaded certificate that does not read as an X.509 certificate.
class MailboxCertificateInvalid : public DebuggableException {};

inline constexpr uint64_t kMaxCertificateBytes = 1024 * 1024;

// The parent's answer, returned once every file and certificate it names is on disk. Any failure ends the
// whole gather; what was placed before it stays.
MailboxResponse ProcessMailboxGather(const MailboxRequest& request, const URL& parent,
                                     const FileLocation& base, const HTTPRequester& requester,
                                     const UnixPlatform::Event& stop, bool verifyExisting);

// Makes the file of that SHA-1 present at its MailboxFileLocation: trusted as it is unless verifyExisting,
// then kept only when its digest matches. The body is held to bodyLimit bytes.
void GatherMailboxFile(const OpenSSLHashValue& sha1, const URL& parent, const FileLocation& base,
                       const HTTPRequester& requester, const UnixPlatform::Event& stop, bool verifyExisting,
                       uint64_t bodyLimit);
// The same held to the server's body limit.
void GatherMailboxFile(const OpenSSLHashValue& sha1, const URL& parent, const FileLocation& base,
                       const HTTPRequester& requester, const UnixPlatform::Event& stop, bool verifyExisting);

// Makes the certificate present at its MailboxCertificateLocation; with verifyExisting an existing one is
// kept only when it reads as X.509.
void GatherMailboxCertificate(uint32_t certificateID, const URL& parent, const FileLocation& base,
                              const HTTPRequester& requester, const UnixPlatform::Event& stop,
                              bool verifyExisting);

// The size a file's record names ("Size", decimal), when it names one that reads.
NullOr<uint64_t> MailboxFileSize(const MailboxFile& file);
