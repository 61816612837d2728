/*
 * Checks the exact text the chained writer sends to a receiver, mostly through a table of call
 * sequences with the layout and the expected output of each. Rows marked well formed are also
 * given to Xerces and xmllint, so the expected strings are themselves checked by independent
 * readers. Further tests compare the escaping with what Python's etree reads back and check how a
 * whole element tree is written, including its attribute order and its copies of child elements.
 */
#include "formats/XMLWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "formats/XMLElement.h"
#include "formats/XMLTestReaders.h"

namespace {

// Collects the text and counts Start and ReceiveEnd.
class TextCollector : public UTextReceiver<UTF8> {
public:
  void Start(const UTF8&) override { ++starts; }
  void Receive(ConstArrayOf<uint8_t> units) override {
    // Pieces are joined as they arrive, so the comparisons do not depend on how the writer splits
    // its output.
    text.append(reinterpret_cast<const char*>(units.begin()), units.Size());
  }
  void ReceiveEnd() override { ++ends; }
  std::string text;
  int starts = 0;
  int ends = 0;
};

UStringRef<UTF8> V(const std::string& s) {
  return EncodingCast<UStringRef<UTF8>>(s.c_str());
}

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST(XMLWriter, IndentedExampleByteForByteAndReadableByXercesAndXmllint) {
  TextCollector out;
  XMLWriter w(out, XMLWriter::XMLFormatStyle{0});
  // Each call returns the writer, which is what lets the whole document be one expression.
  w.BeginDocument(XMLWriter::DeclareUTF8)
      .BeginElement("a")
      .AddAttribute("k", U8("1 < 2"))
      .BeginElement("b")
      .WriteString(U8("x & y"))
      .EndElement()
      .EndElement()
      .EndDocument(XMLWriter::NoFinalLineBreak);
  EXPECT_EQ(out.text, kDeclaration + "\n<a k=\"1 &lt; 2\">\n\t<b>x &amp; y</b>\n</a>");
  // However many calls wrote the text, the receiver must see it as one stream, opened once and
  // ended once.
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);

  const TestSupport::SAXNode root = TestSupport::ReadWithXerces(out.text);
  EXPECT_EQ(root.name, "a");
  EXPECT_EQ(root.attributes.at("k"), "1 < 2");
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].text, "x & y");
  EXPECT_EQ(TestSupport::XmllintStatus(out.text), 0);
}

// One row of the table: the calls run on a writer that has already written the declaration, and
// the expected text starts right after it.
struct Golden {
  // GoogleTest finds this by name lookup and prints the row's description where it would otherwise
  // dump the bytes of the struct.
  friend void PrintTo(const Golden& g, std::ostream* os) { *os << g.what; }
  const char* what;
  uint32_t layout;
  std::function<void(XMLWriter&)> calls;
  std::string expected; // after the declaration
  // False keeps the row away from the outside readers, for output that is deliberately no valid
  // document.
  bool wellFormed;
};

class XMLWriterGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(XMLWriterGolden, WritesExactlyAndOthersReadIt) {
  const Golden& g = GetParam();
  TextCollector out;
  XMLWriter w(out, XMLWriter::XMLFormatStyle{g.layout});
  w.BeginDocument(XMLWriter::DeclareUTF8);
  // Many rows end without EndDocument, so the comparison below also shows that the text has
  // reached the receiver by then and is not held back for the end.
  g.calls(w);
  EXPECT_EQ(out.text, kDeclaration + g.expected) << g.what;
  if (g.wellFormed) {
    EXPECT_NO_THROW(TestSupport::ReadWithXerces(out.text)) << g.what;
    EXPECT_EQ(TestSupport::XmllintStatus(out.text), 0) << g.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XMLWriterGolden,
    ::testing::Values(
        Golden{"empty element", 0, [](XMLWriter& w) { w.BeginElement("a").EndElement(); }, "\n<a></a>", true},
        Golden{"one attribute", 0,
               [](XMLWriter& w) { w.BeginElement("a").AddAttribute("k", U8("v")).EndElement(); },
               "\n<a k=\"v\"></a>", true},
        Golden{"empty text closes the start tag, end tag on the same line", 0,
               [](XMLWriter& w) {
                 w.BeginElement("r").BeginElement("a").WriteString(U8("")).EndElement().EndElement();
               },
               "\n<r>\n\t<a></a>\n</r>", true},
        Golden{"start tag after text begins a new line", 0,
               [](XMLWriter& w) {
                 // The text does not suppress the layout of what follows: b starts a new line with
                 // one tab, and the end tag of a, coming after an end tag, gets its own line too.
                 w.BeginElement("a").WriteString(U8("x")).BeginElement("b").EndElement().EndElement();
               },
               "\n<a>x\n\t<b></b>\n</a>", true},
        Golden{"text after an end tag starts a new line without tabs", 0,
               [](XMLWriter& w) {
                 // Text after an end tag gets a line break but no tabs. The end tag of s then
                 // follows the text directly, while that of r follows an end tag and so begins a
                 // new line.
                 w.BeginElement("r").BeginElement("s").BeginElement("b").EndElement().WriteString(U8("t"));
                 w.EndElement().EndElement();
               },
               "\n<r>\n\t<s>\n\t\t<b></b>\nt</s>\n</r>", true},
        Golden{"quote escaped in attributes only, CR and LF nowhere", 0,
               [](XMLWriter& w) {
                 // The same characters go into the attribute and the text. The quote becomes
                 // &quot; in the attribute alone; the apostrophe, CR and LF stay as they are in
                 // both.
                 w.BeginElement("a")
                     .AddAttribute("q", U8("\"x\"\r\n'"))
                     .WriteString(U8("\"y\"\r\n'"))
                     .EndElement();
               },
               "\n<a q=\"&quot;x&quot;\r\n'\">\"y\"\r\n'</a>", true},
        Golden{"EndDocument closes all and adds one LF", 0,
               [](XMLWriter& w) {
                 // Three elements are open when the document ends. They close from the inside out,
                 // c on the line of its text, then b with one tab and a with none.
                 w.BeginElement("a").BeginElement("b").BeginElement("c").WriteString(U8("z"));
                 w.EndDocument(XMLWriter::FinalLineBreak);
               },
               "\n<a>\n\t<b>\n\t\t<c>z</c>\n\t</b>\n</a>\n", true},
        Golden{"line breaks without tabs", 1,
               [](XMLWriter& w) {
                 w.BeginElement("a").BeginElement("b").EndElement().WriteString(U8("t")).EndElement();
               },
               "\n<a>\n<b></b>\nt</a>", true},
        Golden{"compact is one line, final break still added", 2,
               [](XMLWriter& w) {
                 // Layout 2 drops the breaks between tags and also the one after the declaration,
                 // yet the break asked for at the end is still written.
                 w.BeginElement("a").BeginElement("b").EndElement().WriteString(U8("t")).BeginElement("c");
                 w.EndDocument(XMLWriter::FinalLineBreak);
               },
               "<a><b></b>t<c></c></a>\n", true},
        Golden{"EndElement with nothing open, then text after a LF", 0,
               [](XMLWriter& w) { w.EndElement().WriteString(U8("t")); }, "\nt", false},
        Golden{"CDATA is written unchanged, also a section end", 0,
               [](XMLWriter& w) { w.BeginElement("a").WriteCData(U8("a<b]]>c")).EndElement(); },
               "\n<a><![CDATA[a<b]]>c]]></a>", false},
        Golden{"CDATA content reads back", 0,
               [](XMLWriter& w) { w.BeginElement("a").WriteCData(U8("a<&>b")).EndElement(); },
               "\n<a><![CDATA[a<&>b]]></a>", true}),
    [](const ::testing::TestParamInfo<Golden>& info) { return "Case" + std::to_string(info.index); });

TEST(XMLWriter, NoEncodingDeclaration) {
  TextCollector out;
  // The unnamed writer lives until the end of the statement, which covers the whole chain.
  XMLWriter(out, XMLWriter::XMLFormatStyle{0})
      .BeginDocument(XMLWriter::NoEncoding)
      .BeginElement("a")
      .EndDocument(XMLWriter::FinalLineBreak);
  EXPECT_EQ(out.text, "<?xml version=\"1.0\"?>\n<a></a>\n");
}

TEST(XMLWriter, EscapingAgreesWithPythonEtree) {
  // Mixes the markup characters with both quotes, a tab, a two-byte character and the sequence
  // that ends a CDATA section, which may not stand unescaped in text.
  const std::string text = "<&>\"' \t\xc3\xa9 ]]> end";
  TextCollector out;
  XMLWriter w(out, XMLWriter::XMLFormatStyle{0});
  w.BeginDocument(XMLWriter::DeclareUTF8).BeginElement("r").AddAttribute("v", V(text)).WriteString(V(text));
  w.EndDocument(XMLWriter::NoFinalLineBreak);
  // etree normalises the tab in an attribute value to a space, as XML requires.
  std::string attribute = text;
  // Index 6 is the tab: the five characters <&>"' take 0 to 4 and the space takes 5. The text
  // content keeps its tab, so only this copy is changed.
  attribute[6] = ' ';
  EXPECT_EQ(TestSupport::EtreeDump(out.text),
            "0 r v=" + TestSupport::Hex(attribute) + " | " + TestSupport::Hex(text) + "\n");
}

TEST(XMLWriter, WriteXMLElementOrdersAttributesByBytes) {
  XMLElement root(U8("root"), {});
  // Set in an order that is neither sorted nor reversed. By byte value B (42) comes before _ (5f),
  // then a (61), ab and b, which is the order expected in the output.
  for (const char* name : {"b", "ab", "B", "a", "_"})
    root.SetAttribute(V(name), V(std::string("v") + name));
  root.AppendCharacters(U8("t&"));
  XMLElement child(U8("c"), {});
  // The text is added to the element that AddChildElement returns, not to the local child. The
  // local one stays empty, so adding it a second time gives the empty c after the filled one.
  root.AddChildElement(child).AppendCharacters(U8("1"));
  root.AddChildElement(child);

  TextCollector out;
  XMLWriter w(out, XMLWriter::XMLFormatStyle{2});
  w.BeginDocument(XMLWriter::NoEncoding).WriteXMLElement(root).EndDocument(XMLWriter::NoFinalLineBreak);
  EXPECT_EQ(out.text, "<?xml version=\"1.0\"?><root B=\"vB\" _=\"v_\" a=\"va\" ab=\"vab\" b=\"vb\">t&amp;"
                      "<c>1</c><c></c></root>");
  const TestSupport::SAXNode back = TestSupport::ReadWithXerces(out.text);
  EXPECT_EQ(back.attributes.size(), 5u);
  // The text belongs to the root alone; the 1 of the first child must not be mixed into it.
  EXPECT_EQ(back.text, "t&");
  ASSERT_EQ(back.children.size(), 2u);
  EXPECT_EQ(back.children[0].text, "1");
}

} // namespace
