// Random bytes as key files and digest text: through a reading BIO (in pieces whose size comes from the
// input) into the private-key reader with a pass phrase taken from the input, through a memory BIO into the
// public-key reader, and as hex text into the digest-value maker. Only the readers' own failures may come
// out; a value made from text must show that text again in lower case. Crypto comes from
// QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "core/Hex.h"
#include "crypto/BIO.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/Digest.h"
#include "crypto/Keys.h"
#include "crypto/OpenSSLInitialization.h"

namespace {

class PieceReader : public DataReader {
public:
  PieceReader(ConstData data, uint32_t step) : data_(data), step_(step == 0 ? 1 : step) {}
  void Reset() override { at_ = 0; }
  bool Finished() const override { return at_ >= data_.Length(); }
  DataReader& operator>>(Buffer& b) override {
    uint32_t n = data_.Length() - at_;
    if (n > step_)
      n = step_;
    if (n > b.FreeLength())
      n = b.FreeLength();
    b << ConstData(data_.Start() + at_, n);
    at_ += n;
    return *this;
  }
  using DataReader::operator>>;

private:
  ConstData data_;
  uint32_t step_;
  uint32_t at_ = 0;
};

void SetUp() {
  FuzzSupport::InitializeCrypto();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  if (size < 2 || size > 65536)
    return 0;
  const uint32_t step = data[0];
  const uint32_t phraseLength = data[1] < size - 2 ? data[1] : static_cast<uint32_t>(size - 2);
  const ConstData phrase(data + 2, phraseLength);
  const ConstData rest(data + 2 + phraseLength, static_cast<uint32_t>(size - 2 - phraseLength));

  try {
    PieceReader reader(rest, step);
    AutoBIO bio = NewReadingBIO(reader);
    AutoEVP_PKEY key = ReadPrivateKey(bio.Get(), phrase);
    if (key.Get() == nullptr)
      std::abort();
  } catch (const ReadPrivateKeyFailed&) {
  } catch (const DisabledForFIPSReadFailed&) {
  }
  CryptoLib::ERR_clear_error();

  try {
    AutoBIO bio = NewBIO(rest);
    AutoEVP_PKEY key = PEMReadPublicKey(bio.Get());
    if (key.Get() == nullptr)
      std::abort();
  } catch (const PEMReadPublicKeyFailed&) {
  }
  CryptoLib::ERR_clear_error();

  static const long nids[] = {0, 3, 4, 64, 672, 673, 674, 675};
  const long nid = nids[data[0] % 8];
  try {
    const OpenSSLHashValue value = MakeOpenSSLHashValueFromHex(rest, nid);
    std::string lower(reinterpret_cast<const char*>(rest.Start()), rest.Length());
    for (auto& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.AsHexString() != lower || value.GetAlgorithm() != nid)
      std::abort();
  } catch (const InvalidHexDigit&) {
  } catch (const OpenSSLBadHashValueAlgorithm&) {
  }
  return 0;
}
