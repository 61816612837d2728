// Bytes as an inbox archive and as its "Manifest". The first input byte picks what the rest is:
//   even: a "Manifest" text, pushed through the line splitter in pieces the second byte sizes; it reads or is
//         refused as too large, and what it reads matches an oracle for the numbers and lengths;
//   odd:  an archive file, installed with ProcessMirrorArchive over a settings and storage root of the
//         process's own, the gather state and site-ID map real.
// What must hold: only the project's own errors leave (no standard library error, no crash or leak); the
// unpacking folder is empty again afterwards; nothing is made outside the storage root's known folders;
// nothing unsigned is ever installed or committed.
// Crypto comes from QRN_FUZZ_CRYPTO_DIR (see FuzzSupport.h).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "GatherFuzzSupport.h"
#include "core/ManyVersion.h"
#include "core/TextView.h"
#include "gather/MirrorArchive.h"
#include "platform/FileErrors.h"
#include "platform/FileName.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"
#include "text/ICUResult.h"

namespace {

using FuzzSupport::Check;
namespace fs = std::filesystem;

UStringRef<UTF8> View(const std::string& text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

// The numbers as the manifest reads them: digits with blanks and tabs anywhere, at least one digit, within
// 32 bits; anything else is 0.
uint32_t Oracle(const std::string& text) {
  uint64_t value = 0;
  bool digit = false;
  for (char c : text) {
    if (c == ' ' || c == '\t')
      continue;
    if (c < '0' || c > '9')
      return 0;
    digit = true;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull)
      return 0;
  }
  return digit ? static_cast<uint32_t>(value) : 0;
}

void Manifest(const std::string& text, std::size_t piece) {
  MirrorManifest manifest;
  ManifestReceiver receiver(manifest);
  LineMaker lines(receiver);
  try {
    lines.Start();
    for (std::size_t at = 0; at < text.size(); at += piece)
      lines.Receive(ConstData(text.data() + at, static_cast<uint32_t>(std::min(piece, text.size() - at))));
    lines.ReceiveEnd();
  } catch (const ManifestTooLarge&) {
    return;
  }
  // Split as the reader splits: CR, LF or CR LF.
  std::string line[3];
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size() && n < 3; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      ++n;
      continue;
    }
    line[n] += c;
  }
  for (const std::string& l : line)
    Check(l.size() <= kManifestLineLimit);
  Check(manifest.id == Oracle(line[0]));
  Check(std::string(TextView::StdView(manifest.versionLine.Ref())) == line[1]);
  Check(manifest.version == Oracle(line[1].substr(0, line[1].find(','))));
  if (line[1].find(',') == std::string::npos)
    Check(manifest.manyVersion == ManyVersionOfSize<128u>());
  Check(std::string(TextView::StdView(manifest.gatherURL.Ref())) == line[2]);
}

using World = FuzzSupport::GatherStorageWorld;

World& TheWorld() {
  static World* world = new World("mirrorarchive", {});
  return *world;
}

void Archive(const uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  const std::string path = w.root + "/archive_in";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Check(out.good());
  }
  try {
    ProcessMirrorArchive(FileLocation(View(path)), *w.options, *w.state, *w.map, w.stop);
  } catch (const DebuggableException&) {
  } catch (const ExceptionPL&) {
  } catch (const FileIOError&) {
  } catch (const ICUResult&) {
  } catch (const IllegalFileName&) {
  }
  // Nothing signed can come from the input: no site is ever committed, no version folder stays.
  for (const auto& [id, status] : w.state->Statuses())
    Check(status.CommittedLocation().IsEmpty());
  for (const auto& entry : fs::directory_iterator(w.content)) {
    const std::string name = entry.path().filename().string();
    Check(name == "gathercache" || name.rfind("manydirlists_", 0) == 0);
  }
  Check(fs::is_empty(w.unpack));
  // Each input starts from an empty map: a map that grows with every URL seen makes each run slower.
  for (const auto& [key, id] : w.map->GetMapCopy())
    w.map->RemoveURLString(key.Ref());
  for (const auto& entry : fs::directory_iterator(w.root)) {
    const std::string name = entry.path().filename().string();
    Check(name == "var" || name == "storage" || name == "unpack" || name == "archive_in" ||
          name.rfind("registrationlist.db", 0) == 0);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetNamedLogLineWriter(&FuzzSupport::DropNamedLine);
  if (size < 2)
    return 0;
  if ((data[0] & 1) == 0) {
    const std::size_t piece = 1 + data[1] % 64;
    Manifest(std::string(reinterpret_cast<const char*>(data + 2), size - 2), piece);
    return 0;
  }
  Archive(data + 1, size - 1);
  return 0;
}
