#pragma once

// A site version can also arrive as a mirror archive dropped into the gather inbox: a directory archive of
// the version's files with a short "Manifest" naming the site and its version. Whoever can write the inbox
// is not trusted to name content: an archive is installed only when its "__sdirlist" verifies under the
// site's masthead and every listed file matches its hash, exactly as a gathered version must.

#include <cstdint>

#include "core/ManyVersion.h"
#include "core/Streams.h"
#include "core/UString.h"
#include "platform/Event.h"
#include "platform/FileLocation.h"

class GatherOptionsManager;
class GatherState;
class URLToGatherIDMap;

// What the "Manifest" says; every field is empty or 0 until read.
struct MirrorManifest {
  // Read and not used.
  uint32_t id = 0;
  // Line 2 as written.
  CopiedUString<UTF8> versionLine;
  uint32_t version = 0;
  // All parts 0 when line 2 has no comma.
  ManyVersionOfSize<128u> manyVersion;
  CopiedUString<UTF8> gatherURL;
};

// The "Manifest" lines, at most this many bytes each (line breaks not counted); lines past the third are
// read and dropped but still count.
inline constexpr uint32_t kManifestLineLimit = 2048;
inline constexpr uint32_t kManifestLineCount = 3;

// A line too long or too many lines: the manifest is refused with the archive.
class ManifestTooLarge : public DebuggableException {};
// The archive has no "Manifest", or its content failed the check; nothing was installed.
class MirrorArchiveRefused : public DebuggableException {};

// Reads the manifest lines into the record: the ID, the version line (a decimal version, then optionally ","
// and the many-part version), the gather URL. A number that is not a plain decimal within 32 bits reads as 0.
// ManifestTooLarge past the limits above.
class ManifestReceiver : public LineReceiver {
public:
  explicit ManifestReceiver(MirrorManifest& manifest) : manifest_(manifest) {}

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;

private:
  void EndOfLine();

  MirrorManifest& manifest_;
  uint32_t line_ = 0;
  uint32_t lineBytes_ = 0;
  std::string text_;
};

// Reads a "Manifest" file; ManifestTooLarge past the limits, the file layer's errors when it cannot be read.
MirrorManifest ReadMirrorManifest(const FileLocation& manifest);

// Installs one archive from the inbox as the single-version folder of its site version when the gather
// state has nothing newer and the content verifies: the listed files, the list and the manifest, with the
// compressed list and the whole-version archive made from them (nothing else of the archive). Every failure
// leaves as an exception; the caller logs it and deletes the archive whatever happened. The stop event is not
// consulted: an archive is a local copy.
void ProcessMirrorArchive(const FileLocation& archive, GatherOptionsManager& options, GatherState& state,
                          URLToGatherIDMap& siteIDs, const UnixPlatform::Event& stop);
