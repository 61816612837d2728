#include <gtest/gtest.h>

#include <string>

#include "platform/FileLocation.h"
#include "platform/StoragePath.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// Runs in a fresh child so that nothing set by the other tests is seen.
int UnsetLocationsThrow(void*) {
  try {
    StoragePath::GetStorageLocation();
    return 1;
  } catch (const UnsetStorageLocation&) {
  }
  try {
    StoragePath::GetLibLocation();
    return 2;
  } catch (const UnsetLibLocation&) {
  }
  if (StoragePath::GetExecutableLocation() != nullptr)
    return 3;
  StoragePath::SetStorageLocation(FileLocation(U8("/srv/relay")));
  return Str(StoragePath::GetStorageLocation().PathRef()) == "/srv/relay" ? 0 : 4;
}

TEST(StoragePathTest, UnsetBaseLocationsThrowUntilSet) {
  EXPECT_EQ(TestSupport::RunInChild({}, &UnsetLocationsThrow, nullptr), 0);
}

TEST(StoragePathTest, SetReplacesTheStoredCopy) {
  TestSupport::TempDir root;
  FileLocation first(Ref(root / "a"));
  StoragePath::SetStorageLocation(first);
  first = FileLocation(U8("/elsewhere"));
  EXPECT_EQ(Str(StoragePath::GetStorageLocation().PathRef()), root / "a");
  StoragePath::SetStorageLocation(FileLocation(Ref(root / "b")));
  EXPECT_EQ(Str(StoragePath::GetStorageLocation().PathRef()), root / "b");

  StoragePath::SetLibLocation(FileLocation(Ref(root / "lib")));
  EXPECT_EQ(Str(StoragePath::GetLibLocation().PathRef()), root / "lib");
  StoragePath::SetExecutableLocation(FileLocation(Ref(root / "bin")));
  ASSERT_NE(StoragePath::GetExecutableLocation(), nullptr);
  EXPECT_EQ(Str(StoragePath::GetExecutableLocation()->PathRef()), root / "bin");
}

TEST(StoragePathTest, ReservedNames) {
  const struct {
    const char* path;
    bool reserved;
  } cases[] = {
      {"/d/__Global", true}, {"/d/__QRNData", true}, {"/d/__report", true},    {"/d/Options", false},
      {"/d/__ok", false},    {"/d/__OK", false},     {"/d/__okay.txt", false}, {"/d/__Okx", false},
      {"/d/_x", false},      {"/d/x__", false},      {"/d/__", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StoragePath::IsReservedFileLocation(FileLocation(Ref(c.path))), c.reserved) << c.path;
}

TEST(StoragePathTest, TemporaryNamesAreReserved) {
  const FileLocation temp = StoragePath::MakeTempFileLocation(FileLocation(U8("/d")), U8("abc"));
  EXPECT_EQ(Str(temp.PathRef()), "/d/__abc");
  EXPECT_TRUE(StoragePath::IsReservedFileLocation(temp));
}

} // namespace
