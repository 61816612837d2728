/*
 * Runs documents through SAXParser and compares the events, errors and log lines with independent
 * sources: literal lists, Xerces called directly, and python3's XML module. Xerces must be
 * initialised before any parser or reader is made, hence the EnsureXerces calls. Receivers record
 * events as strings, and since character data may arrive in several runs, most comparisons join
 * adjacent runs first. Further tests cover refused DOCTYPEs, exceptions thrown in callbacks, and
 * input that trickles in byte by byte. The schema tests at the end check that schemas are loaded
 * by the constructor, and that imports come through the resolver or not at all.
 */
#include "formats/SAXParser.h"

#include <gtest/gtest.h>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/StreamReaders.h"
#include "formats/XMLTestReaders.h"
#include "platform/FileErrors.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/Exceptions.h"

namespace {

using TestSupport::EnsureXerces;
using TestSupport::Ref;
using TestSupport::Str;
using TestSupport::TempDir;
using TestSupport::WriteFileBytes;

// Every event as one line; runs of character data are kept apart so that splits show.
class EventLog : public XMLReceiver {
public:
  // The names are local ones without prefix, and the attributes come in the map's own order rather
  // than the document's, so two attributes with one local name show as a single entry.
  void StartElement(const UStringRef<UTF8>& name, const XMLAttributeMap& attributes) override {
    std::string line = "start " + Str(name);
    for (const auto& [key, value] : attributes)
      line += " " + Str(key.Ref()) + "=" + Str(value.Ref());
    events.push_back(line);
  }
  void EndElement() override { events.push_back("end"); }
  void Characters(const UStringRef<UTF8>& text) override { events.push_back("text " + Str(text)); }

  // Adjacent character runs joined, for comparing readers that split differently.
  std::vector<std::string> Joined() const {
    std::vector<std::string> out;
    for (const std::string& e : events) {
      // Searching backwards from position 0 is a test for the prefix alone. The 5 characters of
      // "text " are cut from the second run, so "text a" and "text b" become "text ab".
      if (e.rfind("text ", 0) == 0 && !out.empty() && out.back().rfind("text ", 0) == 0)
        out.back() += e.substr(5);
      else
        out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> events;
};

// Parses without a schema or resolver and hands back the raw events, runs still apart. An error
// leaves as an exception and fails the calling test.
std::vector<std::string> Parse(const std::string& document) {
  EnsureXerces();
  EventLog log;
  SAXParser parser(log, NullOr<FileLocation>(), U8(""), nullptr);
  parser.Parse(Ref(document));
  return log.events;
}

// Only ExceptionPL is turned into text; anything else passes on. "no error" lacks the prefix that
// the callers look for, so an accepted document fails their check.
std::string ParseError(const std::string& document, EntityResolver* resolver = nullptr) {
  EnsureXerces();
  EventLog log;
  SAXParser parser(log, NullOr<FileLocation>(), U8(""), resolver);
  try {
    parser.Parse(Ref(document));
  } catch (const ExceptionPL& e) {
    return Str(e.uwhat());
  }
  return "no error";
}

// Xerces' own position for the first fatal error of a document.
struct Position {
  XMLFileLoc line = 0;
  XMLFileLoc column = 0;
};
class PositionHandler : public xercesc_3_2::DefaultHandler {
public:
  // Throwing stops Xerces at the first fatal error, so a later one can't overwrite the position.
  // The int is caught in XercesErrorPosition.
  void fatalError(const xercesc_3_2::SAXParseException& e) override {
    position.line = e.getLineNumber();
    position.column = e.getColumnNumber();
    throw 1;
  }
  Position position;
};
// Asks a plain Xerces reader, without SAXParser in between. A document with no fatal error leaves
// line and column at 0, which no real position has.
Position XercesErrorPosition(const std::string& document) {
  EnsureXerces();
  std::unique_ptr<xercesc_3_2::SAX2XMLReader> reader(xercesc_3_2::XMLReaderFactory::createXMLReader());
  PositionHandler handler;
  reader->setErrorHandler(&handler);
  xercesc_3_2::MemBufInputSource source(reinterpret_cast<const XMLByte*>(document.data()), document.size(),
                                        "document");
  try {
    reader->parse(source);
  } catch (int) {
  }
  return handler.position;
}

// Namespace declarations are not reported as attributes, comments and processing instructions give
// no event, and a CDATA section arrives as text. Of x='1' and p:x='2' the second wins, as both
// have the local name x; with p:x='5' x='6' it is 6.
TEST(SAXParser, EventsOfSmallDocuments) {
  struct Case {
    const char* document;
    std::vector<std::string> events;
  } cases[] = {
      {"<a x='1' p:x='2' xmlns:p='u'><b/>text</a>", {"start a x=2", "start b", "end", "text text", "end"}},
      {"<p:a xmlns:p='u' p:k='v'/>", {"start a k=v", "end"}},
      {"<a>&lt;&#233;&amp;</a>", {"start a", "text <", "text \xC3\xA9", "text &", "end"}},
      {"<a v='&lt;&#233;'/>", {"start a v=<\xC3\xA9", "end"}},
      {"<?xml version='1.0'?><!-- c --><a><?pi x?><![CDATA[<x>]]></a>", {"start a", "text <x>", "end"}},
      {"<a>\xE2\x82\xAC</a>", {"start a", "text \xE2\x82\xAC", "end"}},
      // Like elements one after another; the later of two equal local names wins each time.
      {"<r xmlns:p='u'><a x='1' p:x='2'/><a x='3' p:x='4'/><a p:x='5' x='6'/><a x='7'/></r>",
       {"start r", "start a x=2", "end", "start a x=4", "end", "start a x=6", "end", "start a x=7", "end",
        "end"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> events = Parse(c.document);
    // Xerces may split runs at references; the joined runs are what the document says.
    EventLog joined;
    // These two logs receive no parser events; they only lend their Joined function to the two
    // lists.
    joined.events = events;
    EventLog expected;
    expected.events = c.events;
    EXPECT_EQ(joined.Joined(), expected.Joined()) << c.document;
  }
  // The first case exactly as delivered.
  EXPECT_EQ(Parse("<a x='1' p:x='2' xmlns:p='u'><b/>text</a>"),
            (std::vector<std::string>{"start a x=2", "start b", "end", "text text", "end"}));
}

// Keeps a copy of every element's attributes and formats them only at the end, after the parser has refilled
// its own maps for later elements, as python3's xml.etree lines (see EtreeDump).
class KeepingReceiver : public XMLReceiver {
public:
  void StartElement(const UStringRef<UTF8>& name, const XMLAttributeMap& attributes) override {
    // The map is copied into the element. If the copy still shared storage with a map that the
    // parser refills, the attributes printed at the end would be those of a later element.
    elements.push_back({depth++, Str(name), attributes, ""});
    open.push_back(elements.size() - 1);
    childless.push_back(true);
  }
  // The parent is marked as having a child when the child ends, not when it starts. That is early
  // enough, because until then the text goes to the child, which is on top of the stack. In
  // "<e>t<in/>u</e>" the t is kept and the u is dropped.
  void EndElement() override {
    --depth;
    open.pop_back();
    childless.pop_back();
    if (!childless.empty())
      childless.back() = false;
  }
  void Characters(const UStringRef<UTF8>& text) override {
    // Only the text before an element's first child, as the oracle prints it.
    if (!open.empty() && childless.back())
      elements[open.back()].text += Str(text);
  }
  // Values and text are written in hex, so blanks, line breaks and bytes beyond ASCII can't be
  // confused with the separators or the ends of lines.
  std::string Dump() const {
    std::string out;
    for (const Element& e : elements) {
      out += std::to_string(e.depth) + " " + e.name + " ";
      bool first = true;
      for (const auto& [key, value] : e.attributes) {
        out += (first ? "" : " ") + Str(key.Ref()) + "=" + TestSupport::Hex(Str(value.Ref()));
        first = false;
      }
      out += " | " + TestSupport::Hex(e.text) + "\n";
    }
    return out;
  }

private:
  struct Element {
    int depth;
    std::string name;
    XMLAttributeMap attributes;
    std::string text;
  };
  std::vector<Element> elements;
  // Indexes into elements for the ones not yet closed, innermost last. childless runs parallel to
  // it, so both must be pushed and popped together. Indexes stay good when the vector grows,
  // unlike pointers.
  std::vector<std::size_t> open;
  std::vector<bool> childless;
  int depth = 0;
};

TEST(SAXParser, AttributesOfManyElementsMatchPython) {
  // More kinds of element than the parser keeps maps for, in an order that returns to old kinds; values
  // short and long (past the inline size), empty, escaped and beyond ASCII, a surrogate pair among them.
  const std::vector<std::vector<std::string>> kinds = {
      {"id"}, {"id", "size"}, {"size", "id"}, {"a", "b", "c"}, {"c", "b", "a"},     {"name"}, {"name", "url"},
      {"x"},  {"x", "y"},     {"y"},          {"long", "id"},  {"z", "a", "m", "b"}};
  const std::vector<std::string> values = {"1",
                                           "",
                                           std::string(100, 'v'),
                                           "caf\xC3\xA9 &amp; &lt;tea&gt;",
                                           "\xE2\x82\xAC" + std::string(70, '-') + "\xF0\x9F\x98\x80",
                                           "&#x1F600;&#233;x",
                                           std::string(64, 's'),
                                           std::string(65, 't')};
  std::string document = "<root>";
  // A fixed seed and wrapping 32-bit arithmetic give the same document on each run and platform.
  uint32_t seed = 7;
  for (int i = 0; i < 400; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so the choice is made from higher
    // ones.
    const auto& kind = kinds[(seed >> 8) % kinds.size()];
    document += "<e" + std::to_string(i % 3);
    // Each attribute takes its value from bits 3 further up. The shift must stay below 32, which
    // holds for up to 7 attributes in a kind: the seventh shifts by 30, an eighth would shift by
    // 33.
    for (std::size_t k = 0; k < kind.size(); ++k)
      document += " " + kind[k] + "='" + values[(seed >> (12 + 3 * k)) % values.size()] + "'";
    // Each fifth element is empty; of the others, those whose number divides by 7 get a child.
    // Element 7, for example, is e1 with the text "t7" and a child whose k is the last of the
    // eight values. The closing tag must use the same i % 3 as the opening one.
    document += i % 5 == 0
                    ? "/>"
                    : ">t" + std::to_string(i) + (i % 7 == 0 ? "<in k='" + values[i % 8] + "'/>" : "") +
                          "</e" + std::to_string(i % 3) + ">";
  }
  document += "</root>";
  EnsureXerces();
  KeepingReceiver receiver;
  SAXParser parser(receiver, NullOr<FileLocation>(), U8(""), nullptr);
  parser.Parse(Ref(document));
  const std::string expected = TestSupport::EtreeDump(document);
  // A machine without a working python3 fails here with a clear message rather than with a long
  // difference.
  ASSERT_NE(expected, "python3 failed");
  EXPECT_EQ(receiver.Dump(), expected);
}

TEST(SAXParser, LongTextArrivesInPiecesThatJoinToTheText) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "line &amp; " + std::to_string(i) + "\n";
  EventLog log;
  log.events = Parse("<a>" + text + "</a>");
  // The start and the end make two events, so more than three means at least two runs of text.
  // Without this check the test could pass with the text arriving whole.
  ASSERT_GT(log.events.size(), 3u); // more than one run
  std::string decoded;
  for (int i = 0; i < 20000; ++i)
    decoded += "line & " + std::to_string(i) + "\n";
  EXPECT_EQ(log.Joined(), (std::vector<std::string>{"start a", "text " + decoded, "end"}));
}

TEST(SAXParser, DoctypeIsRefusedBeforeAnyEntityExpands) {
  // The cases vary what stands before the DOCTYPE, including a comment that holds a tag and must
  // not be taken for the root element. One string is split between two question marks to avoid a
  // trigraph. In the last document each entity holds ten of the one before, so lol9 would grow to
  // 100 million copies of "lol" if it were expanded.
  const char* documents[] = {
      "<!DOCTYPE a><a/>",
      "\xEF\xBB\xBF<?xml version='1.0'?><!-- c - x --><?p ?"
      "?><!--x-->\n <!DOCTYPE a><a/>",
      "<!-- <a> --><!DOCTYPE a PUBLIC 'p' 'a.dtd'><a/>",
      "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM 'http://127.0.0.1:1/a.dtd'><a/>",
      "<?xml version='1.0'?>\n<!DOCTYPE lolz [\n<!ENTITY lol 'lol'>\n"
      "<!ENTITY lol2 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>\n"
      "<!ENTITY lol3 '&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;'>\n"
      "<!ENTITY lol4 '&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;'>\n"
      "<!ENTITY lol5 '&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;'>\n"
      "<!ENTITY lol6 '&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;'>\n"
      "<!ENTITY lol7 '&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;'>\n"
      "<!ENTITY lol8 '&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;'>\n"
      "<!ENTITY lol9 '&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;'>\n"
      "]>\n<lolz>&lol9;</lolz>",
  };
  std::vector<std::string> all(std::begin(documents), std::end(documents));
  // The same in UTF-16 of both byte orders, with and without a byte-order mark.
  for (const std::string ascii :
       {"<!DOCTYPE a><a/>", "<!-- x --> <!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>"}) {
    std::string le, be;
    for (char c : ascii) {
      // The braces make a string of exactly these two characters, zero byte included. For ASCII,
      // one of the two UTF-16 bytes is zero, and the byte order decides which.
      le += std::string{c, '\0'};
      be += std::string{'\0', c};
    }
    all.insert(all.end(), {le, be, "\xFF\xFE" + le, "\xFE\xFF" + be});
  }
  for (const std::string& document : all) {
    EnsureXerces();
    EventLog log;
    SAXParser parser(log, NullOr<FileLocation>(), U8(""), nullptr);
    try {
      parser.Parse(Ref(document));
      // Reached only when the document was accepted. It records the failure and lets the remaining
      // documents run.
      ADD_FAILURE() << document;
    } catch (const ExceptionPL& e) {
      EXPECT_EQ(Str(e.uwhat()).rfind("XML parsing error: ", 0), 0u) << Str(e.uwhat());
    }
    // The root element comes after the DOCTYPE, so a single event would mean that the parser had
    // read past it.
    EXPECT_TRUE(log.events.empty()) << document;
  }
}

TEST(SAXParser, ErrorsCarryXercesPositions) {
  const char* documents[] = {"<a>",         "<a>\n  <b>\n", "<a></b>", "", "<a x='1' x='2'/>",
                             "<a>\xFF</a>", "<a/><b/>",     "text"};
  for (const char* document : documents) {
    const std::string message = ParseError(document);
    // The prefix is checked first, as it also rules out the "no error" result.
    ASSERT_EQ(message.rfind("XML parsing error: ", 0), 0u) << document << " -> " << message;
    const std::size_t line = message.rfind(" Line ");
    const std::size_t character = message.rfind(", Character ");
    ASSERT_NE(line, std::string::npos) << message;
    ASSERT_NE(character, std::string::npos) << message;
    ASSERT_LT(line, character) << message;
    const Position expected = XercesErrorPosition(document);
    EXPECT_EQ(message.substr(line + 6, character - line - 6), std::to_string(expected.line)) << message;
    EXPECT_EQ(message.substr(character + 12), std::to_string(expected.column)) << message;
    // Shows that Xerces did report a fatal error, and that the test did not just compare two
    // zeros.
    EXPECT_GT(expected.line, 0u) << document;
  }
}

// Xerces' own first warning for a document, as the parser's log line would give it.
class WarningHandler : public xercesc_3_2::DefaultHandler {
public:
  // Keeps the first warning only. The line is not empty once it has been set, since it begins with
  // a fixed prefix, so it also serves as the mark that one was seen.
  void warning(const xercesc_3_2::SAXParseException& e) override {
    if (!line.empty())
      return;
    const std::u16string message(e.getMessage());
    std::string utf8;
    for (char16_t c : message) {
      // Each UTF-16 unit is cast to one byte below, which is right only for ASCII; another
      // character fails here instead of giving a wrong expectation.
      EXPECT_LT(c, 0x80) << "the oracle only spells ASCII messages";
      utf8 += static_cast<char>(c);
    }
    line = "XML parsing error: " + utf8 + " Line " + std::to_string(e.getLineNumber()) + ", Character " +
           std::to_string(e.getColumnNumber());
  }
  std::string line;
};
std::string XercesWarningLine(const std::string& document) {
  EnsureXerces();
  std::unique_ptr<xercesc_3_2::SAX2XMLReader> reader(xercesc_3_2::XMLReaderFactory::createXMLReader());
  WarningHandler handler;
  reader->setErrorHandler(&handler);
  xercesc_3_2::MemBufInputSource source(reinterpret_cast<const XMLByte*>(document.data()), document.size(),
                                        "document");
  reader->parse(source);
  return handler.line;
}

TEST(SAXParser, WarningsGoToTheDebugLogAndTheParseGoesOn) {
  // A UTF-8 document whose declaration names UTF-16: Xerces warns that this contradicts what it sensed and
  // keeps to UTF-8.
  const std::string document = "<?xml version='1.0' encoding='UTF-16'?>\n<r k='v'>\xC3\xA9</r>";
  // Taken from Xerces itself, so that the test doesn't depend on the wording of the warning. The
  // assertion after it keeps an empty string from being used as the expected line.
  const std::string expected = XercesWarningLine(document);
  ASSERT_FALSE(expected.empty()) << "Xerces gave no warning for the fixture";
  // Must exist before the parse for the lines to be caught.
  TestSupport::NamedLogCapture capture;
  EventLog log;
  SAXParser parser(log, NullOr<FileLocation>(), U8(""), nullptr);
  parser.Parse(Ref(document));
  EXPECT_EQ(log.events, (std::vector<std::string>{"start r k=v", "text \xC3\xA9", "end"}));
  EXPECT_EQ(capture.Lines("debug"), std::vector<std::string>{expected});
  // Nothing but the one warning was logged.
  EXPECT_TRUE(capture.Lines("critical").empty());
}

// These two derive from nothing, so a handler for the library's own exceptions doesn't match them,
// and the tests pass only if the very type thrown comes out.
struct ReceiverFault {};
struct ReaderFault {};

class ThrowingReceiver : public XMLReceiver {
public:
  void StartElement(const UStringRef<UTF8>& name, const XMLAttributeMap&) override {
    if (Str(name) == "stop")
      throw ReceiverFault();
  }
};

// Hands out one byte per read; optionally fails after some bytes.
class TrickleReader : public DataReader {
public:
  // With the default limit the failure does not occur, as no position reaches npos.
  TrickleReader(const std::string& bytes, std::size_t failAfter = std::string::npos)
      : bytes_(bytes), failAfter_(failAfter) {}
  void Reset() override { position_ = 0; }
  bool Finished() const override { return position_ >= bytes_.size(); }
  DataReader& operator>>(Buffer& buffer) override {
    // Checked before a byte is handed out: with a limit of 5, five bytes are delivered and the
    // next read throws. Past the end, or with a full buffer, a read adds nothing but is still
    // counted.
    if (position_ >= failAfter_)
      throw ReaderFault();
    if (position_ < bytes_.size() && buffer.FreeLength() > 0)
      buffer.Put(static_cast<unsigned char>(bytes_[position_++]));
    ++reads;
    return *this;
  }
  // The overload above would otherwise hide this one from callers of the class, so it is passed on
  // to the base by hand.
  DataReader& operator>>(Data span) override { return DataReader::operator>>(span); }
  uint32_t reads = 0;

private:
  std::string bytes_;
  std::size_t position_ = 0;
  std::size_t failAfter_;
};

TEST(SAXParser, ExceptionsOfReceiverAndReaderPassUnchanged) {
  EnsureXerces();
  ThrowingReceiver receiver;
  SAXParser parser(receiver, NullOr<FileLocation>(), U8(""), nullptr);
  // The receiver throws from inside a Xerces callback, so the exception has to cross the library
  // before it gets here.
  EXPECT_THROW(parser.Parse(U8("<a><stop/></a>")), ReceiverFault);
  // The parser is usable after a failed parse.
  EXPECT_NO_THROW(parser.Parse(U8("<a><b/></a>")));
  // Fails after "<a><b", in the middle of a tag, so the parser is still asking for more input.
  TrickleReader failing("<a><b/><c/></a>", 5);
  EXPECT_THROW(parser.Parse(failing), ReaderFault);
}

TEST(SAXParser, OneBytePerReadGivesTheSameEvents) {
  // Holds characters of two, three and four UTF-8 bytes as well as references and a CDATA section,
  // each of which is cut when the bytes come singly.
  const std::string document =
      "<?xml version='1.0' encoding='UTF-8'?>\n<r a='&amp;1' b=\"\xC3\xA9\">"
      "<!-- note --><c>x&lt;y\xE2\x82\xAC</c><![CDATA[raw <>]]><d/>tail\xF0\x9F\x98\x80"
      "</r>";
  EventLog whole;
  whole.events = Parse(document);
  EnsureXerces();
  EventLog trickled;
  SAXParser parser(trickled, NullOr<FileLocation>(), U8(""), nullptr);
  TrickleReader reader(document);
  parser.Parse(reader);
  // One byte per read means at least as many reads as bytes. Fewer would show that the parser had
  // got its input some other way.
  EXPECT_GE(reader.reads, document.size());
  // Runs are joined on both sides, since the smaller reads may split the text elsewhere.
  EXPECT_EQ(trickled.Joined(), whole.Joined());
}

// ---- Schemas --------------------------------------------------------------------------------------------

const char kSchema[] = "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                       "<xs:element name='r'><xs:complexType><xs:sequence>"
                       "<xs:element name='n' type='xs:int' maxOccurs='unbounded'/>"
                       "</xs:sequence></xs:complexType></xs:element></xs:schema>";

TEST(SAXParser, SchemaValidatesEveryParseFromOneLoad) {
  EnsureXerces();
  TempDir dir;
  WriteFileBytes(dir / "s.xsd", kSchema);
  EventLog log;
  SAXParser parser(log, NullOr<FileLocation>(FileLocation(Ref(dir / "s.xsd"))), U8(""), nullptr);
  // Loaded once: the file can go.
  std::remove((dir / "s.xsd").c_str());
  // The second round follows four failed parses, so it also shows that these leave the schema in
  // force.
  for (int round = 0; round < 2; ++round) {
    // The invalid documents below add events too, and the check looks at the first one.
    log.events.clear();
    EXPECT_NO_THROW(parser.Parse(U8("<r><n>1</n><n>2</n></r>")));
    EXPECT_EQ(log.events.front(), "start r");
    // One document for each way to fail: a value of the wrong type, a missing child, an unknown
    // root and an unknown child.
    for (const char* invalid : {"<r><n>x</n></r>", "<r/>", "<q/>", "<r><m>1</m></r>"}) {
      try {
        parser.Parse(Ref(invalid));
        ADD_FAILURE() << invalid;
      } catch (const ExceptionPL& e) {
        EXPECT_EQ(Str(e.uwhat()).rfind("XML parsing error: ", 0), 0u) << Str(e.uwhat());
      }
    }
  }
}

TEST(SAXParser, MissingSchemaFailsTheConstructorWithTheFileError) {
  EnsureXerces();
  TempDir dir;
  EventLog log;
  // The type matters: a missing file must show as a file error, not as the ExceptionPL parse error
  // checked for in the other tests.
  EXPECT_THROW(SAXParser(log, NullOr<FileLocation>(FileLocation(Ref(dir / "none.xsd"))), U8(""), nullptr),
               FileIOError);
}

class MapResolver : public EntityResolver {
public:
  DataReader& Resolve(const UStringRef<Local8Bit>& publicId, const UStringRef<Local8Bit>& systemId) override {
    calls.push_back(EncodingCast<std::string>(publicId) + "|" + EncodingCast<std::string>(systemId));
    // The reader is returned by reference and so has to live on after the call. Each is held by
    // its own pointer, which keeps it in place when the vector grows.
    readers.push_back(std::make_unique<ConstDataReader>(EncodingCast<ConstData>(Ref(body))));
    return *readers.back();
  }
  std::string body;
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<ConstDataReader>> readers;
};

// No b.xsd is written to the directory, so the declaration of v can only come from the resolver.
// That "true" is accepted and "maybe" refused shows that it is applied.
TEST(SAXParser, ImportedSchemaComesThroughTheResolver) {
  EnsureXerces();
  TempDir dir;
  WriteFileBytes(dir / "a.xsd", "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' xmlns:b='urn:b'>"
                                "<xs:import namespace='urn:b' schemaLocation='b.xsd'/>"
                                "<xs:element name='r'><xs:complexType><xs:sequence>"
                                "<xs:element ref='b:v'/></xs:sequence></xs:complexType></xs:element>"
                                "</xs:schema>");
  MapResolver resolver;
  resolver.body = "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:b'>"
                  "<xs:element name='v' type='xs:boolean'/></xs:schema>";
  EventLog log;
  SAXParser parser(log, NullOr<FileLocation>(FileLocation(Ref(dir / "a.xsd"))), U8(""), &resolver);
  ASSERT_EQ(resolver.calls.size(), 1u);
  // Searched for rather than compared, as the identifier may arrive with a path in front.
  EXPECT_NE(resolver.calls[0].find("b.xsd"), std::string::npos) << resolver.calls[0];
  EXPECT_NO_THROW(parser.Parse(U8("<r><v xmlns='urn:b'>true</v></r>")));
  EXPECT_THROW(parser.Parse(U8("<r><v xmlns='urn:b'>maybe</v></r>")), ExceptionPL);
  // Still one call after two parses: the import is resolved during construction and not again for
  // each document.
  EXPECT_EQ(resolver.calls.size(), 1u);
}

TEST(SAXParser, ImportWithoutResolverReadsNoFile) {
  EnsureXerces();
  TempDir dir;
  // The import names the full path of a file that does exist, so a rejection can't be put down to
  // a wrong relative path.
  WriteFileBytes(dir / "a.xsd", "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' xmlns:b='urn:b'>"
                                "<xs:import namespace='urn:b' schemaLocation='" +
                                    (dir / "b.xsd") +
                                    "'/>"
                                    "<xs:element name='r'><xs:complexType><xs:sequence>"
                                    "<xs:element ref='b:v'/></xs:sequence></xs:complexType></xs:element>"
                                    "</xs:schema>");
  // With this file loaded the document below would be valid, as the same one is in the test with a
  // resolver. An exception thus means that it was not read.
  WriteFileBytes(dir / "b.xsd",
                 "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:b'>"
                 "<xs:element name='v' type='xs:boolean'/></xs:schema>");
  EventLog log;
  // The file next to the schema is never opened, so the imported element stays unknown: either the schema
  // or the document is rejected.
  EXPECT_THROW(
      {
        SAXParser parser(log, NullOr<FileLocation>(FileLocation(Ref(dir / "a.xsd"))), U8(""), nullptr);
        parser.Parse(U8("<r><v xmlns='urn:b'>true</v></r>"));
      },
      ExceptionPL);
}

TEST(SAXParser, SchemaLocationHintsInADocumentLoadNothing) {
  EnsureXerces();
  TempDir dir;
  WriteFileBytes(dir / "s.xsd", kSchema);
  const std::string path = dir / "s.xsd";
  MapResolver resolver;
  resolver.body = kSchema;
  // By the schema the value of n is invalid, so a parse without an exception shows that the hint
  // was not followed. The hint points to a real file, and the resolver could supply the schema as
  // well.
  const std::string document = "<r xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                               "xsi:noNamespaceSchemaLocation='file://" +
                               path + "'><n>not a number</n></r>";
  EventLog log;
  SAXParser parser(log, NullOr<FileLocation>(), U8(""), &resolver);
  EXPECT_NO_THROW(parser.Parse(Ref(document)));
  EXPECT_TRUE(resolver.calls.empty());
  // The hint is an attribute like any other; the schema is not applied.
  EXPECT_EQ(log.events.front(), "start r noNamespaceSchemaLocation=file://" + path);
}

} // namespace
