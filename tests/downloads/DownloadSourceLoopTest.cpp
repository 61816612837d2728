/*
 * Checks which URLs a download target is tried from, and in which order: the parent's mirror
 * first, then the target's own URL, each switched by its own setting. Sources() walks a loop to
 * its end and returns the list to compare. The flags live in the settings and not in the loop,
 * which consults them again as it advances, so a test sets them before it builds a loop. The last
 * test sends random mirror URLs through the parsing classes to show that writer and reader agree.
 */
#include "downloads/DownloadSourceLoop.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "config/ClientSettings.h"
#include "config/SettingsTestSupport.h"
#include "core/TextView.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadURLInfo.h"
#include "gather/GatherOptionsManager.h"
#include "net/URLInfo.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;
using T = DownloadRequestTarget;

const std::string kSha256Hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Takes the loop by value because walking uses it up. Done() is asked before the first
// CurrentURL(), so a loop without any source gives an empty list.
std::vector<std::string> Sources(DownloadSourceLoop loop) {
  std::vector<std::string> urls;
  for (; !loop.Done(); ++loop)
    urls.push_back(Str(loop.CurrentURL().UTextWithFragment()));
  return urls;
}

class DownloadSourceLoopTest : public ::testing::Test {
protected:
  // The ASSERT macros need a void function, and a failure returns from here only: the calling test
  // goes on.
  static void Flags(const char* parent, const char* internet) {
    ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_CheckParentFlag"), Ref(parent)));
    ASSERT_TRUE(SetSettingValueString(U8("_QRNGather_Download_CheckInternetFlag"), Ref(internet)));
  }
  static OpenSSLHashValue Sha256() {
    // Read from upper case: the path carries lower case whatever the digest was read from.
    std::string upper = kSha256Hex;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return MakeOpenSSLHashValueFromHex(TextView::Bytes(upper), U8("sha256"));
  }

  // The order of these members matters: the scratch settings come before the objects that use
  // settings, and settings_ is constructed from options_.
  TestSupport::SettingsRoot root_;
  GatherOptionsManager options_;
  RelayDownloadSettings settings_{options_};
  const NullOr<URL> parent_ = URL(U8("http://parent:52311"));
  const T indexed_ = T::Indexed(ActionID(42), 3, URL(U8("http://origin/f.bin")), {}, {});
  const T dynamic_ = T::Dynamic(ActionID(7), Sha256(), 5000, URL(U8("https://origin/d.bin")));
  const T list_ = T::URLRequest(ActionID(42));
};

TEST_F(DownloadSourceLoopTest, SourcesFollowKindAndFlags) {
  const std::string mirror = "http://parent:52311/kvmirror/downloads/";
  const std::string dynamicMirror = mirror + "sha256/" + kSha256Hex;
  struct Case {
    const char* parentFlag;
    const char* internetFlag;
    std::vector<std::string> indexed, dynamic, list;
  };
  // The flags choose between the two sources of an indexed or dynamic target; with both at 0
  // nothing is left. The list of an action has no URL of its own, so it comes from the parent
  // whatever the flags say.
  const std::vector<Case> cases = {
      {"1",
       "1",
       {mirror + "42/3", "http://origin/f.bin"},
       {dynamicMirror, "https://origin/d.bin"},
       {mirror + "42/dl_42"}},
      {"0", "1", {"http://origin/f.bin"}, {"https://origin/d.bin"}, {mirror + "42/dl_42"}},
      {"1", "0", {mirror + "42/3"}, {dynamicMirror}, {mirror + "42/dl_42"}},
      {"0", "0", {}, {}, {mirror + "42/dl_42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("parent ") + c.parentFlag + ", internet " + c.internetFlag);
    Flags(c.parentFlag, c.internetFlag);
    EXPECT_EQ(Sources(DownloadSourceLoop(indexed_, settings_, parent_)), c.indexed);
    EXPECT_EQ(Sources(DownloadSourceLoop(dynamic_, settings_, parent_)), c.dynamic);
    EXPECT_EQ(Sources(DownloadSourceLoop(list_, settings_, parent_)), c.list);
  }
}

TEST_F(DownloadSourceLoopTest, WithoutParentOnlyTheOwnURLAndAParentPathIsKept) {
  Flags("1", "1");
  EXPECT_EQ(Sources(DownloadSourceLoop(indexed_, settings_, {})),
            std::vector<std::string>{"http://origin/f.bin"});
  // Without a parent a list has no source at all, so the loop is done before the first step.
  EXPECT_TRUE(DownloadSourceLoop(list_, settings_, {}).Done());
  const NullOr<URL> withPath = URL(U8("http://parent:52311/relay"));
  EXPECT_EQ(
      Sources(DownloadSourceLoop(indexed_, settings_, withPath)),
      (std::vector<std::string>{"http://parent:52311/relay/kvmirror/downloads/42/3", "http://origin/f.bin"}));
}

TEST_F(DownloadSourceLoopTest, ASettingChangedBetweenAttemptsCountsAtTheNextAdvance) {
  Flags("1", "1");
  DownloadSourceLoop loop(indexed_, settings_, parent_);
  ASSERT_FALSE(loop.Done());
  EXPECT_EQ(loop.CurrentSource(), DownloadSourceLoop::ParentMirror);
  // The loop already stands on the parent's mirror. The own URL was still to come, and switching
  // the internet flag off now removes it, so the next advance ends the loop.
  Flags("1", "0");
  ++loop;
  EXPECT_TRUE(loop.Done());
  ++loop;
  EXPECT_TRUE(loop.Done()) << "done stays done";
}

// Whatever the loop writes, the mirror endpoint of the parent reads back as the same target.
TEST_F(DownloadSourceLoopTest, MirrorPathsParseBackAsTheirTargets) {
  Flags("1", "1");
  // The fixed seed gives the same 300 cases on each run, so a failure can be repeated.
  std::mt19937 random(124);
  const char* algorithms[] = {"sha1", "sha256", "sha384", "sha512", "md5", "sha224"};
  const CopiedURLPath base = settings_.BaseDownloadURLPath();
  for (int n = 0; n < 300; ++n) {
    const ActionID action(random());
    T target = list_;
    const int kind = n % 3;
    OpenSSLHashValue hash;
    if (kind == 0) {
      target = T::URLRequest(action);
    } else if (kind == 1) {
      target = T::Indexed(action, random(), URL(U8("http://origin/x")), {}, {});
    } else {
      hash = OpenSSLHashValue(Ref(algorithms[n % 6]));
      // The random digest must have exactly the length of its algorithm, for example 48 bytes for
      // sha384.
      std::string bytes(EVP_MD_get_size(GetEVP_MD(Ref(algorithms[n % 6]))), '\0');
      for (char& b : bytes)
        b = static_cast<char>(random());
      hash.SetData(TextView::Bytes(bytes));
      target = T::Dynamic(action, hash, random(), URL(U8("http://origin/x")));
    }
    const URL url = DownloadSourceLoop::MirrorURL(*parent_, target);
    SCOPED_TRACE(Str(url.UTextWithFragment()));
    const URLInfo info(url);
    // The parser needs the base path to tell where the part that names the target begins.
    const DownloadURLInfo parsed(info.Path(), base);
    if (kind == 0) {
      ASSERT_EQ(parsed.GetKind(), DownloadURLInfo::URLRequest);
      EXPECT_EQ(parsed.Action().Value(), action.Value());
    } else if (kind == 1) {
      ASSERT_EQ(parsed.GetKind(), DownloadURLInfo::IndexedDownload);
      EXPECT_EQ(parsed.Action().Value(), action.Value());
      EXPECT_EQ(parsed.Index(), *target.Index());
    } else {
      ASSERT_EQ(parsed.GetKind(), DownloadURLInfo::DynamicDownload);
      // A dynamic mirror path holds algorithm and digest but no action, so the hash is all there
      // is to compare.
      EXPECT_TRUE(parsed.Hash() == hash);
    }
  }
}

} // namespace
