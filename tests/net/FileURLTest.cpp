#include "net/FileURL.h"

#include <gtest/gtest.h>

#include <string>

#include "net/URLInfo.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "support/TextTestSupport.h"
#include "text/StringUtilities.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

using UnixPlatform::FileLocation;

std::string FileURLOf(const std::string& path) {
  return Str(UnixPlatform::MakeFileURL(FileLocation(Ref(path))).UTextWithFragment());
}

std::string Resolve(const std::string& url) {
  return Str(UnixPlatform::ResolveFileURL(URLInfo(Ref(url))).PathRef());
}

TEST(FileURLTest, MakeFileURLEncodesEachComponent) {
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"/var/tmp/a b.txt", "file:///var/tmp/a%20b.txt"},
      {"/var/tmp/x#y?z", "file:///var/tmp/x%23y%3fz"},
      {"/var/tmp/a:b@c", "file:///var/tmp/a:b@c"},
      {"/var/tmp/100%", "file:///var/tmp/100%"},
      {"/var/tmp/\xc3\xa9", "file:///var/tmp/%c3%a9"},
      {"/a//b", "file:///a/b"},
      {"/", "file:///"},
      {"/var/tmp", "file:///var/tmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FileURLOf(c.path), c.url) << c.path;
}

TEST(FileURLTest, DirectoryURLHasNoTrailingSlash) {
  const FileLocation dir(U8("/var/tmp"));
  EXPECT_EQ(Str(UnixPlatform::MakeDirectoryURL(dir).UTextWithFragment()), "file:///var/tmp");
  EXPECT_EQ(Str(UnixPlatform::MakeDirectoryURL(dir).UTextWithFragment()),
            Str(UnixPlatform::MakeFileURL(dir).UTextWithFragment()));
}

TEST(FileURLTest, ByteHeldNonUTF8LocationIsRefused) {
  const unsigned char bytes[] = {'/', 't', 'm', 'p', '/', 0xff};
  const FileLocation location(UStringRef<Binary8Bit>(bytes, bytes + sizeof bytes));
  EXPECT_THROW(UnixPlatform::MakeFileURL(location), UnrepresentableBinaryStringU8);
}

TEST(FileURLTest, ResolveFileURLDecodesSegments) {
  const struct {
    const char* url;
    const char* path;
  } cases[] = {
      {"file:///var/tmp/a%20b.txt", "/var/tmp/a b.txt"},
      {"file:///var/tmp/", "/var/tmp"},
      {"file:///", "/"},
      {"file://host/a/b", "/a/b"},
      {"file:///a%2fb", "/a/b"},
      {"file:///a;p=1/b?q#f", "/a;p=1/b"},
      {"http://h/x/y", "/x/y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Resolve(c.url), c.path) << c.url;
  EXPECT_THROW(UnixPlatform::ResolveFileURL(URLInfo(U8("file://host"))), NoPathError);
}

TEST(FileURLTest, RoundTripOfAbsolutePaths) {
  for (const char* path : {"/", "/var", "/var/tmp/a b#c?d.txt", "/x/\xc3\xa9t\xc3\xa9/y:z@w", "/a/;b"}) {
    const URL url = UnixPlatform::MakeFileURL(FileLocation(Ref(path)));
    EXPECT_EQ(Str(UnixPlatform::ResolveFileURL(URLInfo(url)).PathRef()), path) << path;
  }
}

} // namespace
