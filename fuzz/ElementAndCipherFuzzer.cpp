// Random bytes as stream input of the crypto layer: one ASN.1 element read from a stream, a mapped digest
// record, and cipher text under a fixed key. The element reader must take exactly the element and never a
// byte past it, hold no more than twice what arrived plus one 64 KiB piece, agree with itself whether the
// bytes come at once or one to nine at a time, agree with the library's own header parser on the
// elements it accepts, and, given a maximum, read the same element when it fits and refuse it otherwise,
// holding no more than the maximum. A mapped record read must write and read back the same; a cipher text
// that decrypts must encrypt back to itself. Only the readers' own failures may come out. Crypto comes from
// QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <openssl/asn1.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/StreamReaders.h"
#include "crypto/ASN1Reading.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/SymmetricCipher.h"
#include "formats/FormatError.h"
#include "trust/MappedHashValue.h"

namespace {

using FuzzSupport::Check;

// "" for an element read, else the failure; the element's bytes in `element`.
std::string ReadElement(DataReader& reader, std::string& element, uint32_t arrived) {
  ExpandableBuffer<512> buffer;
  std::string outcome;
  try {
    ReadASN1(reader, buffer);
  } catch (const ASN1Decode_Failed&) {
    outcome = "decode";
  } catch (const NoMoreData&) {
    outcome = "end";
  }
  element = MakeString(buffer.Written());
  Check(buffer.Storage().Length() <= 2ull * arrived + 65536 + 512);
  return outcome;
}

void Elements(ConstData input, uint32_t seed) {
  FuzzSupport::PieceReader pieces(input, seed);
  std::string element;
  const std::string outcome = ReadElement(pieces, element, input.Length());
  Check(element.size() <= input.Length());
  Check(ConstData(element.data(), static_cast<uint32_t>(element.size())) ==
        input.BoundedHead(element.size()));
  if (outcome.empty())
    Check(pieces.Taken() == element.size());
  else
    Check(pieces.Taken() <= input.Length());

  ConstDataReader whole(input);
  std::string again;
  Check(ReadElement(whole, again, input.Length()) == outcome);
  if (outcome.empty()) {
    Check(again == element);
    // Nothing past the element was taken.
    BufferOfSize<1> next;
    whole >> next;
    Check(next.WrittenLength() == (element.size() < input.Length() ? 1u : 0u));

    // The library's header parser reads the same element (tags that fit its int only).
    // It wants a byte after long-form length octets even when the content is empty: one is added.
    const std::string padded = element + '\0';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(padded.data());
    uint32_t identifier = 1;
    if ((p[0] & 0x1F) == 0x1F)
      while (p[identifier++] & 0x80) {
      }
    if (identifier <= 4) {
      long length = 0;
      int tag = 0, cls = 0;
      const unsigned char* q = p;
      const int ret = ::ASN1_get_object(&q, &length, &tag, &cls, static_cast<long>(padded.size()));
      Check((ret & 0x80) == 0);
      Check(static_cast<std::size_t>(q - p) + static_cast<std::size_t>(length) == element.size());
    }
  }
  // With a maximum: the same element when it fits, else refused, and never more held than it allows.
  const uint32_t maximum = 1 + seed % 600;
  {
    FuzzSupport::PieceReader limited(input, seed);
    ExpandableBuffer<512> buffer;
    std::string limitedOutcome;
    try {
      ReadASN1(limited, buffer, maximum);
    } catch (const ASN1Decode_Failed&) {
      limitedOutcome = "decode";
    } catch (const NoMoreData&) {
      limitedOutcome = "end";
    }
    Check(buffer.WrittenLength() <= maximum && buffer.Storage().Length() <= std::max<uint32_t>(512, maximum));
    if (outcome.empty() && element.size() <= maximum)
      Check(limitedOutcome.empty() && MakeString(buffer.Written()) == element);
    else if (outcome.empty() || outcome == "decode")
      Check(limitedOutcome == "decode");
    else
      Check(limitedOutcome == "end" || limitedOutcome == "decode");
  }
  // The length field alone, behind a one-byte identifier.
  if (input.Length() >= 1 && (input[0] & 0x1F) != 0x1F) {
    FuzzSupport::PieceReader lengthReader(ConstData(input.Start() + 1, input.End()), seed);
    try {
      const unsigned long length = ReadASN1Length(lengthReader);
      // A length that reads leaves only the content to fail.
      if (outcome.empty())
        Check(1 + lengthReader.Taken() + length == element.size());
      else
        Check(outcome == "end");
    } catch (const ASN1Decode_Failed&) {
      Check(outcome == "decode");
    } catch (const NoMoreData&) {
      Check(outcome == "end");
    }
  }
}

std::string Record(const MappedOpenSSLHashValue& value) {
  std::string out;
  StringReceiver collect(out);
  collect.Start();
  DataSerialize(collect, value);
  collect.ReceiveEnd();
  return out;
}

void MappedRecord(ConstData input) {
  ConstDataReader reader(input);
  MappedOpenSSLHashValue value;
  try {
    DataSerialize(reader, value);
  } catch (const FormatError&) {
    return;
  } catch (const NoMoreData&) {
    return;
  } catch (const OpenSSLBadHashValueAlgorithm&) {
    return;
  }
  const std::string first = Record(value);
  Check(first.size() <= input.Length());
  ConstDataReader back(ConstData(first.data(), static_cast<uint32_t>(first.size())));
  MappedOpenSSLHashValue read;
  DataSerialize(back, read);
  Check(back.Finished());
  Check(Record(read) == first);
  for (const auto& [a, b] : {std::pair(value.TryGetSHA256(), read.TryGetSHA256()),
                             std::pair(value.TryGetSHA1(), read.TryGetSHA1())}) {
    Check(a.IsNull() == b.IsNull());
    if (!a.IsNull())
      Check(ConstData(a.Value()) == ConstData(b.Value()) &&
            a.Value().GetAlgorithm() == b.Value().GetAlgorithm());
  }
}

void CipherText(ConstData input) {
  static const SymmetricKeyAndIV key = [] {
    SymmetricKeyAndIV k(CryptoLib::EVP_aes_256_cbc());
    for (std::size_t i = 0; i < k.key.size(); ++i)
      k.key[i] = static_cast<unsigned char>(i * 7 + 1);
    for (std::size_t i = 0; i < k.iv.size(); ++i)
      k.iv[i] = static_cast<unsigned char>(i * 13 + 5);
    return k;
  }();
  std::vector<unsigned char> plain;
  try {
    plain = Decrypt(input, key);
  } catch (const FlushBIOFailed&) {
    return;
  }
  Check(input.Length() % 16 == 0 && input.Length() != 0);
  Check(plain.size() < input.Length() && plain.size() + 16 >= input.Length());
  const std::vector<unsigned char> again =
      Encrypt(ConstData(plain.data(), static_cast<uint32_t>(plain.size())), key);
  Check(ConstData(again.data(), static_cast<uint32_t>(again.size())) == input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size < 1 || size > (1u << 20))
    return 0;
  const ConstData input(data + 1, static_cast<uint32_t>(size - 1));
  Elements(input, data[0] * 2654435761u + 1);
  MappedRecord(input);
  CipherText(input);
  return 0;
}
