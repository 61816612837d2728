// Random bytes as key and certificate text: raw, or base64 inside a PEM frame that the first byte picks,
// into the private-key, public-key and certificate-list readers and, as a file, into the credentials reader;
// and as a credentials record into its reader, whose write-back must read again into the same credentials.
// Only the readers' own failures may come out. Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/Numerals.h"
#include "core/StreamReaders.h"
#include "core/Streams.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "crypto/FileBIO.h"
#include "crypto/Keys.h"
#include "crypto/PEMText.h"
#include "crypto/X509Certificate.h"
#include "formats/EncryptionCredentialsSerialize.h"

namespace {

const char* const kLabels[] = {
    "PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "PUBLIC KEY", "CERTIFICATE"};

std::string Base64(const uint8_t* data, size_t size) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t n = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0) |
                       (i + 2 < size ? uint32_t{data[i + 2]} : 0);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < size ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < size ? digits[n & 63] : '=';
    if ((i / 3 + 1) % 16 == 0)
      out += '\n';
  }
  return out;
}

// Raw bytes for an even first byte, else the rest framed as the block the first byte picks.
std::string Text(const uint8_t* data, size_t size) {
  if (size == 0 || data[0] % 2 == 0)
    return std::string(reinterpret_cast<const char*>(data), size);
  const std::string label = kLabels[(data[0] / 2) % (sizeof kLabels / sizeof kLabels[0])];
  return "-----BEGIN " + label + "-----\n" + Base64(data + 1, size - 1) + "\n-----END " + label + "-----\n";
}

const FileLocation& ScratchFile() {
  return FuzzSupport::ScratchFile("KeyFilesFuzzer");
}

std::string DER(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = CryptoLib::i2d_X509(certificate, &der);
  std::string out(reinterpret_cast<const char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
  CryptoLib::CRYPTO_free(der, __FILE__, __LINE__);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size > 65536)
    return 0;
  const std::string text = Text(data, size);
  const ConstData bytes(text.data(), static_cast<uint32_t>(text.size()));

  try {
    AutoEVP_PKEY key = ReadPrivateKeyString(bytes);
    FuzzSupport::Check(key.Get() != nullptr);
    // What was read writes and reads again.
    const std::string again = WritePrivateKeyString(key);
    AutoEVP_PKEY back = ReadPrivateKeyString(ConstData(again.data(), static_cast<uint32_t>(again.size())));
    FuzzSupport::Check(back.Get() != nullptr);
  } catch (const ReadPrivateKeyFailed&) {
  } catch (const DisabledForFIPSReadFailed&) {
  } catch (const WritePrivateKeyFailed&) {
    // A key that decodes but that the library cannot encode again.
  }
  CryptoLib::ERR_clear_error();

  try {
    AutoEVP_PKEY key = PEMReadPublicKeyString(bytes);
    FuzzSupport::Check(key.Get() != nullptr);
  } catch (const PEMReadPublicKeyFailed&) {
  }
  CryptoLib::ERR_clear_error();

  try {
    AutoX509Stack stack = PEMReadMultipleX509FromString(bytes);
    FuzzSupport::Check(X509StackCount(stack) >= 1);
  } catch (const PEMReadX509Failed&) {
  }
  CryptoLib::ERR_clear_error();

  {
    AutoBIO file = NewFileWriteBIO(ScratchFile());
    FuzzSupport::Check(CryptoLib::BIO_write(file, text.data(), static_cast<int>(text.size())) ==
                           static_cast<int>(text.size()) ||
                       text.empty());
  }
  try {
    EncryptionCredentials credentials = ReadEncryptionCredentials(ScratchFile());
    FuzzSupport::Check(credentials.privateKey.Get() != nullptr && credentials.certificate.Get() != nullptr);
  } catch (const ReadPrivateKeyFailed&) {
  } catch (const DisabledForFIPSReadFailed&) {
  } catch (const PEMReadX509Failed&) {
  }
  CryptoLib::ERR_clear_error();

  // The record reader takes the raw bytes.
  EncryptionCredentials credentials;
  try {
    ConstDataReader reader(ConstData(data, static_cast<uint32_t>(size)));
    DataSerialize(reader, credentials);
    FuzzSupport::Check(credentials.privateKey.Get() != nullptr && credentials.certificate.Get() != nullptr);
    std::string record;
    StringReceiver writer(record);
    writer.Start();
    try {
      DataSerialize(writer, credentials);
      EncryptionCredentials again;
      ConstDataReader reread(ConstData(record.data(), static_cast<uint32_t>(record.size())));
      DataSerialize(reread, again);
      FuzzSupport::Check(DER(again.certificate) == DER(credentials.certificate));
      FuzzSupport::Check(WritePrivateKeyString(again.privateKey) ==
                         WritePrivateKeyString(credentials.privateKey));
    } catch (const WritePrivateKeyFailed&) {
    } catch (const PEMWriteX509Failed&) {
    }
  } catch (const NoMoreData&) {
    FuzzSupport::Check(credentials.privateKey.Get() == nullptr && credentials.certificate.Get() == nullptr);
  } catch (const RequiredValueWouldOverflow&) {
  } catch (const ReadPrivateKeyFailed&) {
  } catch (const DisabledForFIPSReadFailed&) {
  } catch (const PEMReadX509Failed&) {
  }
  CryptoLib::ERR_clear_error();
  return 0;
}
