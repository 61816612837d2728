#pragma once

// Signed site versions for the gather and mirror archive tests: the action site's masthead of the test
// deployment in the masthead collection, file lists of named files with their SHA-256 signed by its owner
// (or by another owner), and directory archives written with the project's own writer.

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/Time.h"
#include "crypto/Digest.h"
#include "gather/GatherStateTestSupport.h"
#include "platform/FileWriter.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/DirectoryArchive.h"
#include "trust/MastheadCollection.h"
#include "trust/MastheadItem.h"
#include "trust/MastheadTestSupport.h"
#include "trust/MastheadTypes.h"

namespace SiteGatherFixtures {

using namespace GatherStateTesting; // NOLINT: the fixture's helpers

struct SiteFile {
  std::string name;
  std::string content;
};

inline std::string Sha256Hex(const std::string& content) {
  OpenSSLHashReceiver receiver;
  DataReceiver& digest = receiver(NID_sha256);
  digest.Start();
  digest.Receive(ConstData(content.data(), static_cast<uint32_t>(content.size())));
  digest.ReceiveEnd();
  return receiver.Value().AsHexString();
}

// The list document of a version: each file named, reached by its name under the parent's files and hashed.
// many: the many-part version text, empty for a single-version site.
inline std::string ListDocument(uint32_t version, const std::vector<SiteFile>& files,
                                const std::string& many = "", const std::string& extraHeaders = "") {
  std::string m =
      "Content-Type: multipart/x-directory2; boundary=\"EB\"\nversion: " + std::to_string(version) + "\n" +
      (many.empty() ? "" : "source-versions: " + many + "\n") + extraHeaders + "\n";
  for (const SiteFile& f : files)
    m +=
        "--EB\n\nname: " + f.name + "\nurl: http://host/files/" + f.name +
        "\ntype: FILE\nmodified: Tue, 01 Dec 2026 10:00:00 +0000\nsize: " + std::to_string(f.content.size()) +
        "\nhashinfo: sha256, " + Sha256Hex(f.content) + "\n";
  return m + "--EB--\n";
}

// Entries in order; a name ending in "/" is a directory.
inline void WriteArchive(const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& entries,
                         ArchiveWriter::Format format = ArchiveWriter::Compressed) {
  std::filesystem::remove(path);
  const FileWritingPath file(Loc(path), FileWritingPath::OpenNewFile{});
  ArchiveWriter writer(file, format, ArchiveWriter::Below4GiB);
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      writer.StartDirectory(Ref(name.substr(0, name.size() - 1)), Instant::FromSeconds(1700000000));
      continue;
    }
    DataReceiver& r = writer.StartFile(Ref(name), Instant::FromSeconds(1700000000), content.size());
    r.Receive(ConstData(content.data(), static_cast<uint32_t>(content.size())));
  }
  writer.End();
}

// The gather state's fixture with the action site's masthead in the collection, signed by "owner"; "foreign"
// is another owner whose signature no masthead of the site accepts.
class SignedSiteFixture : public GatherStateFixture {
protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir;
    make_ = new TestSupport::MastheadFixtures(dir_->Path());
    make_->Issue("registrar", "owner", "/CN=Action Owner/O=Org/name=Server:relay.example", "0x5678");
    make_->Issue("registrar", "foreign", "/CN=Other Owner/name=GatherURL:other-b", "0x5679");
  }
  static void TearDownTestSuite() {
    delete make_;
    delete dir_;
  }
  void SetUp() override {
    GatherStateFixture::SetUp();
    MastheadCollection::The().MakeEmpty();
    const std::string masthead =
        make_->Sign(TestSupport::MastheadFixtures::Content("x-vendik-site-gather-url: " + Site("actionsite") +
                                                               "\r\nx-vendik-site-name: ActionSite\r\n",
                                                           {{"Content-Type: text/plain\r\n", "ActionSite"}}),
                    "owner", {"registrar"});
    mastheadFile_ = make_->Write("action.avdm", masthead);
    MastheadItem item;
    item.Load(Loc(mastheadFile_), MastheadTypes::ActionSite);
    MastheadCollection::The().Add(item);
    // Archives unpack here, so that a test sees what stays behind.
    std::filesystem::create_directories(unpack_);
    Set("_QRNRelay_GatherService_UnpackDirectoryPath", unpack_);
  }
  void TearDown() override {
    MastheadCollection::The().MakeEmpty();
    GatherStateFixture::TearDown();
  }

  static std::string Signed(const std::string& document, const std::string& signer = "owner") {
    return make_->Sign(document, signer, {"registrar"});
  }
  // The signed list in the compressed wrapper, as the parent serves a listing.
  std::string Wrapped(const std::string& plain) const {
    const std::string in = files_ / "wrap.in";
    const std::string out = files_ / "wrap.out";
    TestSupport::WriteFileBytes(in, plain);
    std::filesystem::remove(out);
    CompressFile(Loc(in), Loc(out));
    return TestSupport::ReadFileBytes(out);
  }
  // Every entry below the folder, relative, sorted.
  static std::vector<std::string> Walk(const std::string& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder))
      return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
      names.push_back(std::filesystem::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string SiteFolder(uint32_t id, uint32_t version) const {
    return ContentPath() + "/enterprisemirror_" + std::to_string(id) + "_" + std::to_string(version);
  }

  static TestSupport::TempDir* dir_;
  static TestSupport::MastheadFixtures* make_;
  std::string mastheadFile_;
  std::string unpack_ = files_ / "unpack";
};

inline TestSupport::TempDir* SignedSiteFixture::dir_ = nullptr;
inline TestSupport::MastheadFixtures* SignedSiteFixture::make_ = nullptr;

} // namespace SiteGatherFixtures
