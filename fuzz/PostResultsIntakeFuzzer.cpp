// Bodies as a child posts them, through the report processor into report directories of the target's own:
// the input describes a body, nested as deep as it likes (plain bytes, archives of sections, the uncompressed
// wrapper, compressed files, files encrypted to the target's test identity, and raw bytes that may be any of
// these damaged or cut), and whether the processor holds the identity's key and which writer it feeds. Every
// failure must be one the processor may raise; afterwards no temporary file is left, and nothing but numbered
// files lies in the report directories (and nothing at all outside them). Crypto comes from
// QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "FuzzSupport.h"
#include "core/Compression.h"
#include "core/StreamReaders.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "platform/NamedLogLine.h"
#include "reports/PostResultsFileCounter.h"
#include "reports/PostResultsFileLocations.h"
#include "reports/PostResultsProcessor.h"
#include "reports/PostResultsWriter.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"
#include "reports/forward/ReportFileFormats.h"
#include "sitefiles/CompressedFile.h"

namespace {

using FuzzSupport::Check;

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const unsigned char*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

const std::string& Root() {
  return FuzzSupport::ScratchDirectory("qrn-intake-fuzz-", true);
}

const char* const kDirectories[] = {"BufferDir",
                                    "BufferDir/ForwardingBufferDir",
                                    "BufferDir/TemporaryDir",
                                    "BufferDir/Debug",
                                    "FastBufferDir",
                                    "Copies",
                                    "FastCopies"};

class FuzzLocations : public PostResultsFileLocations {
public:
  FuzzLocations()
      : collection_(Loc(Root() + "/BufferDir")), normal_(collection_), fast_(Loc(Root() + "/FastBufferDir")),
        forwarding_(ForwardingDirectory()) {}

  bool copies = false;

  FileLocation TemporaryDirectory() const override { return FileLocation(collection_, U8("TemporaryDir")); }
  FileLocation NormalCollectionDirectory() const override { return collection_; }
  FileLocation FastCollectionDirectory() const override { return Loc(Root() + "/FastBufferDir"); }
  FileLocation ForwardingDirectory() const override {
    return FileLocation(collection_, U8("ForwardingBufferDir"));
  }
  FileLocation DebugDirectory() const override { return FileLocation(collection_, U8("Debug")); }
  NullOr<FileLocation> NormalInputCarbonCopyDirectory() const override {
    return copies ? NullOr<FileLocation>(Loc(Root() + "/Copies")) : NullOr<FileLocation>();
  }
  NullOr<FileLocation> FastInputCarbonCopyDirectory() const override {
    return copies ? NullOr<FileLocation>(Loc(Root() + "/FastCopies")) : NullOr<FileLocation>();
  }
  NullOr<FileLocation> NormalRawCarbonCopyDirectory() const override { return {}; }
  NullOr<FileLocation> FastRawCarbonCopyDirectory() const override { return {}; }
  FileLocation NextNormalCollectionDirectoryFile() override { return normal_.Next(); }
  FileLocation NextFastCollectionDirectoryFile() override { return fast_.Next(); }
  FileLocation NextForwardingDirectoryFile() override { return forwarding_.Next(); }
  NullOr<FileLocation> NextNormalRawCarbonDirectoryFile() override { return {}; }
  NullOr<FileLocation> NextFastRawCarbonDirectoryFile() override { return {}; }

private:
  FileLocation collection_;
  PostResultsFileCounter normal_;
  PostResultsFileCounter fast_;
  PostResultsFileCounter forwarding_;
};

// The target's test identity, made once with the command-line tool (1024-bit: the time goes to parsing).
const std::vector<EncryptionCredentials>& Keys() {
  static const std::vector<EncryptionCredentials> keys = [] {
    const std::string base = Root() + "/identity";
    const std::string command =
        "openssl req -x509 -newkey rsa:1024 -nodes -days 30 -subj /CN=intake-fuzz -keyout " + base +
        ".key -out " + base + ".crt >/dev/null 2>&1 && cat " + base + ".key " + base + ".crt > " + base +
        ".pvk";
    Check(std::system(command.c_str()) == 0);
    std::vector<EncryptionCredentials> made{ReadEncryptionCredentials(Loc(base + ".pvk"))};
    for (const char* suffix : {".key", ".crt", ".pvk"})
      std::filesystem::remove(base + suffix);
    return made;
  }();
  return keys;
}

std::string Section(const std::string& document) {
  std::string out = "PRFILE:";
  const uint64_t n = document.size();
  for (int shift = 56; shift >= 0; shift -= 8)
    out += static_cast<char>((n >> shift) & 0xFF);
  return out + document;
}

std::string Encrypt(const std::string& content) {
  std::string out;
  StringReceiver sink(out);
  EncryptedFileWriter writer;
  StartReceiveAndEnd(writer(sink, Keys()[0].certificate.Get(), CryptoLib::EVP_aes_256_cbc()),
                     ConstData(content.data(), content.data() + content.size()));
  return out;
}

std::string Compress(const std::string& content) {
  std::string out;
  StringReceiver sink(out);
  CompressedFileWriter writer;
  StartReceiveAndEnd(writer(sink), ConstData(content.data(), content.data() + content.size()));
  return out;
}

// A body as the input describes it; deeper than the processor allows now and then.
std::string MakeBody(FuzzedDataProvider& in, unsigned depth) {
  if (depth > 10 || in.remaining_bytes() == 0)
    return in.ConsumeRandomLengthString(64);
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
  case 0:
    return in.ConsumeRandomLengthString(256);
  case 1: {
    std::string archive;
    const int sections = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < sections; ++i)
      archive += Section(MakeBody(in, depth + 1));
    return archive;
  }
  case 2: {
    std::string wrapped("##SN001\0\0\0\0\0", 12);
    const int sections = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < sections; ++i)
      wrapped += Section(MakeBody(in, depth + 1));
    return wrapped;
  }
  case 3:
    return Compress(MakeBody(in, depth + 1));
  case 4:
    return Encrypt(MakeBody(in, depth + 1));
  case 5: {
    // A body, then damaged: cut, or one byte changed.
    std::string body = MakeBody(in, depth + 1);
    if (!body.empty()) {
      const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1);
      if (in.ConsumeBool())
        body.resize(at);
      else
        body[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
    }
    return body;
  }
  default: {
    // A signature, then whatever follows.
    static const char* const kStarts[] = {"##SE001", "##SC001", "##SN001", "PRFILE:"};
    std::string body(kStarts[in.ConsumeIntegralInRange<int>(0, 3)], 7);
    body += '\0';
    return body + in.ConsumeRandomLengthString(512);
  }
  }
}

// Lines of the processor are checked, not written: a child's bytes must never reach a log raw.
void CheckLine(const UStringRef<UTF8>&, const UStringRef<UTF8>& line) noexcept {
  FuzzSupport::CheckLogLine(line.begin(), line.SizeInBytes());
}

bool IsNumbered(const std::string& name) {
  return name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Only numbered files in the report directories, nothing in the temporary one, nothing else at the root;
// then every report is removed for the next input.
void CheckAndClear() {
  for (const auto& entry : std::filesystem::directory_iterator(Root())) {
    const std::string name = entry.path().filename().string();
    Check(name == "BufferDir" || name == "FastBufferDir" || name == "Copies" || name == "FastCopies");
  }
  for (const char* d : kDirectories) {
    const std::string directory = Root() + "/" + d;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory()) {
        Check(std::string(d) == "BufferDir" &&
              (name == "ForwardingBufferDir" || name == "TemporaryDir" || name == "Debug"));
        continue;
      }
      Check(std::string(d) != "BufferDir/TemporaryDir" && std::string(d) != "BufferDir/Debug" &&
            IsNumbered(name));
      std::filesystem::remove(entry.path());
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzSupport::InitializeCrypto();
  static const bool made = [] {
    SetNamedLogLineWriter(&CheckLine);
    for (const char* d : kDirectories)
      std::filesystem::create_directories(Root() + "/" + d);
    return true;
  }();
  (void)made;
  if (size > 65536)
    return 0;
  FuzzedDataProvider in(data, size);
  const bool withKeys = in.ConsumeBool();
  const bool fast = in.ConsumeBool();
  FuzzLocations locations;
  locations.copies = in.ConsumeBool();
  const std::string body = MakeBody(in, 0);
  {
    const std::vector<EncryptionCredentials> none;
    PostResultsProcessor processor(locations, withKeys ? Keys() : none, 1u << 20);
    PostResultsCollectionDirectoryWriter directoryWriter;
    PostFastResultsCollectionWriter fastWriter;
    // Small, so that results past it are met; and no setting is read per input.
    fastWriter.SetCollectionCapForTest(4096);
    PostResultsWriter& writer = fast ? static_cast<PostResultsWriter&>(fastWriter) : directoryWriter;
    ConstDataReader reader(ConstData(body.data(), body.data() + body.size()));
    try {
      processor.Process(writer, reader);
    } catch (const DebuggableException&) {
    } catch (const ExceptionPL&) {
    }
    Check(processor.InflatedBytes() <= (1u << 20) + 65536);
  }
  CheckAndClear();
  RawFastQuestionResultCollection::The().ClearCollection();
  return 0;
}
