#pragma once

// The binary record of credentials: the certificate's PEM text, then the key's clear PKCS#8 PEM text, each
// a 32-bit little-endian byte count and the bytes.

#include "core/Streams.h"
#include "crypto/EncryptionCredentials.h"

// OpenSSLNotInitialized before set-up; PEMWriteX509Failed / WritePrivateKeyFailed for a part that cannot be
// encoded (a null one among them), before anything is written.
void DataSerialize(DataWriter& writer, const EncryptionCredentials& credentials);
// Both texts are read and parsed before either part is replaced: a cut record raises the reader's error
// (NoMoreData), a bad part PEMReadX509Failed or ReadPrivateKeyFailed, and the credentials keep both old
// parts.
void DataSerialize(DataReader& reader, EncryptionCredentials& credentials);
