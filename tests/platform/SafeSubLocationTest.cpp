/*
 * Checks how an untrusted relative path is joined to a parent directory: it is cleaned into a path
 * at or below the parent, or refused with IllegalFileName. A table fixes the expected results, and
 * a random run compares the function with a simple rule worked out independently.
 */
#include "platform/SafeSubLocation.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;

// The path below /P, or nothing when refused.
std::optional<std::string> Sub(const std::string& relative) {
  try {
    return EncodingCast<std::string>(MakeSafeSubLocation(FileLocation(U8("/P")), Ref(relative)).PathRef());
  } catch (const IllegalFileName&) {
    return std::nullopt;
  }
}

TEST(MakeSafeSubLocation, CleansOrRefuses) {
  using namespace std::string_literals;
  // Backslashes separate like slashes, and the text ends at its first NUL, so what follows a NUL
  // cannot cause a refusal. A ".." component is refused even where the path would stay below the
  // parent, as in "a/../b". The s suffix keeps embedded NULs in the string.
  const struct {
    std::string relative;
    std::optional<std::string> expected;
  } cases[] = {
      {"a/b/c", "/P/a/b/c"},
      {"a\\b", "/P/a/b"},
      {"/a//b/", "/P/a/b"},
      {"./a/./b", "/P/a/b"},
      {"", "/P"},
      {"/", "/P"},
      {".", "/P"},
      {"a/b\0../../x"s, "/P/a/b"},
      {"\0/etc"s, "/P"},
      {"...", "/P/..."},
      {"a b/ c ", "/P/a b/ c "},
      {"..a/b..", "/P/..a/b.."},
      {"a/../b", std::nullopt},
      {"../../etc/x", std::nullopt},
      {"a/b/../../..", std::nullopt},
      {"..", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"x/..", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Sub(c.relative), c.expected) << c.relative;
}

TEST(MakeSafeSubLocation, TheRootAsParent) {
  EXPECT_EQ(EncodingCast<std::string>(MakeSafeSubLocation(FileLocation(U8("/")), U8("etc//x")).PathRef()),
            "/etc/x");
}

// Whatever the bytes, an accepted result is the parent or a path below it with only plain names.
TEST(MakeSafeSubLocation, NeverLeavesTheParent) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const char alphabet[] = {'a', '.', '/', '\\', '\0', ' ', '%', 'b'};
  for (int i = 0; i < 20000; ++i) {
    std::string relative;
    const int length = static_cast<int>(random() % 12);
    for (int j = 0; j < length; ++j)
      relative += alphabet[random() % sizeof alphabet];
    // Slashes at both ends let one search find ".." anywhere: "a\.." becomes "/a/../" and counts
    // as climbing.
    std::string slashed = "/" + relative.substr(0, relative.find('\0')) + "/";
    for (char& c : slashed)
      c = c == '\\' ? '/' : c;
    const bool climbs = slashed.find("/../") != std::string::npos;
    const std::optional<std::string> sub = Sub(relative);
    ASSERT_EQ(!sub, climbs) << relative;
    if (!sub)
      continue;
    ASSERT_EQ(sub->compare(0, 2, "/P"), 0) << relative;
    const std::string rest = sub->substr(2);
    // Rules out a sibling such as "/Px", which the prefix check above would accept.
    EXPECT_TRUE(rest.empty() || rest[0] == '/') << relative;
    EXPECT_EQ(rest.find('\\'), std::string::npos) << relative;
    EXPECT_EQ(rest.find('\0'), std::string::npos) << relative;
    // The added slash exposes a bad ending as well: "/a/" turns into "/a//" and is caught.
    EXPECT_EQ((rest + "/").find("//"), std::string::npos) << relative;
    EXPECT_EQ((rest + "/").find("/./"), std::string::npos) << relative;
    EXPECT_EQ((rest + "/").find("/../"), std::string::npos) << relative;
  }
}

} // namespace
