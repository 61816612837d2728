// Random bytes as the signing code's inputs: an ASN.1 time's text into the time reader; a DER PKCS#7 into the
// reader and then its signers; a DER signer info; and two DER names (the first byte gives the first one's
// length) into the equivalence-aware name comparison, where each name must equal itself. Only the readers'
// own failures may come out. Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "crypto/ASN1Values.h"
#include "crypto/BIO.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/EquivalentSubjects.h"
#include "crypto/PKCS7.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509Stack.h"

namespace {

struct NameHolder {
  X509_NAME* name = nullptr;
  ~NameHolder() {
    if (name != nullptr)
      CryptoLib::X509_NAME_free(name);
  }
};

void ReadName(NameHolder& holder, ConstData bytes) {
  const unsigned char* in = bytes.Start();
  holder.name = CryptoLib::d2i_X509_NAME(nullptr, &in, static_cast<long>(bytes.Length()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzSupport::OnCryptoInput(data, size, [&](ConstData input) {
    {
      AutoASN1OctetString text = NewASN1OctetString(input);
      try {
        const TimeObject time = ReadASN1_TIME(text);
        FuzzSupport::Check(time.Valid() && time.zone.Seconds() == 0);
        FuzzSupport::Check(size == 13 || size == 15);
      } catch (const InvalidASN1_TIME&) {
      }
    }

    try {
      AutoBIO bio = NewBIO(input);
      AutoPKCS7 p7 = ReadPKCS7(bio);
      AutoX509ReferenceStack signers = GetSigners(p7, nullptr);
      (void)X509StackCount(signers);
    } catch (const ReadPKCS7Failed&) {
    }
    CryptoLib::ERR_clear_error();

    {
      ConstBuffer buffer(input);
      try {
        AutoPKCS7SignerInfo signer = ReadPKCS7SignerInfo(buffer);
        FuzzSupport::Check(buffer.Next() > input.Start() && buffer.Next() <= input.End());
      } catch (const ReadPKCS7SignerInfoFailed&) {
        FuzzSupport::Check(buffer.Next() == input.Start());
      }
    }
    CryptoLib::ERR_clear_error();

    if (size >= 1) {
      const uint32_t first = data[0] < size - 1 ? data[0] : static_cast<uint32_t>(size - 1);
      NameHolder a;
      NameHolder b;
      ReadName(a, ConstData(data + 1, first));
      ReadName(b, ConstData(data + 1 + first, static_cast<uint32_t>(size - 1 - first)));
      if (a.name != nullptr)
        FuzzSupport::Check(QRN_x509_name_cmp(a.name, a.name) == 0);
      if (b.name != nullptr)
        FuzzSupport::Check(QRN_x509_name_cmp(b.name, b.name) == 0);
      if (a.name != nullptr && b.name != nullptr) {
        const int ab = QRN_x509_name_cmp_internal(a.name, b.name);
        (void)QRN_x509_name_cmp(a.name, b.name);
        (void)ab;
      }
    }
    CryptoLib::ERR_clear_error();
  });
}
