/*
 * Feeds small hand-built lists, called leaves, through FileListMerger and checks the one list that
 * comes out. Merge plays each Leaf into the receiver that the merger hands out for it, then has
 * the merged result delivered to a Collected, which records headers, names, URLs and the number of
 * start and end calls. The expectations rest on comparing version vectors slot by slot: one vector
 * dominates another when none of its slots is smaller, and two vectors conflict when each is ahead
 * somewhere.
 */
#include "sitefiles/FileListMerger.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/TextView.h"

namespace {

using TextView::Ref;

// Fills slots from index 0 and leaves the others as default construction set them, so V({1}) and
// V({0, 2}) conflict: the first leads in slot 0, the second in slot 1.
ManyVersionOfSize<128u> V(std::initializer_list<uint32_t> parts) {
  ManyVersionOfSize<128u> v;
  uint32_t i = 0;
  for (uint32_t p : parts)
    v[i++] = p;
  return v;
}

STDFileItem Item(const char* name, ManyVersionOfSize<128u> modification,
                 ManyVersionOfSize<128u> creation = ManyVersionOfSize<128u>(),
                 const char* url = "http://p/f") {
  return STDFileItem(Ref("FILE"), URL(Ref(url)), Ref(name), Instant::FromSeconds(1700000000), 1, {}, creation,
                     modification, Ref(""));
}

struct Leaf {
  ManyVersionOfSize<128u> source;
  uint32_t version;
  std::vector<STDFileItem> entries;
};

struct Collected : FileListReceiver {
  FileListHeaderSet headers;
  std::vector<std::string> names;
  std::vector<std::string> urls;
  int starts = 0;
  int ends = 0;
  void Start(const FileListHeaderSet& h) override {
    headers = h;
    ++starts;
  }
  void ReceiveFileListEntry(const STDFileItem& e) override {
    names.emplace_back(EncodingCast<std::string>(e.name.NameText().Ref()));
    urls.emplace_back(EncodingCast<std::string>(e.url.UTextWithFragment()));
  }
  void ReceiveEnd() override { ++ends; }
};

Collected Merge(const std::vector<Leaf>& leaves) {
  FileListMerger merger;
  merger.Reset();
  for (const Leaf& leaf : leaves) {
    FileListHeaderSet header;
    header.sourceVersions = leaf.source;
    header.version = leaf.version;
    // A receiver is requested anew for each leaf and gets Start, the entries and ReceiveEnd in
    // that order before the next leaf begins.
    FileListReceiver& r = merger.StartLeafList();
    r.Start(header);
    for (const STDFileItem& e : leaf.entries)
      r.ReceiveFileListEntry(e);
    r.ReceiveEnd();
  }
  Collected out;
  merger.PutMergedFileList(out);
  return out;
}

// The second leaf's {2} covers the {1} of "f", so the absence of "f" there counts as a deletion.
// "g" is still listed and stays.
TEST(FileListMerger, ANewerLeafThatNoLongerListsAFileDropsIt) {
  const Collected out =
      Merge({{V({1}), 11, {Item("f", V({1})), Item("g", V({1}))}}, {V({2}), 12, {Item("g", V({1}))}}});
  EXPECT_EQ(out.names, std::vector<std::string>({"g"}));
  EXPECT_EQ(out.headers.sourceVersions, V({2}));
  EXPECT_EQ(out.headers.version, 12u);
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
}

TEST(FileListMerger, TheNewerLeafsCopyOfAFileWins) {
  const Collected out = Merge({{V({1}), 11, {Item("f", V({1}), {}, "http://old/f")}},
                               {V({2}), 12, {Item("f", V({2}), {}, "http://new/f")}}});
  EXPECT_EQ(out.urls, std::vector<std::string>({"http://new/f"}));
  // The older leaf coming second keeps the newer copy.
  const Collected back = Merge({{V({2}), 12, {Item("f", V({2}), {}, "http://new/f")}},
                                {V({1}), 11, {Item("f", V({1}), {}, "http://old/f")}}});
  EXPECT_EQ(back.urls, std::vector<std::string>({"http://new/f"}));
  EXPECT_EQ(back.headers.version, 12u);
}

// Joining takes the larger number per slot: {5, 0} and {0, 7} give {5, 7}. Neither leaf covers the
// other's file, so both files stay.
TEST(FileListMerger, ConflictingLeavesJoinTheirVersionsAndKeepTheFirstVersionNumber) {
  const Collected out =
      Merge({{V({5, 0}), 50, {Item("only1", V({3, 0}))}}, {V({0, 7}), 70, {Item("only2", V({0, 6}))}}});
  EXPECT_EQ(out.headers.sourceVersions, V({5, 7}));
  EXPECT_EQ(out.headers.version, 50u);
  EXPECT_EQ(out.names, std::vector<std::string>({"only1", "only2"}));
}

// Under source version {3}, "ahead" at {4} is newer than its own leaf, and the last entry has
// modification {2} below creation {3}. Both are dropped.
TEST(FileListMerger, EntriesTheirLeafDoesNotDominateNeverReachTheOutput) {
  const Collected out = Merge({{V({3}),
                                3,
                                {Item("ahead", V({4})), Item("ok", V({3}), V({2})),
                                 Item("modified-before-created", V({2}), V({3}))}}});
  EXPECT_EQ(out.names, std::vector<std::string>({"ok"}));
}

// The merged state {5, 5} covers "stale" at {4, 4} without listing it, so it must have been
// removed earlier. "conflict" at {0, 6} leads in slot 1 and is therefore new.
TEST(FileListMerger, ANewEntryTheMergedStateAlreadyPassedIsDroppedAConflictingOneKept) {
  const Collected out =
      Merge({{V({5, 5}), 1, {Item("x", V({1, 1}))}},
             {V({5, 6}), 2, {Item("stale", V({4, 4})), Item("conflict", V({0, 6})), Item("x", V({1, 1}))}}});
  EXPECT_EQ(out.names, std::vector<std::string>({"conflict", "x"}));
}

TEST(FileListMerger, OutputIsInNameOrderIgnoringCaseWhateverTheLeafOrder) {
  // Conflicting source versions: the first leaf's files stay beside the second's.
  const Collected out = Merge(
      {{V({1}), 1, {Item("delta", V({1})), Item("Bravo", V({1})), Item("echo", V({1}))}},
       {V({0, 2}), 2, {Item("charlie", V({0, 2})), Item("Alpha", V({0, 1})), Item("echo", V({0, 1}))}}});
  EXPECT_EQ(out.names, std::vector<std::string>({"Alpha", "Bravo", "charlie", "delta", "echo"}));
}

TEST(FileListMerger, NamesThatDifferOnlyInCaseAreDifferentFiles) {
  const Collected out = Merge({{V({1}), 1, {Item("Readme", V({1}), {}, "http://a")}},
                               {V({1}), 1, {Item("README", V({1}), {}, "http://b")}}});
  // Not newer than the merged state but not dominated by it either: both files stay, the leaf's first.
  ASSERT_EQ(out.names.size(), 2u);
  EXPECT_EQ(out.names[0], "README");
  EXPECT_EQ(out.names[1], "Readme");
}

} // namespace
