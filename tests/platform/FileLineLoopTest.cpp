#include "platform/FileLineLoop.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <random>
#include <string>
#include <vector>

#include "support/FileTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/ICUResult.h"

namespace {

using TestSupport::Encoding;
using TestSupport::Loc;
using TestSupport::Str;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

struct Piece {
  std::string text;
  std::string ending;
  bool atEnd;
  bool operator==(const Piece&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Piece& p) {
  return out << "{" << ::testing::PrintToString(p.text) << "," << ::testing::PrintToString(p.ending) << ","
             << p.atEnd << "}";
}

std::vector<Piece> Pieces(const std::string& path, const char* encoding, uint32_t bufferSize,
                          bool tolerant = false) {
  std::vector<unsigned char> buffer(bufferSize);
  FileReadingPath file(Loc(path), false);
  std::vector<Piece> pieces;
  for (FileLineLoop loop(Data(buffer.data(), bufferSize), file, 0, Encoding(encoding), tolerant);
       loop.HasPiece(); ++loop) {
    pieces.push_back({Str(loop.Text()), Str(loop.Ending()), loop.AtEnd()});
    if (pieces.size() > 100000)
      break; // a loop that stops making progress
  }
  return pieces;
}

std::vector<Piece> PiecesOf(const std::string& content, const char* encoding, uint32_t bufferSize = 2048) {
  TempDir dir;
  WriteFileBytes(dir / "f", content);
  return Pieces(dir / "f", encoding, bufferSize);
}

TEST(FileLineLoop, EmptyFileHasNoPiece) {
  EXPECT_TRUE(PiecesOf("", "us-ascii").empty());
  EXPECT_TRUE(PiecesOf("\xEF\xBB\xBF", "us-ascii").empty());
}

TEST(FileLineLoop, LastLineWithoutEnding) {
  EXPECT_EQ((std::vector<Piece>{{"a", "\n", false}, {"b", "", true}}), PiecesOf("a\nb", "us-ascii"));
  EXPECT_EQ((std::vector<Piece>{{"a", "\n", false}}), PiecesOf("a\n", "us-ascii"));
}

TEST(FileLineLoop, LineEndings) {
  EXPECT_EQ((std::vector<Piece>{{"a", "\r\n", false}, {"b", "", true}}), PiecesOf("a\r\nb", "us-ascii"));
  EXPECT_EQ((std::vector<Piece>{{"a", "\n\r", false}, {"b", "", true}}), PiecesOf("a\n\rb", "us-ascii"));
  EXPECT_EQ((std::vector<Piece>{{"a", "\r", false}, {"b", "", true}}), PiecesOf("a\rb", "us-ascii"));
  EXPECT_EQ((std::vector<Piece>{{"a", "\n", false}, {"b", "", true}}), PiecesOf("a\nb", "us-ascii"));
  EXPECT_EQ((std::vector<Piece>{{"a", "\r", false}, {"", "\r", false}, {"b", "", true}}),
            PiecesOf("a\r\rb", "us-ascii"));
  EXPECT_EQ((std::vector<Piece>{{"a", "\n", false}, {"", "\n", false}}), PiecesOf("a\n\n", "us-ascii"));
}

TEST(FileLineLoop, MarkDecidesTheEncodingAndIsSkipped) {
  const std::vector<Piece> utf8 = PiecesOf("\xEF\xBB\xBF"
                                           "caf\xC3\xA9\nx",
                                           "iso-8859-1");
  EXPECT_EQ((std::vector<Piece>{{"caf\xC3\xA9", "\n", false}, {"x", "", true}}), utf8);

  // UTF-16LE: "a" CR LF "b" LF, split on the two-byte units (the 0A of U+010A is no line end).
  const std::string u16 = std::string("\xFF\xFE"
                                      "a\0\r\0\n\0\x0A\x01\n\0",
                                      12);
  const std::vector<Piece> pieces = PiecesOf(u16, "us-ascii");
  EXPECT_EQ((std::vector<Piece>{{std::string("a\0", 2), std::string("\r\0\n\0", 4), false},
                                {std::string("\x0A\x01", 2), std::string("\n\0", 2), false}}),
            pieces);
}

TEST(FileLineLoop, TextInUTF8) {
  TempDir dir;
  WriteFileBytes(dir / "f", std::string("\xFF\xFE"
                                        "\xE9\0\r\0",
                                        6));
  unsigned char buffer[64];
  FileReadingPath file(Loc(dir / "f"), false);
  FileLineLoop loop(Data(buffer, sizeof buffer), file, 0, Encoding("us-ascii"), false);
  ASSERT_TRUE(loop.HasPiece());
  EXPECT_EQ("UTF-16LE", MakeString(loop.FileEncoding().Name()));
  const AutoUString<UTF8> text = loop.TextWithoutEnding(UTF8());
  EXPECT_EQ("\xC3\xA9", EncodingCast<std::string>(text.Ref()));
}

TEST(FileLineLoop, LongLinesComeInPieces) {
  const std::string line(50, 'x');
  const std::vector<Piece> pieces = PiecesOf(line + "\nend", "us-ascii", 16);
  std::string joined;
  for (std::size_t i = 0; i + 2 < pieces.size(); ++i)
    EXPECT_EQ("", pieces[i].ending);
  for (const Piece& p : pieces)
    joined += p.text + p.ending;
  EXPECT_EQ(line + "\nend", joined);
  EXPECT_EQ((Piece{"end", "", true}), pieces.back());
}

TEST(FileLineLoop, CharacterCutByTheBufferMovesToTheNextPiece) {
  // 14 ASCII bytes, then the first two bytes of a three-byte character at the end of a 16-byte buffer.
  const std::string text = std::string(14, 'a') + "\xE2\x82\xAC" + "b\n";
  const std::vector<Piece> pieces = PiecesOf(text, "UTF-8", 16);
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ((Piece{std::string(14, 'a'), "", false}), pieces[0]);
  EXPECT_EQ((Piece{"\xE2\x82\xAC"
                   "b",
                   "\n", false}),
            pieces[1]);
}

TEST(FileLineLoop, CharacterCutAtTheBufferEndThenEndOfFile) {
  // The lead byte of a two-byte character is the buffer's last byte and the file ends during the refill:
  // the rest of the line still arrives.
  const std::string text = std::string(15, 'a') + "\xC3\xA9" + "bc";
  const std::vector<Piece> pieces = PiecesOf(text, "UTF-8", 16);
  std::string joined;
  for (const Piece& p : pieces)
    joined += p.text + p.ending;
  EXPECT_EQ(text, joined);
  EXPECT_EQ((Piece{"\xC3\xA9"
                   "bc",
                   "", true}),
            pieces.back());
}

TEST(FileLineLoop, CROnTheBuffersLastByteFollowedByLF) {
  // A line that began at the buffer's start: its text, then an empty piece with CR LF.
  const std::vector<Piece> atStart = PiecesOf(std::string(15, 'a') + "\r\nb", "us-ascii", 16);
  EXPECT_EQ((std::vector<Piece>{{std::string(15, 'a'), "", false}, {"", "\r\n", false}, {"b", "", true}}),
            atStart);
  // A line that began inside the buffer is moved to the front and keeps its CR LF.
  const std::vector<Piece> inside = PiecesOf("xy\n" + std::string(12, 'a') + "\r\nb", "us-ascii", 16);
  EXPECT_EQ((std::vector<Piece>{{"xy", "\n", false}, {std::string(12, 'a'), "\r\n", false}, {"b", "", true}}),
            inside);
}

TEST(FileLineLoop, StrictAndTolerantTranscoding) {
  TempDir dir;
  WriteFileBytes(dir / "f", "ok\nbad \xC3\x28 line\n");
  unsigned char buffer[64];
  {
    FileReadingPath file(Loc(dir / "f"), false);
    FileLineLoop loop(Data(buffer, sizeof buffer), file, 0, Encoding("UTF-8"), false);
    EXPECT_EQ("ok", EncodingCast<std::string>(loop.TextWithoutEnding(UTF8()).Ref()));
    ++loop;
    try {
      loop.TextWithoutEnding(UTF8());
      ADD_FAILURE() << "invalid UTF-8 accepted";
    } catch (const CharacterSetResult& e) {
      EXPECT_EQ("FileLineLoop::TranscodeHelper", e.Context());
    }
  }
  FileReadingPath file(Loc(dir / "f"), false);
  FileLineLoop loop(Data(buffer, sizeof buffer), file, 0, Encoding("UTF-8"), true);
  ++loop;
  EXPECT_EQ("bad \xC3\x28 line", EncodingCast<std::string>(loop.TextWithoutEnding(UTF8()).Ref()));

  // A character the target set lacks.
  WriteFileBytes(dir / "g", "caf\xC3\xA9\n");
  FileReadingPath g(Loc(dir / "g"), false);
  FileLineLoop strict(Data(buffer, sizeof buffer), g, 0, Encoding("UTF-8"), false);
  EXPECT_THROW(strict.TranscodeHelper(Encoding("us-ascii"), strict.Text()), CharacterSetResult);
  EXPECT_EQ("caf\xE9", Str(strict.TranscodeHelper(Encoding("iso-8859-1"), strict.Text()).Ref()));
}

TEST(FileLineLoop, ConvertersStartAfreshAfterAFailure) {
  // Shift_JIS: a line ending in a cut character between two good lines, then the same through a second
  // target set. The loop keeps its converters from piece to piece; a failure must not leak into the next.
  TempDir dir;
  WriteFileBytes(dir / "f", "a\x82\xA0\nx\x82\nb\x82\xA2\n");
  unsigned char buffer[64];
  FileReadingPath file(Loc(dir / "f"), false);
  FileLineLoop loop(Data(buffer, sizeof buffer), file, 0, Encoding("Shift_JIS"), false);
  EXPECT_EQ("a\xE3\x81\x82", EncodingCast<std::string>(loop.TextWithoutEnding(UTF8()).Ref()));
  ++loop;
  EXPECT_THROW(loop.TextWithoutEnding(UTF8()), CharacterSetResult);
  EXPECT_THROW(loop.TranscodeHelper(Encoding("UTF-16LE"), loop.Text()), CharacterSetResult);
  // Into its own set the text is copied as it is; only UTF-8 is checked there.
  EXPECT_EQ("x\x82", Str(loop.TranscodeHelper(Encoding("shift_jis"), loop.Text()).Ref()));
  ++loop;
  EXPECT_EQ("b\xE3\x81\x84", EncodingCast<std::string>(loop.TextWithoutEnding(UTF8()).Ref()));
  EXPECT_EQ(std::string("b\0\x44\x30", 4),
            Str(loop.TranscodeHelper(Encoding("UTF-16LE"), loop.Text()).Ref()));
  EXPECT_EQ("b\xE3\x81\x84", EncodingCast<std::string>(loop.TextWithoutEnding(UTF8()).Ref()));
}

TEST(FileLineLoop, UnknownEncodingThrowsFromStart) {
  TempDir dir;
  WriteFileBytes(dir / "f", "a\n");
  unsigned char buffer[16];
  FileReadingPath file(Loc(dir / "f"), false);
  EXPECT_THROW(FileLineLoop(Data(buffer, sizeof buffer), file, 0, Encoding("no-such-set"), false), ICUResult);
}

TEST(TrimEndCharIfIncomplete, DropsOnlyAnIncompleteLastCharacter) {
  const std::string cut = "ab\xE2\x82";
  const auto* b = reinterpret_cast<const uint8_t*>(cut.data());
  EXPECT_EQ("ab",
            Str(TrimEndCharIfIncomplete(UStringRef<IANANamedTextEncoding>(b, b + 4, Encoding("UTF-8")))));
  EXPECT_EQ(cut, Str(TrimEndCharIfIncomplete(
                     UStringRef<IANANamedTextEncoding>(b, b + 4, Encoding("windows-1252")))));
  const std::string whole = "ab\xE2\x82\xAC";
  const auto* w = reinterpret_cast<const uint8_t*>(whole.data());
  EXPECT_EQ(whole,
            Str(TrimEndCharIfIncomplete(UStringRef<IANANamedTextEncoding>(w, w + 5, Encoding("UTF-8")))));
  const std::string stray = "\x80\x80";
  const auto* s = reinterpret_cast<const uint8_t*>(stray.data());
  EXPECT_THROW(TrimEndCharIfIncomplete(UStringRef<IANANamedTextEncoding>(s, s + 2, Encoding("UTF-8"))),
               ExpectedFileEncodingMismatch);
  // Shift_JIS: a lead byte alone at the end.
  const std::string sjis = "a\x82\xA0\x82";
  const auto* j = reinterpret_cast<const uint8_t*>(sjis.data());
  EXPECT_EQ("a\x82\xA0",
            Str(TrimEndCharIfIncomplete(UStringRef<IANANamedTextEncoding>(j, j + 4, Encoding("Shift_JIS")))));
}

TEST(FileLineLoop, RestartWithoutAMarkReadsTheCallersEncoding) {
  TempDir dir;
  WriteFileBytes(dir / "marked", std::string("\xFF\xFE"
                                             "a\0\n\0",
                                             6));
  WriteFileBytes(dir / "plain", "bc\nd");
  unsigned char buffer[32];
  FileReadingPath marked(Loc(dir / "marked"), false);
  FileLineLoop loop(Data(buffer, sizeof buffer), marked, 0, Encoding("us-ascii"), false);
  EXPECT_EQ("UTF-16LE", MakeString(loop.FileEncoding().Name()));
  EXPECT_EQ("a", EncodingCast<std::string>(loop.TextWithoutEnding(UTF8()).Ref()));

  FileReadingPath plain(Loc(dir / "plain"), false);
  loop.Start(plain, 0);
  EXPECT_EQ("us-ascii", MakeString(loop.FileEncoding().Name()));
  ASSERT_TRUE(loop.HasPiece());
  EXPECT_EQ((Piece{"bc", "\n", false}), (Piece{Str(loop.Text()), Str(loop.Ending()), loop.AtEnd()}));
  ++loop;
  EXPECT_EQ((Piece{"d", "", true}), (Piece{Str(loop.Text()), Str(loop.Ending()), loop.AtEnd()}));

  // And a mark on the next file still decides again.
  loop.Start(marked, 0);
  EXPECT_EQ("UTF-16LE", MakeString(loop.FileEncoding().Name()));
  EXPECT_EQ(std::string("a\0", 2), Str(loop.Text()));
}

// Double-byte sets whose trail bytes can also lead: only decoding from the front finds the cut.
TEST(TrimEndCharIfIncomplete, DoubleByteSetsDropACutLeadByte) {
  const struct {
    const char* encoding;
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"Shift_JIS", "\x93\xFA\x96", "\x93\xFA"},
      {"Shift_JIS", "\x93\xFA\x96\x7B", "\x93\xFA\x96\x7B"},
      {"Shift_JIS", "\xB6\x82", "\xB6"}, // a one-byte katakana, then a lead byte
      {"windows-932", "\x93\xFA\x96", "\x93\xFA"},
      {"EUC-JP", "\x8F\xB0\xA1\xB8", "\x8F\xB0\xA1"},
      {"EUC-JP", "\x8F\xB0\xA1\xC6\xFC", "\x8F\xB0\xA1\xC6\xFC"},
      {"EUC-JP", "a\x8F\xB0", "a"},
      {"windows-936", "\xD6\xD0\xCE", "\xD6\xD0"},
      {"windows-949", "\xC7\xD1\xB1", "\xC7\xD1"},
      {"windows-950", "\xA4\xA4\xA4", "\xA4\xA4"},
      {"windows-950", "\xA4\xA4\xA4\xE5", "\xA4\xA4\xA4\xE5"},
      // An invalid but whole sequence is no cut: it is left for validation.
      {"Shift_JIS",
       "\x82\x0A"
       "a",
       "\x82\x0A"
       "a"},
  };
  for (const auto& c : cases) {
    const auto* b = reinterpret_cast<const uint8_t*>(c.text.data());
    EXPECT_EQ(c.trimmed, Str(TrimEndCharIfIncomplete(
                             UStringRef<IANANamedTextEncoding>(b, b + c.text.size(), Encoding(c.encoding)))))
        << c.encoding << " " << ::testing::PrintToString(c.text);
  }
  const std::string lead = "\x96";
  const auto* l = reinterpret_cast<const uint8_t*>(lead.data());
  EXPECT_THROW(TrimEndCharIfIncomplete(UStringRef<IANANamedTextEncoding>(l, l + 1, Encoding("Shift_JIS"))),
               ExpectedFileEncodingMismatch);
}

// text converted by ICU; empty when it does not convert and back unchanged.
std::string ConvertedWord(const std::string& utf8, const char* encoding) {
  auto convert = [](const std::string& text, const char* from, const char* to) {
    UErrorCode status = U_ZERO_ERROR;
    std::string out(text.size() * 4 + 16, '\0');
    const int32_t n = ucnv_convert(to, from, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
    return U_FAILURE(status) ? std::string() : out.substr(0, static_cast<std::size_t>(n));
  };
  const std::string converted = convert(utf8, "UTF-8", encoding);
  return convert(converted, encoding, "UTF-8") == utf8 ? converted : std::string();
}

struct Line {
  std::string text;
  std::string ending;
  bool operator==(const Line&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Line& l) {
  return out << "{" << ::testing::PrintToString(l.text) << "," << ::testing::PrintToString(l.ending) << "}";
}

// The lines of a body of fixed-width units (little-endian unless bigEndian): CR LF, LF CR, CR and LF each
// end one.
std::vector<Line> ReferenceLines(const std::string& body, std::size_t unit, bool bigEndian) {
  auto unitOf = [&](char c) {
    std::string u(unit, '\0');
    u[bigEndian ? unit - 1 : 0] = c;
    return u;
  };
  const std::string cr = unitOf('\r'), lf = unitOf('\n');
  std::vector<Line> lines;
  std::string text;
  for (std::size_t i = 0; i < body.size(); i += unit) {
    const std::string u = body.substr(i, unit);
    if (u != cr && u != lf) {
      text += u;
      continue;
    }
    std::string ending = u;
    const std::string next = body.substr(i + unit, unit);
    if ((u == cr && next == lf) || (u == lf && next == cr)) {
      ending += next;
      i += unit;
    }
    lines.push_back({text, ending});
    text.clear();
  }
  if (!text.empty())
    lines.push_back({text, ""});
  return lines;
}

// Every buffer size over files of mixed encodings and line endings: the pieces and their endings, joined,
// are the file after its mark; joined into lines they are the file's lines; no piece cuts a character, so
// the pieces converted one by one are the text.
TEST(FileLineLoop, JoinedPiecesAreTheFile) {
  std::mt19937 random(20240601);
  const char* const lineEnds[] = {"\n", "\r", "\r\n", "\n\r", "\r\r", "\n\n", ""};
  const std::vector<std::string> words = {"a",
                                          "word",
                                          "caf\xC3\xA9",
                                          "\xE2\x82\xAC\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "\xD0\x96\xD0\xB8",
                                          "longer words here",
                                          "x"};
  // How the file's bytes are made from the UTF-8 corpus.
  enum class Form { UTF8, UTF16LE, UTF16BE, UTF32LE, AsciiOnly, ThroughICU };
  const auto formName = [](Form form) {
    switch (form) {
    case Form::UTF8:
      return "UTF-8";
    case Form::UTF16LE:
      return "UTF-16LE";
    case Form::UTF16BE:
      return "UTF-16BE";
    case Form::UTF32LE:
      return "UTF-32LE";
    case Form::AsciiOnly:
      return "ASCII only";
    case Form::ThroughICU:
      return "through ICU";
    }
    return "?";
  };
  struct Corpus {
    const char* encoding;
    const char* mark;
    std::size_t markLength;
    Form form;
  };
  // Kana and kanji, a one-byte katakana, a trail byte 5C (Shift_JIS 95 5C, 83 5C), hanzi, hangul: each set
  // takes the words it can hold.
  const std::vector<std::string> eastAsianWords = {"a",
                                                   "word",
                                                   "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                                   "\xEF\xBD\xB6\xEF\xBE\x80",
                                                   "\xE8\xA1\xA8\xE7\xA4\xBA",
                                                   "\xE3\x82\xBD",
                                                   "\xE4\xB8\xAD\xE6\x96\x87",
                                                   "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
                                                   "\xE4\xB8\x82",
                                                   "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"};
  const Corpus corpora[] = {
      {"UTF-8", "", 0, Form::UTF8},
      {"us-ascii", "\xEF\xBB\xBF", 3, Form::UTF8},
      {"us-ascii", "\xFF\xFE", 2, Form::UTF16LE},
      {"us-ascii", "\xFE\xFF", 2, Form::UTF16BE},
      {"us-ascii", "\xFF\xFE\0\0", 4, Form::UTF32LE},
      {"windows-1252", "", 0, Form::AsciiOnly},
      {"Shift_JIS", "", 0, Form::ThroughICU},
      {"EUC-JP", "", 0, Form::ThroughICU},
      {"windows-932", "", 0, Form::ThroughICU},
      {"windows-936", "", 0, Form::ThroughICU},
      {"windows-949", "", 0, Form::ThroughICU},
      {"windows-950", "", 0, Form::ThroughICU},
  };
  TempDir dir;
  for (const Corpus& corpus : corpora) {
    std::vector<std::string> usable;
    for (const std::string& w : eastAsianWords)
      if (corpus.form == Form::ThroughICU && !ConvertedWord(w, corpus.encoding).empty())
        usable.push_back(w);
    if (corpus.form == Form::ThroughICU) {
      ASSERT_GE(usable.size(), 4u) << corpus.encoding;
    }
    for (int file = 0; file < 3; ++file) {
      std::string utf8;
      std::string body;
      for (int i = 0; i < 40; ++i) {
        const std::string& w = corpus.form == Form::AsciiOnly    ? words[random() % 2 == 0 ? 0 : 1]
                               : corpus.form == Form::ThroughICU ? usable[random() % usable.size()]
                                                                 : words[random() % words.size()];
        std::string run = w;
        if (random() % 3 == 0)
          run += std::string(random() % 70, 'y');
        run += lineEnds[random() % 7];
        utf8 += run;
        // A stateless set: the text's bytes are its words' bytes, one after the other.
        if (corpus.form == Form::ThroughICU)
          body += ConvertedWord(w, corpus.encoding) + run.substr(w.size());
      }
      // Encode the UTF-8 corpus into the file's form.
      for (std::size_t i = 0; i < utf8.size() && corpus.form != Form::ThroughICU;) {
        const unsigned char c = utf8[i];
        uint32_t cp;
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < n; ++k)
          cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        auto put16 = [&](uint32_t u) {
          if (corpus.form == Form::UTF16LE) {
            body += static_cast<char>(u & 0xFF);
            body += static_cast<char>(u >> 8);
          } else {
            body += static_cast<char>(u >> 8);
            body += static_cast<char>(u & 0xFF);
          }
        };
        switch (corpus.form) {
        case Form::UTF8:
        case Form::AsciiOnly:
          body += utf8.substr(i - n, n);
          break;
        case Form::UTF16LE:
        case Form::UTF16BE:
          if (cp >= 0x10000) {
            put16(0xD800 + ((cp - 0x10000) >> 10));
            put16(0xDC00 + ((cp - 0x10000) & 0x3FF));
          } else {
            put16(cp);
          }
          break;
        case Form::UTF32LE:
          for (int k = 0; k < 4; ++k)
            body += static_cast<char>((cp >> (8 * k)) & 0xFF);
          break;
        case Form::ThroughICU:
          break;
        }
      }
      const std::string path = dir / ("f" + std::to_string(file));
      WriteFileBytes(path, std::string(corpus.mark, corpus.markLength) + body);
      const std::size_t unit = corpus.form == Form::UTF16LE || corpus.form == Form::UTF16BE ? 2
                               : corpus.form == Form::UTF32LE                               ? 4
                                                                                            : 1;
      const std::vector<Line> expected = ReferenceLines(body, unit, corpus.form == Form::UTF16BE);
      for (uint32_t size = 4; size <= 64; ++size) {
        SCOPED_TRACE(std::string(corpus.encoding) + " form " + formName(corpus.form) + " buffer " +
                     std::to_string(size));
        std::string joined;
        std::string decoded;
        std::vector<Line> lines;
        std::string open;
        bool whole = true;
        std::size_t count = 0;
        std::vector<unsigned char> buffer(size);
        FileReadingPath reading(Loc(path), false);
        for (FileLineLoop loop(Data(buffer.data(), size), reading, 0, Encoding(corpus.encoding), false);
             loop.HasPiece(); ++loop) {
          const std::string text = Str(loop.Text());
          const std::string ending = Str(loop.Ending());
          joined += text + ending;
          open += text;
          if (!ending.empty()) {
            lines.push_back({open, ending});
            open.clear();
          }
          // A piece never holds part of a character: each converts on its own.
          try {
            decoded += EncodingCast<std::string>(loop.TextWithoutEnding(UTF8()).Ref());
            decoded += Str(loop.TranscodeHelper(Encoding("UTF-8"), loop.Ending()).Ref());
          } catch (const CharacterSetResult&) {
            whole = false;
          }
          ASSERT_LT(++count, 100000u) << "no progress";
        }
        if (!open.empty())
          lines.push_back({open, ""});
        ASSERT_EQ(body, joined);
        EXPECT_TRUE(whole);
        EXPECT_EQ(utf8, decoded);
        // With room for a two-unit ending, endings cut by the buffer are still found whole.
        if (size >= 2 * unit) {
          EXPECT_EQ(expected, lines);
        }
      }
    }
  }
}

} // namespace
