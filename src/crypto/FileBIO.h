#pragma once

// The crypto library's file BIOs, through which the PEM file operations read and write: each owns the file
// it opened and closes it when freed. The write form truncates at once, so a write that fails after it leaves
// a short file: writers that must keep the old file write elsewhere first (X509Files.h).

#include "crypto/BIO.h"
#include "crypto/OpenSSLError.h"
#include "platform/FileLocation.h"

class BIO_read_filenameFailed : public OpenSSLError {};
class BIO_write_filenameFailed : public OpenSSLError {};

AutoBIO NewFileReadBIO(const FileLocation& location);
// Creates the file or empties it.
AutoBIO NewFileWriteBIO(const FileLocation& location);
