/*
 * Runs small documents through the writer and a CR LF flattener into a string and compares the
 * result byte for byte, so layout, escaping and line ends are checked together. One result is also
 * read back with Xerces and xmllint, to show that the expected bytes are XML other readers accept.
 * Refused names must leave both the output and the writer's open elements as they were. The last
 * test covers the attribute list by itself, above all how its read cursor behaves around
 * appending, resetting, copying and emptying.
 */
#include "formats/XMLWriterPL.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/XMLTestReaders.h"
#include "support/StreamTestSupport.h"

namespace {

using Attributes = XMLAttributeListPL;
using Attribute = Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>;

// The end comes from the size, so a zero byte inside the text would not cut it short. The result
// points into the string, which must therefore outlive it; a temporary made from a literal lasts
// until the end of the full expression.
UStringRef<UTF8> V(const std::string& s) {
  return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(s.data()),
                          reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

Attributes List(std::initializer_list<std::pair<std::string, std::string>> items) {
  Attributes list;
  for (const auto& [n, v] : items)
    list.Append(Attribute(CopiedUString<UTF8>(V(n)), CopiedUString<UTF8>(V(v))));
  return list;
}

// A writer through a CR LF flattener into a string, as the state files are written.
struct CrLfDocument {
  // The declaration order matters: members are constructed in this order, and each one below takes
  // a reference to the one above it.
  std::string bytes;
  StringReceiver sink{bytes};
  LineFlattener lines{LineFlattener::crlf, sink};
  XMLWriterPL writer;
  explicit CrLfDocument(XMLWriterPL::XMLFormatStyle style = XMLWriterPL::Indented) : writer(lines, style) {}
};

TEST(XMLWriterPL, SiteIDMapIsFourCrLfLinesWithoutFinalBreak) {
  CrLfDocument d;
  d.writer.BeginDocument(U8("URLtoID"), U8(""));
  // The value holds an ampersand and two quotes, which must come out as &amp; and &quot;. The read
  // back below must give the plain characters again.
  d.writer.BeginElement(U8("UrlToIdPair"), List({{"url", "http://h/?a=1&b=\"2\""}}));
  d.writer.EndElement();
  d.writer.EndDocument();
  EXPECT_EQ(
      d.bytes,
      "<?xml version=\"1.0\"?>\r\n<URLtoID>\r\n\t<UrlToIdPair url=\"http://h/?a=1&amp;b=&quot;2&quot;\">"
      "</UrlToIdPair>\r\n</URLtoID>");
  const TestSupport::SAXNode root = TestSupport::ReadWithXerces(d.bytes);
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].attributes.at("url"), "http://h/?a=1&b=\"2\"");
  EXPECT_EQ(TestSupport::XmllintStatus(d.bytes), 0);
}

TEST(XMLWriterPL, EncodingDeclarationAndEscaping) {
  CrLfDocument d;
  d.writer.BeginDocument(U8("r"), U8("UTF-8"));
  d.writer.BeginElement(U8("t"), List({{"v", "\"<>&' \xc3\xa9"}}));
  // The same two bytes c3 a9 stand raw in the attribute above but become the two references
  // &#xc3;&#xa9; in text, one per byte. The byte 01, the tab and the quote pass through text
  // unchanged.
  d.writer.WriteString(U8("a<b & c>d \xc3\xa9\x01\t\""));
  d.writer.EndElement();
  d.writer.EndDocument();
  EXPECT_EQ(d.bytes,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r>\r\n\t<t v=\"&quot;&lt;&gt;&amp;' \xc3\xa9\">"
            "a&lt;b &amp; c&gt;d &#xc3;&#xa9;\x01\t\"</t>\r\n</r>");
}

TEST(XMLWriterPL, HighBytesKeptOnRequest) {
  CrLfDocument d;
  // With true as second argument the bytes from 80 up stay raw, unlike in WriteString, while the
  // markup character is still escaped.
  d.writer.WriteCharacterData(U8("\xc3\xa9<"), true);
  EXPECT_EQ(d.bytes, "\xc3\xa9&lt;");
}

TEST(XMLWriterPL, TextAfterEndTagAndCommentsAndStyles) {
  struct Case {
    XMLWriterPL::XMLFormatStyle style;
    std::string expected;
  };
  // Style 0 gives line breaks and tabs, 1 breaks without tabs, 7 neither. A comment with a line
  // feed in it gets a CR LF after its opening and before its closing in all three, and its own
  // line feed stays bare although the text runs through the flattener.
  const Case cases[] = {
      {0,
       "<?xml version=\"1.0\"?>\r\n<r>\r\n\t<a></a>\r\nx\r\n<!-- note -->\r\n\t<b>\r\n<!-- \r\nl1\nl2\r\n -->"
       "</b>\r\n</r>"},
      {1, "<?xml version=\"1.0\"?>\r\n<r>\r\n<a></a>\r\nx\r\n<!-- note -->\r\n<b>\r\n<!-- \r\nl1\nl2\r\n -->"
          "</b>\r\n</r>"},
      {7, "<?xml version=\"1.0\"?><r><a></a>x<!-- note --><b><!-- \r\nl1\nl2\r\n --></b></r>"},
  };
  for (const Case& c : cases) {
    CrLfDocument d(c.style);
    d.writer.BeginDocument(U8("r"), U8(""));
    d.writer.BeginElement(U8("a"), XMLWriterPL::m_emptyAttributeList);
    d.writer.EndElement();
    d.writer.WriteString(U8("x"));
    d.writer.WriteComment(U8("note"));
    d.writer.BeginElement(U8("b"), XMLWriterPL::m_emptyAttributeList);
    d.writer.WriteComment(U8("l1\nl2"));
    // Two elements are still open here, so this call has to write the end tags of b and r itself.
    d.writer.EndDocument();
    EXPECT_EQ(d.bytes, c.expected) << c.style;
  }
  // A line feed as the very first byte does not make a comment multi-line.
  CrLfDocument d(2);
  d.writer.WriteComment(U8("\nx"));
  EXPECT_EQ(d.bytes, "<!-- \nx -->");
}

TEST(XMLWriterPL, InvalidNamesThrowBeforeAnyByte) {
  // Covers a bad first character, a bad later one, the empty name and bytes outside ASCII. The
  // byte b8 is refused, while its neighbour b7 is among the accepted names further down.
  const char* invalid[] = {"1abc", "a b", "", "\xc3\xa9t\xc3\xa9", "a\xc3\xa9", "-a", ".a", "a/b", "a\xb8"};
  for (const char* name : invalid) {
    CrLfDocument d;
    d.writer.BeginDocument(U8("r"), U8(""));
    const std::string before = d.bytes;
    try {
      d.writer.BeginElement(V(name), XMLWriterPL::m_emptyAttributeList);
      ADD_FAILURE() << name;
    } catch (const InvalidXMLElementName& e) {
      EXPECT_EQ(EncodingCast<std::string>(e.uwhat()),
                std::string("Unable to write XML element with invalid element name '") + name + "'");
    }
    try {
      // The valid attribute comes first on purpose: a writer that checked names while writing
      // would already have put out the start of the tag when it reached the second.
      d.writer.BeginElement(U8("ok"), List({{"good", "1"}, {name, "2"}}));
      ADD_FAILURE() << name;
    } catch (const InvalidXMLAttributeName& e) {
      EXPECT_EQ(EncodingCast<std::string>(e.uwhat()),
                std::string("Unable to write XML element 'ok' with invalid attribute name '") + name + "'");
    }
    EXPECT_EQ(d.bytes, before) << name;
    // The writer is unchanged: the document goes on.
    d.writer.EndDocument();
    // Had the refused element been recorded as open, its end tag would appear here before that of
    // r.
    EXPECT_EQ(d.bytes, before + "</r>");
  }
  for (const char* name : {"_a", ":a", "a-b.c_d:e", "A9", "a\xb7"}) {
    EXPECT_TRUE(XMLWriterPL::IsValidName(V(name))) << name;
    CrLfDocument d;
    EXPECT_NO_THROW(d.writer.BeginElement(V(name), List({{name, "v"}})));
  }
}

TEST(ListPL, CursorAndEnd) {
  Attributes list;
  try {
    list.GetNext();
    ADD_FAILURE();
  } catch (const NoMoreItemsException& e) {
    EXPECT_EQ(EncodingCast<std::string>(e.uwhat()), "A ListPL iterator walked off the end of the list.");
  }
  list.Append(Attribute(CopiedUString<UTF8>(U8("a")), CopiedUString<UTF8>(U8("1"))));
  // After the append the cursor stands past the new item, so nothing is seen until ResetEnum puts
  // it back to the start.
  EXPECT_FALSE(list.IsNext());
  list.ResetEnum();
  // Appended after the reset, so this item must still be reached by the enumeration already begun.
  list.AppendNonLValue(Attribute(CopiedUString<UTF8>(U8("b")), CopiedUString<UTF8>(U8("2"))));
  ASSERT_TRUE(list.IsNext());
  EXPECT_EQ(EncodingCast<std::string>(list.GetNext().Name().Ref()), "a");
  EXPECT_EQ(EncodingCast<std::string>(list.GetNext().Name().Ref()), "b");
  EXPECT_FALSE(list.IsNext());
  EXPECT_THROW(list.GetNext(), NoMoreItemsException);
  EXPECT_EQ(list.Count(), 2u);
  // The copy must hold its own items, since the original is emptied before the copy is read.
  Attributes copy(list);
  list.MakeEmpty();
  list.ResetEnum();
  EXPECT_FALSE(list.IsNext());
  copy.ResetEnum();
  EXPECT_EQ(EncodingCast<std::string>(copy.GetNext().Value().Ref()), "1");
}

} // namespace
