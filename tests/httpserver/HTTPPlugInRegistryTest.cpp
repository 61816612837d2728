#include "httpserver/HTTPPlugInRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

// Counts its destructions.
class Named : public HTTPPlugIn {
public:
  Named(const char* path, int* destroyed)
      : HTTPPlugIn(EncodingCast<UStringRef<UTF8>>(path), ThreadPerRequest), destroyed_(destroyed) {}
  ~Named() override { ++*destroyed_; }
  void Run(std::unique_ptr<HTTPPlugInInterface>) override {}

private:
  int* destroyed_;
};

class PlugInRegistry : public ::testing::Test {
protected:
  TestSupport::SettingsRoot settings_;
  int destroyed_ = 0;
};

HTTPPlugIn* Find(const HTTPPlugInRegistry& registry, const char* path) {
  return registry.Lookup(URLPath(EncodingCast<UStringRef<UTF8>>(path)));
}

TEST_F(PlugInRegistry, PathsAnswerTheirSubtreesAfterDecodingAndLowerCasing) {
  HTTPPlugInRegistry registry;
  auto* results = new Named("cgi-bin/kventerprise/PostResults.exe", &destroyed_);
  auto* notify = new Named("notify", &destroyed_);
  auto* deeper = new Named("notify/x/deep", &destroyed_);
  registry.Register(std::unique_ptr<HTTPPlugIn>(results));
  registry.Register(notify);
  registry.Register(deeper);
  const struct {
    const char* path;
    HTTPPlugIn* expected;
  } cases[] = {
      {"/CGI-BIN/kventerprise/postresults.exe", results},
      {"/cgi-bin/kventerprise/PostResults.exe/extra", results},
      {"/notify", notify},
      {"/notify/", notify},
      {"/notify/x/y", notify},
      {"/NOTIFY", notify},
      {"/no%74ify", notify},
      {"/notify%2fx%2Fdeep", deeper},
      {"/notify/x/deep/z", deeper},
      {"/notify/x/deeper", notify},
      {"/notifyx", nullptr},
      {"/notif", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {"/cgi-bin/kventerprise", nullptr},
      {"notify/a", notify}, // a relative path is taken as it stands
      {"/%ff/notify", nullptr},
      {"/notify/%ff", notify},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Find(registry, c.path), c.expected);
  }
}

TEST_F(PlugInRegistry, TheLaterRegistrationWinsAndAllAreDestroyed) {
  {
    HTTPPlugInRegistry registry;
    auto* first = new Named("Same", &destroyed_);
    first->AddPath(U8("kept"));
    auto* second = new Named("SAME", &destroyed_);
    registry.Register(first);
    registry.Register(second);
    EXPECT_EQ(Find(registry, "/same"), second);
    EXPECT_EQ(Find(registry, "/kept/x"), first);
    EXPECT_EQ(destroyed_, 0);
  }
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(PlugInRegistry, DefaultAndPathOrder) {
  HTTPPlugInRegistry registry;
  registry.Register(new Named("b", &destroyed_));
  registry.Register(new Named("A", &destroyed_));
  registry.Register(new Named("a/b", &destroyed_));
  registry.Register(new Named("ab", &destroyed_));
  std::vector<std::string> paths;
  for (const auto& p : registry.GetPaths())
    paths.push_back(Str(p.Ref()));
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "ab", "b"}));
  EXPECT_EQ(Find(registry, "/zzz"), nullptr);
  auto* fallback = new Named("fallback", &destroyed_);
  registry.RegisterDefault(fallback);
  EXPECT_EQ(Find(registry, "/zzz"), fallback);
  EXPECT_EQ(Find(registry, "/"), fallback);
  EXPECT_EQ(Find(registry, "/fallback"), fallback);
  EXPECT_NE(Find(registry, "/b/c"), fallback);
}

} // namespace
