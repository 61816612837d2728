#include "formats/EncryptionCredentialsSerialize.h"

#include <string.h>

#include <string>

#include "core/TextView.h"
#include "crypto/PEMText.h"
#include "formats/DataSerialize.h"

namespace {

using TextView::Bytes;

// The key's text is wiped from memory once used.
struct WipedText {
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() {
    if (!text.empty())
      ::explicit_bzero(text.data(), text.size());
  }
  ConstData Bytes() const noexcept { return ConstData(text.data(), static_cast<uint32_t>(text.size())); }
  std::string text;
};

} // namespace

void DataSerialize(DataWriter& writer, const EncryptionCredentials& credentials) {
  const std::string certificate = PEMWriteX509String(credentials.certificate);
  WipedText key;
  key.text = WritePrivateKeyString(credentials.privateKey);
  DataSerialize(writer, certificate);
  DataSerialize(writer, key.text);
}

void DataSerialize(DataReader& reader, EncryptionCredentials& credentials) {
  std::string certificateText;
  WipedText keyText;
  DataSerialize(reader, certificateText);
  DataSerialize(reader, keyText.text);
  AutoX509 certificate = PEMReadX509String(Bytes(certificateText));
  AutoEVP_PKEY key = ReadPrivateKeyString(keyText.Bytes());
  credentials.certificate = std::move(certificate);
  credentials.privateKey = std::move(key);
}
