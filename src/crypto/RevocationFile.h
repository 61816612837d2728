#pragma once

// The revocation store kept in one file across restarts: the store's serialised form (DER, whatever the
// file's name says). An empty file stands for an empty store; an empty store is never written.

#include "core/DebuggableException.h"
#include "crypto/X509RevocationStore.h"
#include "platform/FileLocation.h"

// The file is too large to be read into memory.
class RevocationStoreTooLarge : public DebuggableException {};

// Replaces the store's content by the file's lists; a file that cannot be found leaves the store untouched.
// A damaged file raises ReadX509_CRLStackFailed and leaves the store empty.
void LoadRevocations(const FileLocation& file, X509RevocationStore& store);
// Replaces the file by the store's form through a temporary beside it, synced before it is moved over the
// file; nothing for an empty store. Saves of the process run one at a time; a failed save removes its
// temporary and leaves the old file.
void StoreRevocations(const FileLocation& file, X509RevocationStore& store);
