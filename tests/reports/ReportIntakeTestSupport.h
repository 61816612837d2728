#pragma once

// What the intake and writer tests share: report directories under a real temporary root with the real
// counters, bodies in the report forms, and the listing of what a body left behind.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "platform/FileLocation.h"
#include "reports/PostResultsFileCounter.h"
#include "reports/PostResultsFileLocations.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace ReportIntakeTest {

// The directories of one relay under root: BufferDir (collection, with ForwardingBufferDir, TemporaryDir and
// Debug in it) and FastBufferDir, all made at once; carbon-copy directories only when given.
class ReportLocations : public PostResultsFileLocations {
public:
  explicit ReportLocations(const std::string& root)
      : root_(root), collection_(TestSupport::Loc(root + "/BufferDir")),
        fast_(TestSupport::Loc(root + "/FastBufferDir")) {
    for (const char* d : {"/BufferDir", "/BufferDir/ForwardingBufferDir", "/BufferDir/TemporaryDir",
                          "/BufferDir/Debug", "/FastBufferDir"})
      TestSupport::CommandOutput("mkdir -p '" + root + d + "'");
    normalCounter_ = std::make_unique<PostResultsFileCounter>(collection_);
    fastCounter_ = std::make_unique<PostResultsFileCounter>(fast_);
    forwardingCounter_ = std::make_unique<PostResultsFileCounter>(ForwardingDirectory());
  }

  std::string Collection() const { return root_ + "/BufferDir"; }
  std::string Forwarding() const { return root_ + "/BufferDir/ForwardingBufferDir"; }
  std::string Temporary() const { return root_ + "/BufferDir/TemporaryDir"; }
  std::string Fast() const { return root_ + "/FastBufferDir"; }

  void SetNormalCarbonCopy(const std::string& path) { normalCopy_ = TestSupport::Loc(path); }
  void SetFastCarbonCopy(const std::string& path) { fastCopy_ = TestSupport::Loc(path); }

  FileLocation TemporaryDirectory() const override { return FileLocation(collection_, U8("TemporaryDir")); }
  FileLocation NormalCollectionDirectory() const override { return collection_; }
  FileLocation FastCollectionDirectory() const override { return fast_; }
  FileLocation ForwardingDirectory() const override {
    return FileLocation(collection_, U8("ForwardingBufferDir"));
  }
  FileLocation DebugDirectory() const override { return FileLocation(collection_, U8("Debug")); }
  NullOr<FileLocation> NormalInputCarbonCopyDirectory() const override { return normalCopy_; }
  NullOr<FileLocation> FastInputCarbonCopyDirectory() const override { return fastCopy_; }
  NullOr<FileLocation> NormalRawCarbonCopyDirectory() const override { return {}; }
  NullOr<FileLocation> FastRawCarbonCopyDirectory() const override { return {}; }
  FileLocation NextNormalCollectionDirectoryFile() override { return normalCounter_->Next(); }
  FileLocation NextFastCollectionDirectoryFile() override { return fastCounter_->Next(); }
  FileLocation NextForwardingDirectoryFile() override { return forwardingCounter_->Next(); }
  NullOr<FileLocation> NextNormalRawCarbonDirectoryFile() override { return {}; }
  NullOr<FileLocation> NextFastRawCarbonDirectoryFile() override { return {}; }

private:
  std::string root_;
  FileLocation collection_;
  FileLocation fast_;
  NullOr<FileLocation> normalCopy_;
  NullOr<FileLocation> fastCopy_;
  std::unique_ptr<PostResultsFileCounter> normalCounter_;
  std::unique_ptr<PostResultsFileCounter> fastCounter_;
  std::unique_ptr<PostResultsFileCounter> forwardingCounter_;
};

// The numbered files of a directory (names of 16 hexadecimal digits), sorted.
inline std::vector<std::string> NumberedFiles(const std::string& directory) {
  std::vector<std::string> found;
  for (const std::string& name : TestSupport::Entries(directory))
    if (name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos)
      found.push_back(name);
  return found;
}

// One archive section: separator, big-endian 64-bit length, the document.
inline std::string Section(const std::string& document) {
  std::string out = "PRFILE:";
  const uint64_t n = document.size();
  for (int shift = 56; shift >= 0; shift -= 8)
    out += static_cast<char>((n >> shift) & 0xFF);
  return out + document;
}

} // namespace ReportIntakeTest
