/*
 * Splits plug-in command lines into argv arrays, checks where the two skipping functions stop, and
 * calls a process object that has no process behind it.
 */
#include "downloads/DownloadPluginProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& commandLine) {
  const ArgvHolder argv(DownloadPluginBaseProcess::ComputeArgv("/p l/prog", commandLine));
  std::vector<std::string> words;
  // The array carries no count and ends at a null slot; the words are copied out before the holder
  // goes out of scope.
  for (char** slot = argv.get(); *slot != nullptr; ++slot)
    words.emplace_back(*slot);
  return words;
}

TEST(DownloadPluginProcessTest, ACommandLineSplitsAtBlanksOutsideQuotes) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // A quote joins rather than separates, so a"b c"d is one word, and "" is an empty one. A
  // backslash is dropped only before a quote; elsewhere, as in a\b or at the end, it stays.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t  ", {}},
      {"a b", {"a", "b"}},
      {"  a \t\t b  ", {"a", "b"}},
      {R"(--downloads="/var/tmp/a b")", {"--downloads=/var/tmp/a b"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"("a \" b" c)", {R"(a " b)", "c"}},
      {R"(a\b c\\d)", {R"(a\b)", R"(c\\d)"}},
      {R"(a"b c"d e)", {"ab cd", "e"}},
      {R"("" x)", {"", "x"}},
      {R"("open ended)", {"open ended"}},
      {R"(trailing\)", {R"(trailing\)"}},
  };
  for (const Case& c : cases) {
    // The program path keeps its blank because only the command line is split.
    std::vector<std::string> expected{"/p l/prog"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Split(c.line), expected) << c.line;
  }
}

TEST(DownloadPluginProcessTest, SkippingStopsAtTheEndOfTheText) {
  const char* empty = "";
  EXPECT_EQ(DownloadPluginBaseProcess::SkipArg(empty), empty);
  EXPECT_EQ(DownloadPluginBaseProcess::SkipBlank(empty), empty);
  // The open quote covers the blank, so the skip ends at offset 4, the terminator.
  const char* quoted = R"("a b)";
  EXPECT_EQ(DownloadPluginBaseProcess::SkipArg(quoted), quoted + 4);
  const char* two = "ab  cd";
  EXPECT_EQ(DownloadPluginBaseProcess::SkipBlank(DownloadPluginBaseProcess::SkipArg(two)), two + 4);
}

TEST(DownloadPluginProcessTest, ARecordWithoutAProcessHasNothingToKill) {
  DownloadPluginBaseProcess none;
  EXPECT_FALSE(none.Running());
  none.Kill();
  EXPECT_FALSE(none.Running());
  EXPECT_FALSE(none.Notify(U8("line")));
  const volatile int stop = 0;
  EXPECT_TRUE(none.Wait(stop, 0));
}

} // namespace
