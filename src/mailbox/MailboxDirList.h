#pragma once

// The agent's mailbox directory list: a "multipart/x-directory2" document listing one computer's files,
// rebuilt from the stored records whenever an agent asks. Its signature was made upstream over the digest
// of this very document, so the writer must reproduce upstream's bytes exactly: CR LF line ends only, the
// fixed boundary "beArMO", times in GMT, one part per reference in the references' order (a file referenced
// twice is listed twice), each part an empty header, the file's attribute lines, the reference's data in
// Base64 on one line when there is any, and an empty line.
//
// The header and each part are what the message writer (formats/MessageWriter) makes, with a break, the
// delimiter line and a break before each part. They are made here directly into one buffer, since an
// agent's list may hold thousands of parts; the general multipart writer is not used because it drops the
// last line break of each part, which these lists keep. Its refusals are kept: a part line beginning with
// the boundary line (PartContainsPartBoundary) and an attribute name holding CR or LF
// (LineContainsLineBreak). A break inside an attribute value (CR, LF or CR LF) is folded as CR LF and a tab.

#include <vector>

#include "core/ManyVersion.h"
#include "core/Streams.h"
#include "core/Time.h"
#include "crypto/Digest.h"
#include "mailbox/MailboxRecords.h"

class IANANamedTextEncoding;

// Start, the document, ReceiveEnd. A reference whose file is not in files is a requirement failure
// (RequirementFailure, logged); what was written before stays written. The encoding does not change the
// document.
void WriteMailboxDirList(DataReceiver& output, Instant actionSiteEpoch, Instant date,
                         const ManyVersionOfSize<128u>& sourceVersions,
                         const std::vector<MailboxFileReference>& references, const MailboxFileMap& files,
                         const IANANamedTextEncoding& encoding);
// The same document without an encoding to name.
void WriteMailboxDirList(DataReceiver& output, Instant actionSiteEpoch, Instant date,
                         const ManyVersionOfSize<128u>& sourceVersions,
                         const std::vector<MailboxFileReference>& references, const MailboxFileMap& files);

// Starts the hasher on the digest of the NID and writes the document into it; the digest is then
// hasher.Value(). A NID the digest registry does not know fails at the hasher's Start (NewDigestBIOFailed).
void HashMailboxDirList(OpenSSLHashReceiver& hasher, long digestNID, Instant actionSiteEpoch, Instant date,
                        const ManyVersionOfSize<128u>& sourceVersions,
                        const std::vector<MailboxFileReference>& references, const MailboxFileMap& files);
