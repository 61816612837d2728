// Bytes as a tree the health check walks: one mirror directory with one "__" file, one mailbox file and one
// mailbox certificate, their names and contents all from the input, checked over a settings and storage
// root of the process's own with the gather state and mailbox state real.
// What must hold: only the project's own errors leave the mirror step (a site text that is no numeral ends
// it), and at most one site is reported, only for the two examined kinds of directory; the unpacking folder
// is empty again afterwards; a mailbox file is reported exactly when its name is a SHA-1 digest its content
// does not hash to, kept when its name is a digest and removed otherwise; a certificate is kept when it
// reads, reported when it does not and its name is a computer ID, removed otherwise.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "GatherFuzzSupport.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "crypto/Digest.h"
#include "crypto/X509Files.h"
#include "mailbox/MailboxLocations.h"
#include "mailbox/MailboxState.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "platform/FileErrors.h"
#include "platform/FileName.h"
#include "platform/NamedLogLine.h"
#include "startup/RelayHealthCheck.h"
#include "text/Exceptions.h"
#include "text/ICUResult.h"

namespace {

using FuzzSupport::Check;
namespace fs = std::filesystem;

std::vector<std::string> gLines;

void Keep(const UStringRef<UTF8>& name, const UStringRef<UTF8>& line) noexcept {
  if (name == U8("debug"))
    gLines.emplace_back(TextView::StdView(line));
}

UStringRef<UTF8> View(const std::string& text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

// Printable ASCII without "/": every byte a name of its own, never "." or "..".
std::string Name(FuzzedDataProvider& input, std::size_t most) {
  std::string name = input.ConsumeRandomLengthString(most);
  for (char& c : name)
    if (c < 0x21 || c > 0x7E || c == '/')
      c = static_cast<char>('a' + (static_cast<unsigned char>(c) % 26));
  if (name.empty() || name == "." || name == "..")
    name = "n" + name;
  return name;
}

bool IsSHA1Hex(const std::string& text) {
  if (text.size() != 40)
    return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string BaseName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string SHA1Hex(const std::string& content) {
  OpenSSLHashReceiver hasher;
  DataReceiver& digest = hasher(64L);
  digest.Start();
  digest.Receive(ConstData(content.data(), static_cast<uint32_t>(content.size())));
  digest.ReceiveEnd();
  return hasher.Value().AsHexString();
}

void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(out.good());
}

struct World : FuzzSupport::GatherStorageWorld {
  World() : GatherStorageWorld("healthcheck", {"/mailbox"}) {
    mailbox = root + "/mailbox";
    const FileLocation base(View(mailbox));
    store = std::make_unique<RelayMailboxDatabase>(base);
    mailboxes = std::make_unique<MailboxState>(base, *store, false, *list, *notifications, *requester, 52311);
    check = std::make_unique<RelayHealthCheck>(*options, stop, *state, *mailboxes);
  }
  std::unique_ptr<RelayMailboxDatabase> store;
  std::unique_ptr<MailboxState> mailboxes;
  std::unique_ptr<RelayHealthCheck> check;
  std::string mailbox;
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

int Count(const std::string& prefix) {
  int n = 0;
  for (const std::string& l : gLines)
    n += l.rfind(prefix, 0) == 0;
  return n;
}

void MirrorCase(World& w, FuzzedDataProvider& input) {
  static const char* const kKinds[] = {"enterprisemirror_", "manydirlists_", "manymirror_", "other"};
  const std::string kind = kKinds[input.ConsumeIntegral<uint8_t>() % 4];
  const std::string directoryName = kind + Name(input, 24);
  const std::string directory = w.content + "/" + directoryName;
  const bool examined = directoryName.find("enterprisemirror_") != std::string::npos ||
                        directoryName.find("manydirlists_") != std::string::npos;
  const std::string file = directory + "/__" + Name(input, 24);
  Write(file, input.ConsumeRandomLengthString(8192));
  gLines.clear();
  try {
    w.check->CheckMirroredSites();
    Check(Count("Checking mirrored sites end") == 1);
  } catch (const DebuggableException&) {
  } catch (const ExceptionPL&) {
  } catch (const FileIOError&) {
  } catch (const ICUResult&) {
  } catch (const IllegalFileName&) {
  }
  const int reports = Count("Cleanup corrupted site: ");
  Check(reports <= 1);
  Check(Count("Corrupted file: ") == reports || Count("Corrupted file: ") == reports + 1);
  if (!examined)
    Check(Count("Corrupted file: ") == 0);
  Check(fs::is_empty(w.unpack));
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

void MailboxFileCase(World& w, FuzzedDataProvider& input) {
  const std::string content = input.ConsumeRandomLengthString(512);
  std::string name;
  switch (input.ConsumeIntegral<uint8_t>() % 3) {
  case 0:
    name = SHA1Hex(content);
    break;
  case 1:
    name = SHA1Hex(content + "x");
    break;
  default:
    name = Name(input, 48);
  }
  if (input.ConsumeBool())
    name += "." + Name(input, 8);
  const std::string files =
      std::string(TextView::StdView(MailboxFileDirectory(FileLocation(View(w.mailbox))).PathRef()));
  const std::string path = files + "/" + Name(input, 2) + "/" + name;
  Write(path, content);
  gLines.clear();
  const std::vector<OpenSSLHashValue> found = w.check->CheckMailboxFiles(FileLocation(View(files)));
  const std::string base = BaseName(name);
  if (IsSHA1Hex(base)) {
    Check(fs::exists(path));
    const bool differs = SHA1Hex(content) != Lower(base);
    Check(found.size() == (differs ? 1u : 0u));
    if (differs)
      Check(found[0].AsHexString() == Lower(base));
  } else {
    Check(!fs::exists(path));
    Check(found.empty());
    Check(Count("Unable to check file: " + path + ", removing it") == 1);
  }
  std::error_code ignored;
  fs::remove_all(files, ignored);
}

void CertificateCase(World& w, FuzzedDataProvider& input) {
  const std::string name = Name(input, 16) + (input.ConsumeBool() ? ".crt" : "");
  const std::string certificates =
      std::string(TextView::StdView(MailboxCertificateDirectory(FileLocation(View(w.mailbox))).PathRef()));
  const std::string path = certificates + "/" + name;
  Write(path, input.ConsumeRemainingBytesAsString());
  const bool valid = IsValidX509File(FileLocation(View(path)));
  uint32_t id = 0;
  const std::string base = BaseName(name);
  const bool numeral = TryReadAsciiDecimalNumeral(TextView::Bytes(base), id) == ReadNumeralResult::Read;
  gLines.clear();
  const std::vector<uint32_t> found = w.check->CheckMailboxCertificates(FileLocation(View(certificates)));
  if (valid) {
    Check(found.empty() && fs::exists(path));
  } else if (numeral) {
    Check(found.size() == 1 && found[0] == id && fs::exists(path));
  } else {
    Check(found.empty() && !fs::exists(path));
  }
  std::error_code ignored;
  fs::remove_all(certificates, ignored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetNamedLogLineWriter(&Keep);
  World& w = TheWorld();
  FuzzedDataProvider input(data, size);
  MirrorCase(w, input);
  MailboxFileCase(w, input);
  CertificateCase(w, input);
  return 0;
}
