// Mutated key files through the loading of the relay's report decryption keys directory. The input is up to
// four files separated by "\n####\n"; the first byte says, two bits a file, whether it is named "*.pvk" or
// "*.txt" and whether group and others may read it. Each loaded key must hold both a key and a certificate,
// every "*.pvk" file must end either loaded or in exactly one "Could not load" line, no other file may be
// read, and nothing may escape. Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "FuzzSupport.h"
#include "crypto/CryptoFunctions.h"
#include "platform/NamedLogLine.h"
#include "reports/forward/ReportEncryptionKeys.h"

namespace {

constexpr char kSeparator[] = "\n####\n";
constexpr std::size_t kMostFiles = 4;

std::size_t g_failures = 0;

void CountLine(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
  const std::string text(reinterpret_cast<const char*>(line.begin()), line.SizeInUnits());
  FuzzSupport::Check(name == U8("critical"));
  if (text.rfind("Could not load encryption key from ", 0) == 0)
    ++g_failures;
  else {
    const std::string readable = " is readable by other users";
    FuzzSupport::Check(text.rfind("Encryption key ", 0) == 0 && text.size() > readable.size() &&
                       text.compare(text.size() - readable.size(), readable.size(), readable) == 0);
  }
}

FileLocation Location(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  if (size == 0 || size > 65536)
    return 0;
  const std::string& directory = FuzzSupport::ScratchDirectory("KeyDirectoryFuzzer", true);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
    std::filesystem::remove_all(entry.path(), ignored);

  const uint8_t flags = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t pvkFiles = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < kMostFiles && at <= rest.size(); ++i) {
    const std::size_t end = rest.find(kSeparator, at);
    const std::string piece = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const bool pvk = ((flags >> (2 * i)) & 1) == 0;
    const bool open = ((flags >> (2 * i)) & 2) != 0;
    const std::string path = directory + "/" + std::to_string(i) + (pvk ? ".pvk" : ".txt");
    {
      FILE* file = std::fopen(path.c_str(), "wb");
      FuzzSupport::Check(file != nullptr);
      FuzzSupport::Check(piece.empty() || std::fwrite(piece.data(), 1, piece.size(), file) == piece.size());
      std::fclose(file);
    }
    FuzzSupport::Check(::chmod(path.c_str(), open ? 0644 : 0600) == 0);
    pvkFiles += pvk ? 1 : 0;
    if (end == std::string::npos)
      break;
    at = end + sizeof kSeparator - 1;
  }

  g_failures = 0;
  SetNamedLogLineWriter(&CountLine);
  std::vector<EncryptionCredentials> keys;
  LoadPossibleRecipientsFromDirectory(keys, Location(directory));
  SetNamedLogLineWriter(nullptr);
  CryptoLib::ERR_clear_error();

  for (const EncryptionCredentials& key : keys)
    FuzzSupport::Check(key.certificate.Get() != nullptr && key.privateKey.Get() != nullptr);
  FuzzSupport::Check(keys.size() + g_failures == pvkFiles);
  // The copies are deep: they outlive the originals.
  std::vector<EncryptionCredentials> copies = keys;
  keys.clear();
  for (const EncryptionCredentials& key : copies)
    FuzzSupport::Check(CryptoLib::i2d_X509(key.certificate.Get(), nullptr) > 0);
  return 0;
}
