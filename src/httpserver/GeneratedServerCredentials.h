#pragma once

// The self-signed pair a server makes for its TLS clients when it has no credentials of its own. Making one
// takes seconds of CPU, so it is kept in a file of its own between starts and made again only when that file
// cannot be used.

#include <functional>

#include "core/Bytes.h"
#include "crypto/EncryptionCredentials.h"
#include "platform/FileLocation.h"

// The pair in the file when it is a regular file of this user's alone (no group or other bits, not a link),
// holds a private key and a certificate of that key, and the certificate is valid now. Otherwise a new pair
// (GenericEncryptionCredentials) replaces the file: written beside it with mode 0600, flushed and renamed
// over it; a file that cannot be written leaves the new pair in memory only. The empty location: always new,
// nothing stored. made says which it was. goOn is asked while a new key is made (CreatePrivateKey): false
// ends the call with CreatePrivateKeyStopped and nothing stored.
EncryptionCredentials StoredGeneratedCredentials(const FileLocation& file, ConstData commonName, bool& made,
                                                 const std::function<bool()>& goOn = {});
