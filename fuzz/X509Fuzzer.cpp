// Random bytes as certificates: as DER into the certificate reader, then its serial number and subject
// alternative names; as the DER form of a certificate stack, whose write-back must read again into the same
// certificates and write the same bytes; and as PEM text into the multi-certificate reader. Only the readers'
// own failures may come out. Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "crypto/BIO.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509Stack.h"
#include "trust/SubjectAltName.h"

namespace {

std::vector<unsigned char> WriteBack(STACK_OF(X509) * stack) {
  std::vector<unsigned char> bytes(X509StackWrittenSizeBound(stack));
  Buffer buffer(Data(bytes.data(), static_cast<uint32_t>(bytes.size())));
  WriteX509Stack(buffer, stack);
  FuzzSupport::Check(buffer.WrittenLength() == bytes.size());
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzSupport::OnCryptoInput(data, size, [&](ConstData input) {
    try {
      AutoX509 certificate = CreateX509(input);
      FuzzSupport::Check(certificate.Get() != nullptr);
      const int32_t serial = SerialNumber(certificate);
      (void)serial;
      try {
        const AutoUString<UTF8> names = SubjectAltName(certificate);
        (void)names;
      } catch (const GetSubjectAltName_Failed&) {
      }
    } catch (const CreateX509Failed&) {
    } catch (const SerialNumberFailed&) {
    }
    CryptoLib::ERR_clear_error();

    {
      AutoX509Stack stack = CreateX509Stack();
      ConstBuffer buffer(input);
      bool read = false;
      try {
        ReadX509Stack(buffer, stack);
        read = true;
      } catch (const ReadX509StackFailed&) {
        FuzzSupport::Check(buffer.Next() == input.Start());
      }
      if (read) {
        FuzzSupport::Check(buffer.Next() > input.Start() && buffer.Next() <= input.End());
        try {
          const std::vector<unsigned char> first = WriteBack(stack);
          AutoX509Stack again = CreateX509Stack();
          ConstBuffer reread(ConstData(first.data(), static_cast<uint32_t>(first.size())));
          ReadX509Stack(reread, again);
          FuzzSupport::Check(reread.IsEmpty());
          FuzzSupport::Check(X509StackCount(again) == X509StackCount(stack));
          FuzzSupport::Check(WriteBack(again) == first);
        } catch (const WriteX509Failed&) {
          // A certificate that decodes but has no DER form of its own.
        }
      }
    }
    CryptoLib::ERR_clear_error();

    try {
      AutoBIO bio = NewBIO(input);
      AutoX509Stack stack = PEMReadOneOrMoreX509(bio);
      FuzzSupport::Check(X509StackCount(stack) >= 1);
    } catch (const PEMReadX509Failed&) {
    }
    CryptoLib::ERR_clear_error();
  });
}
