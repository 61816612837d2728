/*
 * Checks the JSON exchanged with download plug-ins: text is parsed into a message, an argument
 * file and a status file are written, and message files are accepted or refused by owner, mode,
 * type and size. Two helpers turn an outcome, a thrown error included, into a string, so that
 * successes and failures share one table. Files live in temporary directories, and the status test
 * reads its own output back through the constructor that the file checks exercise.
 */
#include "downloads/DownloadPluginMessage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/SettingsTestSupport.h"
#include "core/TextView.h"
#include "formats/JSONParser.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::Loc;
using TestSupport::Ref;
using TestSupport::Str;

// What the reader made of a text: the kind and its members, or the error's class.
std::string Read(const std::string& text) {
  // An absent member prints as "-", so an add message with only nulls gives "1 - - -". Only the
  // three JSON errors become names; another exception type leaves the function and fails the test.
  try {
    const DownloadPluginMessage m = DownloadPluginMessage::FromText(Ref(text));
    std::string out = std::to_string(m.type);
    out += m.protocol ? " " + Str(m.protocol->Ref()) : " -";
    out += m.location ? " " + Str(m.location->PathRef()) : " -";
    out += m.id ? " " + std::to_string(*m.id) : " -";
    for (const DownloadPluginStatus& s : m.status)
      out += " [" + std::to_string(s.id) + (s.success ? " ok " : " no ") +
             (s.error ? Str(s.error->Ref()) : "-") + "]";
    return out;
  } catch (const JSONTypeMismatch&) {
    return "JSONTypeMismatch";
  } catch (const NoSuchJSONValue&) {
    return "NoSuchJSONValue";
  } catch (const InvalidJSON&) {
    return "InvalidJSON";
  }
}

TEST(DownloadPluginMessageTest, TheReaderTakesEachKindAndRefusesWrongShapes) {
  const std::string entries =
      R"([{"id":7,"success":true,"error":null},{"id":8,"success":false,"error":"gone"}])";
  struct Case {
    std::string text;
    std::string read;
  };
  // The kind is matched exactly, so "Status" and "add " give kind 0 and their other members go
  // unchecked, even an id of "x". Null and absent differ: a null id reads as none, while a missing
  // one is NoSuchJSONValue. Numbers must be integers within signed 64 bits, so 7.0 is refused,
  // -9223372036854775808 is read and 9223372036854775808 is one too many.
  const std::vector<Case> cases = {
      {R"({"message":"add","protocol":"ftp","location":"/opt/p l/ftp"})", "1 ftp /opt/p l/ftp -"},
      {R"({"location":null,"protocol":null,"message":"add"})", "1 - - -"},
      {R"({"message":"remove","protocol":"ftp","location":"/ignored"})", "2 ftp - -"},
      {R"({"message":"status","id":5,"status":)" + entries + "}", "3 - - 5 [7 ok -] [8 no gone]"},
      {R"({"message":"status","id":null,"status":[]})", "3 - - -"},
      {R"({"message":"status","id":-9223372036854775808,"status":[]})", "3 - - -9223372036854775808"},
      {R"({"message":"Status","id":"x"})", "0 - - -"},
      {R"({"message":"add ","protocol":1})", "0 - - -"},
      {R"({"message":"","other":[]})", "0 - - -"},
      {R"({"message":"status","id":"5","status":[]})", "JSONTypeMismatch"},
      {R"({"message":"status","id":1.5,"status":[]})", "JSONTypeMismatch"},
      {R"({"message":"status","id":9223372036854775808,"status":[]})", "JSONTypeMismatch"},
      {R"({"message":"status","id":5,"status":{}})", "JSONTypeMismatch"},
      {R"({"message":"status","id":5,"status":[7]})", "JSONTypeMismatch"},
      {R"({"message":"status","id":5,"status":[{"id":7,"success":"yes","error":null}]})", "JSONTypeMismatch"},
      {R"({"message":"status","id":5,"status":[{"id":7.0,"success":true,"error":null}]})",
       "JSONTypeMismatch"},
      {R"({"message":"status","id":5,"status":[{"id":7,"success":true}]})", "NoSuchJSONValue"},
      {R"({"message":"status","status":[]})", "NoSuchJSONValue"},
      {R"({"message":"status","id":5})", "NoSuchJSONValue"},
      {R"({"message":"add","protocol":"ftp"})", "NoSuchJSONValue"},
      {R"({"message":"add","protocol":7,"location":"/p"})", "JSONTypeMismatch"},
      {R"({"message":"remove"})", "NoSuchJSONValue"},
      {R"({"protocol":"ftp"})", "NoSuchJSONValue"},
      {R"({"message":5})", "JSONTypeMismatch"},
      {R"(["message","add"])", "JSONTypeMismatch"},
      {R"({"message":"add",)", "InvalidJSON"},
      {"", "InvalidJSON"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read(c.text), c.read) << c.text;
}

OpenSSLHashValue Hash(const std::string& hex, const char* algorithm) {
  return MakeOpenSSLHashValueFromHex(TextView::Bytes(hex), TextView::Ref(algorithm));
}

std::string Escaped(const std::string& path) {
  std::string out;
  for (const char c : path)
    out += c == '/' ? std::string("\\u002f") : std::string(1, c);
  return out;
}

TEST(DownloadPluginMessageTest, TheArgumentFileListsTheDownloadsInNumberOrderWithTheFirstHash) {
  const TestSupport::TempDir dir;
  const std::string sha256(64, 'a');
  const std::string sha1(40, 'b');
  // Of the two hashes only the first, sha256, may appear in the document. The action number 3 does
  // not appear either: the "id" of an entry is its map key, here 7.
  const DownloadRequestTarget hashed(ActionID(3), NullOr<uint32_t>(),
                                     {Hash(sha256, "sha256"), Hash(sha1, "sha1")},
                                     NullOr<unsigned long long>(5000), NullOr<URL>(URL(Ref("ftp://h/a b"))));
  const DownloadRequestTarget bare =
      DownloadRequestTarget::Indexed(ActionID(4), 2, URL(Ref("ftp://h/c")), {}, {});
  DownloadPluginDownloads downloads;
  downloads.emplace(12, std::make_pair(bare, Loc(dir / "twelve")));
  downloads.emplace(7, std::make_pair(hashed, Loc(dir / "seven")));
  downloads.emplace(8, std::make_pair(bare, Loc(dir / "eight")));
  const std::string file = dir / "args";
  // The 4000 filler bytes outnumber the new document, so a write that kept the old content would
  // leave x characters after the closing brace.
  TestSupport::WriteFileBytes(file, std::string(4000, 'x'));
  WriteDownloadPluginArgumentFile(Loc(file), 1767000000ULL, downloads, Loc(dir / "inbox"));

  const std::string expected =
      R"({"id":1767000000,"inbox":")" + Escaped(dir / "inbox") + R"(","downloads":[{"id":7,"file":")" +
      Escaped(dir / "seven") +
      R"(","url":"ftp:\u002f\u002fh\u002fa b","sha256":{"algorithm":"sha256","value":")" + sha256 +
      R"("},"size":5000},{"id":8,"file":")" + Escaped(dir / "eight") +
      R"(","url":"ftp:\u002f\u002fh\u002fc","sha1":null,"size":null},{"id":12,"file":")" +
      Escaped(dir / "twelve") + R"(","url":"ftp:\u002f\u002fh\u002fc","sha1":null,"size":null}]})";
  // The old content is gone, not overwritten in part.
  EXPECT_EQ(TestSupport::ReadFileBytes(file), expected);
  // A plug-in's JSON reader sees the same document.
  EXPECT_EQ(TestSupport::TrimmedCommandOutput("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                              "print(d[\"downloads\"][0][\"url\"], d[\"inbox\"][-6:])' " +
                                              file),
            "ftp://h/a b /inbox");
}

TEST(DownloadPluginMessageTest, AStatusMessageIsMovedCompleteIntoTheInbox) {
  // The settings root must exist before the message is written, since the temporary-files
  // directory checked at the end lies under it.
  const TestSupport::SettingsRoot root;
  const TestSupport::TempDir inbox;
  const std::vector<DownloadPluginStatus> statuses = {
      {3, false, CopiedUString<UTF8>(U8("Failed to launch download plugin: x"))}, {4, true, {}}};
  PutDownloadPluginStatusMessage(Loc(inbox.Path()), 42, statuses);
  EXPECT_EQ(TestSupport::Entries(inbox.Path()), std::vector<std::string>{"plugin_42"});
  EXPECT_EQ(
      TestSupport::ReadFileBytes(inbox / "plugin_42"),
      R"({"message":"status","id":42,"status":[{"id":3,"success":false,"error":"Failed to launch download )"
      R"(plugin: x"},{"id":4,"success":true,"error":null}]})");
  // Reading by location applies the owner, mode and size checks tested below, so a written status
  // file has to pass them as well as parse.
  const DownloadPluginMessage back(Loc(inbox / "plugin_42"));
  EXPECT_EQ(back.type, DownloadPluginMessage::Status);
  // Nothing is left in the temporary-files directory.
  EXPECT_TRUE(TestSupport::Entries(root.Path() + "/var/tmp").empty());
}

std::string Refusal(const std::string& path) {
  try {
    DownloadPluginMessage message{Loc(path)};
    return "read " + std::to_string(message.type);
  } catch (const RefusedPluginMessage& refusal) {
    return Str(refusal.uwhat());
  }
}

TEST(DownloadPluginMessageTest, OnlyTrustedFilesAreRead) {
  const TestSupport::TempDir dir;
  const std::string add = R"({"message":"remove","protocol":"ftp"})";
  // chmod runs after the write because the umask could clear bits at creation: 0666 under umask
  // 022 would become 0644, which is accepted.
  auto file = [&](const std::string& name, mode_t mode) {
    const std::string path = dir / name;
    TestSupport::WriteFileBytes(path, add);
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string good = file("good", 0600);
  const std::string stranger = file("stranger", 0600);
  // Giving a file to another user needs root privileges, so the test stops here without them.
  ASSERT_EQ(::chown(stranger.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::symlink(good.c_str(), (dir / "link").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so the reader has to refuse
  // it without waiting, or this test hangs.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  TestSupport::WriteFileBytes(dir / "large", std::string(kMaxPluginMessageBytes + 1, ' '));
  // Blanks after a JSON value are legal, so this file is padded to exactly the limit and still
  // parses, while "large" is one byte over.
  TestSupport::WriteFileBytes(dir / "limit", add + std::string(kMaxPluginMessageBytes - add.size(), ' '));
  struct Case {
    std::string path;
    std::string outcome;
  };
  // Read permission for others is no ground for refusal, as 0644 shows; a write bit for group or
  // others is, and 0620 and 0602 test them one at a time. The link points to the accepted file, so
  // it is refused for being a link.
  const std::vector<Case> cases = {
      {good, "read 2"},
      {file("readable", 0644), "read 2"},
      {stranger, "owned by user 1234"},
      {file("everyone", 0666), "writable by group or others"},
      {file("group", 0620), "writable by group or others"},
      {file("others", 0602), "writable by group or others"},
      {dir / "link", "not a regular file"},
      {dir / "fifo", "not a regular file"},
      {dir.Path(), "not a regular file"},
      {dir / "large", "larger than 1 MiB"},
      {dir / "limit", "read 2"},
      {dir / "missing", "No such file or directory"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Refusal(c.path), c.outcome) << c.path;
}

} // namespace
