#include "formats/SimpleXMLParserPL.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "formats/XMLTestReaders.h"
#include "formats/XMLWriterPL.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// Logs the events: S<name>(n=v,...) E<name> C[text] P<name>(n=v,...).
class Recorder : public XMLHandler {
public:
  static std::string List(const std::vector<const XMLAttributePL*>& attributes) {
    std::string out = "(";
    for (const XMLAttributePL* a : attributes)
      out += Str(a->Name().Ref()) + "=" + Str(a->Value().Ref()) + ",";
    return out + ")";
  }
  void StartElement(const UStringRef<UTF8>& name, const std::vector<const XMLAttributePL*>& a) override {
    log += "S" + Str(name) + List(a) + " ";
  }
  void EndElement(const UStringRef<UTF8>& name) override { log += "E" + Str(name) + " "; }
  void Characters(const UStringRef<UTF8>& text) override { log += "C[" + Str(text) + "] "; }
  void DoProcessingInstructionElement(const UStringRef<UTF8>& name,
                                      const std::vector<const XMLAttributePL*>& a) override {
    log += "P" + Str(name) + List(a) + " ";
  }
  std::string log;
};

std::string Events(const std::string& input, std::size_t piece = 0) {
  Recorder r;
  SimpleXMLParserPL parser(r);
  if (piece == 0) {
    parser.Parse(Ref(input));
  } else {
    for (std::size_t i = 0; i < input.size(); i += piece)
      parser.Parse(Ref(input.substr(i, piece)));
  }
  return r.log;
}

TEST(SimpleXMLParserPL, EventTable) {
  struct Case {
    std::string input, events;
  };
  const Case cases[] = {
      {"<a>x&amp;y</a>", "Sa() C[x] C[&] C[y] Ea "},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "P?xml(version=1.0,encoding=UTF-8,) "},
      {"<a x='1' y=\"2\">", "Sa(x=1,y=2,) "},
      {"<a x = '1'>", "Sa(x =1,) "},
      {"<a x='\"' y=\"'\">", "Sa(x=\",y=',) "},
      {"<!-- note -->", ""},
      {"<!---->", ""},
      {"<!-- a - b -- c -->t<", "C[t] "},
      {"&apos;", "C[&apos;] "},
      {"&#233;", "C[&#233;] "},
      {"&foo;", "C[&foo;] "},
      {"&#x41;", "C[A] "},
      {"&#xe9;", "C[\xe9] "},
      {"&#x100;", "C[&#x100;] "},
      {"&#x 0x4a;", "C[J] "},
      {"&#x;", std::string("C[") + '\0' + "] "},
      {"&#x-1;", "C[\xff] "},
      {"&lt;&gt;&quot;", "C[<] C[>] C[\"] "},
      {"AT&T <b>;x<", "C[AT] C[&T <b>;] C[x] "},
      {"<![CDATA[a]]]>", "C[a]] "},
      {"<![CDATA[<x>&amp;]]>", "C[<x>&amp;] "},
      {"<a v=\"&lt;&#x41;&#xc3;&#xa9;&bad;\"/>", "Sa(v=<A\xc3\xa9&bad;,) Ea "},
      {"", ""},
      {"<a/>", "Sa() Ea "},
      {"<a x=\"1\"/>", "Sa(x=1,) Ea "},
      {"</a>", "Ea "},
      {"<a>\n\t<b>t</b>\n</a>", "Sa() C[\n\t] Sb() C[t] Eb C[\n] Ea "},
      {"<a\tx='1'>", "Sa\tx='1'() "},
      {"<a-b>", "Sab() "},
      {"<a x='1'", ""},
      {"tail", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Events(c.input), c.events) << c.input;
    EXPECT_EQ(Events(c.input, 1), c.events) << c.input << " byte by byte";
    EXPECT_EQ(Events(c.input, 3), c.events) << c.input << " in threes";
  }
}

TEST(SimpleXMLParserPL, DefaultParserReportsToItselfAndDropsEverything) {
  SimpleXMLParserPL parser;
  parser.Parse(U8("<a x='1'>t</a>"));
  EXPECT_EQ(parser.CurrentState(), SimpleXMLParserPL::State::Text);
}

TEST(XMLTreeParserPL, TreeTextsAndAttributeLookup) {
  XMLTreeParserPL parser;
  parser.Parse(U8(
      "<?xml version=\"1.0\"?>\r\n<Servers>\r\n\t<Server ServerID=\"7\" url=\"u\"></Server>\r\n</Servers>"));
  ASSERT_NE(parser.Root(), nullptr);
  EXPECT_TRUE(parser.OpenElements().empty());
  const XMLElementPL& root = *parser.Root();
  EXPECT_EQ(Str(root.Name()), "Servers");
  EXPECT_EQ(Str(root.Text()), "\r\n\t\r\n");
  const auto& children = root.GetElementList();
  ASSERT_EQ(children.size(), 1u);
  const XMLElementPL& server = children.front();
  EXPECT_TRUE(server.HasAttribute(U8("SERVERID")));
  EXPECT_EQ(Str(server.GetAttribute(U8("SERVERID"))), "7");
  EXPECT_FALSE(server.HasAttribute(U8("port")));
  EXPECT_TRUE(server.GetAttribute(U8("port")).IsEmpty());
}

TEST(XMLTreeParserPL, DamagedDocumentsShowInTheResult) {
  XMLTreeParserPL none;
  none.Parse(U8("just text"));
  EXPECT_EQ(none.Root(), nullptr);
  XMLTreeParserPL open;
  open.Parse(U8("<a><b></b>"));
  ASSERT_NE(open.Root(), nullptr);
  EXPECT_EQ(open.OpenElements().size(), 1u);
  open.Reset();
  EXPECT_TRUE(open.OpenElements().empty());
}

TEST(XMLTreeParserPL, SecondDocumentReusesNodesAndDropsLeftovers) {
  XMLTreeParserPL parser;
  parser.Parse(U8("<r><a k='1'><x></x><y></y></a><b></b><c></c></r>"));
  const XMLElementPL* root = parser.Root();
  const XMLElementPL* first = &root->GetElementList().front();
  const XMLElementPL* grandchild = &first->GetElementList().front();
  parser.Reset();
  parser.Parse(U8("<s><n m='2'><z>t</z></n></s>"));
  EXPECT_EQ(parser.Root(), root);
  EXPECT_EQ(Str(root->Name()), "s");
  const auto& children = root->GetElementList();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(&children.front(), first);
  EXPECT_EQ(Str(first->Name()), "n");
  ASSERT_EQ(first->Attributes().size(), 1u);
  EXPECT_EQ(Str(first->GetAttribute(U8("m"))), "2");
  EXPECT_FALSE(first->HasAttribute(U8("k")));
  const auto& grandchildren = first->GetElementList();
  ASSERT_EQ(grandchildren.size(), 1u);
  EXPECT_EQ(&grandchildren.front(), grandchild);
  EXPECT_EQ(Str(grandchild->Text()), "t");
  // A copy is a deep, independent tree.
  XMLElementPL copy(*root);
  EXPECT_EQ(copy.GetElementList().size(), 1u);
  EXPECT_NE(&copy.GetElementList().front(), first);
}

// ---------------------------------------------------------------------------------------------------------------
// Round trip: random trees written by XMLWriterPL parse back to the same names, attributes and leaf texts.

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text; // leaves only
  std::vector<Node> children;
};

std::string RandomName(std::mt19937& rng) {
  // No "-": a dash inside a tag name counts toward a comment opener.
  static const std::string first = "abcXYZ_:";
  static const std::string rest = "abcXYZ_:.09\xb7";
  std::string name(1, first[rng() % first.size()]);
  for (std::size_t n = rng() % 6; n > 0; --n)
    name += rest[rng() % rest.size()];
  return name;
}

std::string RandomText(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "a",  "<",  ">",  "&",        "\"",           "'",      " ",   "\t",
      "\n", "\r", "]]", "\xc3\xa9", "\xe2\x82\xac", "&#x41;", "\x7f"};
  std::string text;
  for (std::size_t n = rng() % 8; n > 0; --n)
    text += pieces[rng() % pieces.size()];
  return text;
}

Node RandomTree(std::mt19937& rng, int depth) {
  Node node;
  node.name = RandomName(rng);
  for (std::size_t n = rng() % 3; n > 0; --n)
    node.attributes.emplace_back(RandomName(rng), RandomText(rng));
  const std::size_t children = depth < 4 ? rng() % 4 : 0;
  for (std::size_t i = 0; i < children; ++i)
    node.children.push_back(RandomTree(rng, depth + 1));
  if (node.children.empty())
    node.text = RandomText(rng);
  return node;
}

void Write(XMLWriterPL& writer, const Node& node, bool root) {
  XMLAttributeListPL list;
  for (const auto& [n, v] : node.attributes)
    list.Append(Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>(CopiedUString<UTF8>(Ref(n)),
                                                               CopiedUString<UTF8>(Ref(v))));
  if (root)
    writer.BeginDocument(Ref(node.name), list, NullOr<CopiedUString<UTF8>>(CopiedUString<UTF8>(U8("UTF-8"))));
  else
    writer.BeginElement(Ref(node.name), list);
  if (!node.text.empty())
    writer.WriteString(Ref(node.text));
  for (const Node& child : node.children)
    Write(writer, child, false);
  if (root)
    writer.EndDocument();
  else
    writer.EndElement();
}

void ExpectSame(const Node& expected, const XMLElementPL& actual) {
  EXPECT_EQ(Str(actual.Name()), expected.name);
  ASSERT_EQ(actual.Attributes().size(), expected.attributes.size()) << expected.name;
  for (std::size_t i = 0; i < expected.attributes.size(); ++i) {
    EXPECT_EQ(Str(actual.Attributes()[i].Name().Ref()), expected.attributes[i].first);
    EXPECT_EQ(Str(actual.Attributes()[i].Value().Ref()), expected.attributes[i].second);
  }
  const auto& children = actual.GetElementList();
  ASSERT_EQ(children.size(), expected.children.size()) << expected.name;
  if (expected.children.empty()) {
    EXPECT_EQ(Str(actual.Text()), expected.text) << expected.name;
  }
  auto it = children.begin();
  for (const Node& child : expected.children)
    ExpectSame(child, *it++);
}

TEST(XMLTreeParserPL, EveryWrittenDocumentParsesBackWholeAndInPieces) {
  std::mt19937 rng(20240611);
  XMLTreeParserPL reused;
  for (int round = 0; round < 300; ++round) {
    const Node tree = RandomTree(rng, 0);
    std::string bytes;
    StringReceiver sink(bytes);
    LineFlattener lines(LineFlattener::crlf, sink);
    XMLWriterPL writer(lines, round % 3);
    Write(writer, tree, true);

    XMLTreeParserPL whole;
    whole.Parse(Ref(bytes));
    ASSERT_NE(whole.Root(), nullptr) << bytes;
    EXPECT_TRUE(whole.OpenElements().empty());
    ExpectSame(tree, *whole.Root());

    XMLTreeParserPL pieces;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = 1 + rng() % 17;
      pieces.Parse(Ref(bytes.substr(at, n)));
      at += n;
    }
    ASSERT_NE(pieces.Root(), nullptr);
    ExpectSame(tree, *pieces.Root());

    reused.Reset();
    reused.Parse(Ref(bytes));
    ExpectSame(tree, *reused.Root());
    if (HasFailure()) {
      ADD_FAILURE() << "document: " << bytes;
      break;
    }
  }
}

} // namespace
