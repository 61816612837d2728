#include "config/IniParser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace {

struct Dict {
  explicit Dict(dictionary* d) : d(d) {}
  ~Dict() { iniparser_freedict(d); }
  dictionary* d;
};

std::string Dump(const dictionary* d) {
  TestSupport::TempDir dir;
  const std::string path = dir / "out.ini";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(iniparser_dump_ini(d, fd), 0);
  ::close(fd);
  return TestSupport::ReadFileBytes(path);
}

std::string DumpOver(const dictionary* d, const std::string& old) {
  TestSupport::TempDir dir;
  const std::string path = dir / "out.ini";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(iniparser_dump_ini_over(d, old, fd), 0);
  ::close(fd);
  return TestSupport::ReadFileBytes(path);
}

struct LineCase {
  const char* line;
  const char* value; // null: the line is ignored
};

TEST(IniParserTest, SettingLinesStoreTheirValues) {
  const LineCase cases[] = {
      {"name=value", "value"},
      {"name = value", "value"},
      {"  name   =   value  \r", "value"},
      {"name =", nullptr},
      {"name = \"\"", ""},
      {"name = ''", ""},
      {"name = \"a b\" rest", "a b"},
      {"name = 'a b'", "'a b'"},
      {"name = x ; y", "x ; y"},
      {"name = a%20b", "a b"},
      {"name = 100%", nullptr},
      {"name = %zz", nullptr},
      {"name = \"open", "open"},
      {"; name = x", nullptr},
      {"# name = x", nullptr},
      {"= x", nullptr},
  };
  for (const LineCase& c : cases) {
    Dict dict(iniparser_load_bytes(std::string("[S]\n") + c.line + "\n"));
    const std::string* value = iniparser_getstr(dict.d, "S:name");
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr) << c.line;
    } else {
      ASSERT_NE(value, nullptr) << c.line;
      EXPECT_EQ(*value, c.value) << c.line;
    }
  }
}

TEST(IniParserTest, SectionLinesNameTheirSection) {
  const std::pair<const char*, const char*> cases[] = {
      {"[Sec] trailing", "Sec"}, {"[Sec", "Sec"}, {"[a]b]", "a]b"}, {"[ a ]", " a "}, {"[]", ""},
  };
  for (const auto& [line, name] : cases) {
    Dict dict(iniparser_load_bytes(std::string(line) + "\r\nx = 1\n"));
    ASSERT_EQ(iniparser_getnsec(dict.d), 1) << line;
    EXPECT_EQ(*iniparser_getsecname(dict.d, 0), name) << line;
    ASSERT_NE(iniparser_getstr(dict.d, std::string(name) + ":x"), nullptr) << line;
  }
}

TEST(IniParserTest, SectionsDifferingInCaseMergeUnderTheFirstWithTheLastValue) {
  Dict dict(iniparser_load_bytes("[A]\nx = 1\n[a]\nX = 2\n"));
  EXPECT_EQ(iniparser_getnsec(dict.d), 1);
  EXPECT_EQ(dict.d->n, 2);
  EXPECT_EQ(dict.d->key[1], "A:x");
  EXPECT_EQ(*iniparser_getstr(dict.d, "a:X"), "2");
  EXPECT_EQ(Dump(dict.d), "\n[A]\nx                              = 2\n\n");
}

TEST(IniParserTest, WriterLayoutAndEscapingReadBack) {
  Dict dict(dictionary_new(0));
  const std::string section =
      "Software\\Kelvar\\ZuzederidoZaziza\\Settings\\Client\\_QRNRelay_HTTPServer_PortNumber";
  iniparser_setstr(dict.d, section, std::nullopt);
  iniparser_setstr(dict.d, section + ":value", std::string_view("52311"));
  iniparser_setstr(dict.d, "T", std::nullopt);
  const std::string tricky = "a b\"c%d\te\xC3\xA9";
  iniparser_setstr(dict.d, "T:v", std::string_view(tricky));
  iniparser_setstr(dict.d, "T:empty", std::string_view(""));
  iniparser_setstr(dict.d, "T:quotes", std::string_view("''"));
  iniparser_setstr(dict.d, "T:abcdefghijklmnopqrstuvwxyz0123", std::string_view("30"));
  const std::string written = Dump(dict.d);
  EXPECT_EQ(written, "\n[" + section + "]\nvalue                          = 52311\n" +
                         "\n[T]\nv                              = a%20b%22c%25d%09e%C3%A9\n" +
                         "empty                          = \"\"\n" +
                         "quotes                         = %27'\n" +
                         "abcdefghijklmnopqrstuvwxyz0123 = 30\n\n");
  Dict back(iniparser_load_bytes(written));
  EXPECT_EQ(*iniparser_getstr(back.d, "T:v"), tricky);
  EXPECT_EQ(*iniparser_getstr(back.d, "T:empty"), "");
  EXPECT_EQ(*iniparser_getstr(back.d, "T:quotes"), "''");
}

TEST(IniParserTest, WriterEdgeCases) {
  Dict sectionsOnly(iniparser_load_bytes("[A]\n[B]\n"));
  EXPECT_EQ(Dump(sectionsOnly.d), "\n");
  Dict noSections(iniparser_load_bytes("x = 1\ny = a b\n"));
  EXPECT_EQ(Dump(noSections.d), ":x = 1\n:y = a%20b\n");
  Dict empty(dictionary_new(0));
  EXPECT_EQ(Dump(empty.d), "");
  EXPECT_EQ(iniparser_dump_ini(nullptr, 1), -1);
  EXPECT_EQ(iniparser_dump_ini(empty.d, -1), -1);
  // A deleted value and a setting without a section entry are left out.
  Dict dict(iniparser_load_bytes("[A]\nx = 1\ny = 2\n"));
  iniparser_setstr(dict.d, "A:x", std::nullopt);
  iniparser_setstr(dict.d, "B:z", std::string_view("3"));
  EXPECT_EQ(Dump(dict.d), "\n[A]\ny                              = 2\n\n");
  // A short write fails the dump.
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(iniparser_dump_ini(dict.d, full), -1);
  ::close(full);
}

// The relay writes the operator's own file: its comments and layout must survive, the values must be the
// dictionary's.
TEST(IniParserTest, WritingOverTheOldTextKeepsItsCommentsAndLayout) {
  const std::string old = "# The operator's guide.\n"
                          "# [A]\n"
                          "# value = example\n"
                          "\n"
                          "[A]\n"
                          "value = 1   ; note\n"
                          "gone = x\n"
                          "\n"
                          "  [b]\n"
                          "value=\"kept\"\n"
                          "value = repeated\n"
                          "not a setting line\n"
                          "[C]\n"
                          "other = 3\n"
                          "# Gone with its section:\n"
                          "[E]\n"
                          "value = 5\n";
  const Dict dict(iniparser_load_bytes(old));
  iniparser_setstr(dict.d, "A:value", "2 two");
  iniparser_setstr(dict.d, "A:gone", std::nullopt);
  iniparser_setstr(dict.d, "a:added", "new");
  iniparser_setstr(dict.d, "D", std::nullopt);
  iniparser_setstr(dict.d, "D:value", "4");
  iniparser_setstr(dict.d, "E:value", std::nullopt);
  const std::string written = DumpOver(dict.d, old);
  EXPECT_EQ(written, "# The operator's guide.\n"
                     "# [A]\n"
                     "# value = example\n"
                     "\n"
                     "[A]\n"
                     "value                          = 2%20two\n"
                     "\n"
                     "  [b]\n"
                     "value                          = repeated\n"
                     "not a setting line\n"
                     "[C]\n"
                     "other                          = 3\n"
                     "# Gone with its section:\n"
                     "\n[A]\nadded                          = new\n"
                     "\n[D]\nvalue                          = 4\n");
  // Read back, it is the dictionary.
  const Dict back(iniparser_load_bytes(written));
  for (const char* key : {"A:value", "A:added", "b:value", "C:other", "D:value"})
    EXPECT_EQ(*iniparser_getstr(back.d, key), *iniparser_getstr(dict.d, key)) << key;
  EXPECT_EQ(iniparser_getstr(back.d, "A:gone"), nullptr);
}

TEST(IniParserTest, LongLinesAreKeptOrSkippedWholeAndEveryAcceptedValueIsWritten) {
  const std::string longest(kIniMaxValueBytes, '\x01'); // escapes to three bytes each
  const std::string tooLong(kIniMaxValueBytes + 1, 'x');
  Dict dict(dictionary_new(0));
  iniparser_setstr(dict.d, "S", std::nullopt);
  iniparser_setstr(dict.d, "S:a", std::string_view(longest));
  const std::string written = Dump(dict.d);
  Dict back(iniparser_load_bytes(written + "[S]\nb = " + tooLong + "\nc = " + std::string(20000, 'y') +
                                 "\nd = after\n"));
  ASSERT_NE(iniparser_getstr(back.d, "S:a"), nullptr);
  EXPECT_EQ(*iniparser_getstr(back.d, "S:a"), longest);
  EXPECT_EQ(iniparser_getstr(back.d, "S:b"), nullptr);
  EXPECT_EQ(iniparser_getstr(back.d, "S:c"), nullptr);
  EXPECT_EQ(*iniparser_getstr(back.d, "S:d"), "after"); // the long line's tail is no line of its own
}

TEST(IniParserTest, FileReaderMatchesTheMemoryReader) {
  TestSupport::TempDir dir;
  std::string contents = "[S]\n";
  for (int i = 0; i < 300; ++i)
    contents += "k" + std::to_string(i) + " = v" + std::to_string(i) + "\n";
  contents += "long = " + std::string(70000, 'z') + "\nlast = no line feed";
  TestSupport::WriteFileBytes(dir / "f.ini", contents);
  Dict file(iniparser_load((dir / "f.ini").c_str()));
  Dict memory(iniparser_load_bytes(contents));
  ASSERT_NE(file.d, nullptr);
  EXPECT_EQ(file.d->n, 302);
  EXPECT_EQ(file.d->key, memory.d->key);
  EXPECT_EQ(file.d->val, memory.d->val);
  EXPECT_EQ(*iniparser_getstr(file.d, "s:K299"), "v299");
  EXPECT_EQ(*iniparser_getstr(file.d, "S:last"), "no line feed");
  EXPECT_EQ(iniparser_load((dir / "missing").c_str()), nullptr);
}

TEST(IniParserTest, GrowingKeepsOrderAndSectionQueries) {
  Dict dict(dictionary_new(0));
  for (int i = 0; i < 300; ++i)
    dictionary_set(dict.d, "k" + std::to_string(i),
                   i % 3 == 0 ? std::nullopt : std::optional<std::string_view>("v"));
  EXPECT_EQ(dict.d->size, 512);
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(dict.d->key[i], "k" + std::to_string(i));
  Dict s(iniparser_load_bytes("top = 0\n[A]\nx = 1\n[B:c]\ny = 2\n[D]\nz = 3\n"));
  EXPECT_EQ(iniparser_getnsec(s.d), 2); // "B:c" counts as a setting key
  EXPECT_EQ(*iniparser_getstr(s.d, "B:c:y"), "2");
  EXPECT_EQ(*iniparser_getstr(s.d, ":top"), "0");
  EXPECT_EQ(iniparser_getnextsection(s.d, -1), 1);
  EXPECT_EQ(iniparser_getnextsection(s.d, 1), 5);
  EXPECT_EQ(iniparser_getnextsection(s.d, 5), -1);
  EXPECT_EQ(iniparser_getnextsection(s.d, -2), -1);
  std::string value;
  EXPECT_TRUE(iniparser_getnamedvalue(s.d, 1, "X", value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(iniparser_getnamedvalue(s.d, 1, "z", value));
}

TEST(IniParserTest, TypedGettersAndHash) {
  Dict dict(iniparser_load_bytes("[A]\ni =  -42x\nd = 2.5e1\nb1 = Yes\nb0 = false\nbx = maybe\n"));
  EXPECT_EQ(iniparser_getint(dict.d, "A:i", 7), -42);
  EXPECT_EQ(iniparser_getint(dict.d, "A:none", 7), 7);
  EXPECT_DOUBLE_EQ(iniparser_getdouble(dict.d, "A:d", 0), 25.0);
  EXPECT_EQ(iniparser_getboolean(dict.d, "A:b1", -1), 1);
  EXPECT_EQ(iniparser_getboolean(dict.d, "A:b0", -1), 0);
  EXPECT_EQ(iniparser_getboolean(dict.d, "A:bx", -1), -1);
  EXPECT_EQ(dictionary_getchar(dict.d, "A:bx", '?'), 'm');
  EXPECT_EQ(dictionary_hash(""), 0u);
  EXPECT_EQ(dictionary_hash("Key"), dictionary_hash("kEY"));
  // One-at-a-time hash over "a": h = 97; h += h << 10; h ^= h >> 6; then the final mix.
  uint32_t h = 97;
  h += h << 10;
  h ^= h >> 6;
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  EXPECT_EQ(dictionary_hash("A"), h);
}

TEST(IniParserTest, EncodeAndDecodeLimits) {
  std::string out;
  EXPECT_FALSE(EncodeToFileFormat("x", out, 3));
  EXPECT_TRUE(EncodeToFileFormat(std::string(3069, 'a'), out, 3073));
  EXPECT_FALSE(EncodeToFileFormat(std::string(3070, 'a'), out, 3073));
  EXPECT_EQ((EncodeToFileFormat("\x7f\x80", out, 16), out), "\x7f%80");
  EXPECT_TRUE(DecodeFromFileFormat(std::string(3072, 'a'), out, 3073));
  EXPECT_FALSE(DecodeFromFileFormat(std::string(3073, 'a'), out, 3073));
  EXPECT_TRUE(DecodeFromFileFormat("%c3%A9", out, 10));
  EXPECT_EQ(out, "\xC3\xA9");
  EXPECT_FALSE(DecodeFromFileFormat("%4", out, 10));
  EXPECT_FALSE(DecodeFromFileFormat("", out, 0));
}

} // namespace
