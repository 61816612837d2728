/*
 * Parses documents into XMLElement trees with two front ends, one based on Xerces and the simple
 * one, and compares the results as text made by Dump. Cases that both must treat alike run over
 * the kFrontEnds table, while leniency and the kinds of failure are checked for each front end by
 * itself. The Xerces tree is also compared with one built by a separate SAX2 handler. The last
 * tests cover a parser and builder pair made by the caller, with a schema, and the detection of a
 * UTF-8 declaration.
 */
#include "formats/XMLTreeParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "formats/FormatError.h"
#include "formats/XMLTestReaders.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "text/Exceptions.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

std::unique_ptr<XMLElement> WithXerces(const std::string& document) {
  TestSupport::EnsureXerces();
  return ParseXMLToTree(Ref(document), NullOr<FileLocation>(), U8(""));
}

std::unique_ptr<XMLElement> WithSimple(const std::string& document) {
  return SimpleXML::ParseXMLToTree(Ref(document));
}

struct FrontEnd {
  const char* name;
  std::function<std::unique_ptr<XMLElement>(const std::string&)> parse;
};
const FrontEnd kFrontEnds[] = {{"xerces", WithXerces}, {"simple", WithSimple}};

// name(attributes)[text]{children}
std::string Dump(const XMLElement& e) {
  // For "<r a='1'>x<c/>y</r>" the result is "r(a=1;)[xy]{c()[]{}}". All direct text is joined, so
  // its position among the children is lost, and attributes follow the order of the container, not
  // of the document.
  std::string out = Str(e.name.Ref()) + "(";
  for (const auto& [key, value] : e.attributes)
    out += Str(key.Ref()) + "=" + Str(value.Ref()) + ";";
  out += ")[" + Str(e.GetValue()) + "]{";
  for (const XMLElement& c : e.children)
    out += Dump(c);
  return out + "}";
}

TEST(XMLTreeParser, TreesFromBothFrontEnds) {
  struct Case {
    const char* document;
    const char* tree;
  } cases[] = {
      {"<r a='1'><c>x</c><c>y</c>z</r>", "r(a=1;)[z]{c()[x]{}c()[y]{}}"},
      {"  <r>in</r>\n", "r()[in]{}"},
      {"<r><a><b>deep</b></a>t&lt;</r>", "r()[t<]{a()[]{b()[deep]{}}}"},
      {"<r b='2' a='1'/>", "r(a=1;b=2;)[]{}"},
  };
  for (const FrontEnd& f : kFrontEnds)
    for (const Case& c : cases)
      EXPECT_EQ(Dump(*f.parse(c.document)), c.tree) << f.name << ": " << c.document;
}

TEST(XMLTreeParser, XercesTreeMatchesAnIndependentReader) {
  // Element names, attributes and the text of leaves against a plain SAX2 reader without namespaces.
  const std::string document = "<r k='v'><c n='1'>one</c><c n='2'><d>two\xC3\xA9</d></c><e/></r>";
  const TestSupport::SAXNode oracle = TestSupport::ReadWithXerces(document);
  const std::unique_ptr<XMLElement> tree = WithXerces(document);
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const TestSupport::SAXNode&, const XMLElement&)> compare =
      [&](const TestSupport::SAXNode& o, const XMLElement& e) {
        EXPECT_EQ(o.name, Str(e.name.Ref()));
        // A failed ASSERT returns from this call only, so siblings are still compared. The size
        // check before the loop keeps e.children[i] within range.
        ASSERT_EQ(o.attributes.size(), e.attributes.size());
        for (const auto& [key, value] : o.attributes)
          EXPECT_EQ(value, Str(e.GetAttribute(Ref(key))));
        EXPECT_EQ(o.text, Str(e.GetValue()));
        ASSERT_EQ(o.children.size(), e.children.size());
        for (std::size_t i = 0; i < o.children.size(); ++i)
          compare(o.children[i], e.children[i]);
      };
  compare(oracle, *tree);
}

TEST(XMLTreeParser, SimpleFrontEndLeniency) {
  struct Case {
    const char* document;
    const char* tree;
  } cases[] = {
      {"<?xml version='1.0' encoding='UTF-8'?><r/>", "r()[]{}"},
      {"pre<r>in</r>post", "r()[in]{}"},
      // The end tag pops the innermost element whatever its name.
      {"<a><b></c>t</a>", "a()[t]{b()[]{}}"},
      {"<a x='1' x='2'/>", "a(x=2;)[]{}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Dump(*WithSimple(c.document)), c.tree) << c.document;
}

TEST(XMLTreeParser, NoElementFails) {
  for (const char* document : {"", "<?xml version='1.0'?>", "<!-- only -->", "just text"})
    EXPECT_THROW(WithSimple(document), FormatError) << document;
  for (const char* document : {"", "<?xml version='1.0'?>", "just text", "<r>"})
    EXPECT_THROW(WithXerces(document), ExceptionPL) << document;
}

TEST(XMLTreeParser, DepthLimit) {
  // nested(2) gives "<e><e>x</e></e>".
  auto nested = [](uint32_t depth) {
    std::string s;
    for (uint32_t i = 0; i < depth; ++i)
      s += "<e>";
    s += "x";
    for (uint32_t i = 0; i < depth; ++i)
      s += "</e>";
    return s;
  };
  for (const FrontEnd& f : kFrontEnds) {
    std::unique_ptr<XMLElement> tree = f.parse(nested(XMLTreeParser::kMaxDepth));
    // Counting starts at 1 for the root. The literal 1024 below also pins the value of kMaxDepth,
    // so changing the limit means changing this test.
    uint32_t depth = 1;
    const XMLElement* e = tree.get();
    while (e->HasChildren()) {
      e = &e->children.front();
      ++depth;
    }
    EXPECT_EQ(depth, 1024u) << f.name;
    EXPECT_EQ(Str(e->GetValue()), "x") << f.name;
    EXPECT_THROW(f.parse(nested(XMLTreeParser::kMaxDepth + 1)), FormatError) << f.name;
    // Depth counts open elements, not elements seen.
    std::string wide = "<r>";
    // 3000 siblings exceed the limit of 1024 in number, yet at most two elements are open at once.
    for (int i = 0; i < 3000; ++i)
      wide += "<c/>";
    wide += "</r>";
    EXPECT_EQ(f.parse(wide)->children.size(), 3000u) << f.name;
  }
}

TEST(XMLTreeParser, CallerBuiltParserWithSchema) {
  TestSupport::EnsureXerces();
  TestSupport::TempDir dir;
  TestSupport::WriteFileBytes(dir / "s.xsd", "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                                             "<xs:element name='r' type='xs:int'/></xs:schema>");
  XMLTreeParser builder;
  // The parser reports to this builder, so the same two must be passed together to ParseXMLToTree,
  // which gets the tree from the builder.
  SAXParser parser(builder, NullOr<FileLocation>(FileLocation(Ref(dir / "s.xsd"))), U8(""), nullptr);
  const std::unique_ptr<XMLElement> tree =
      ParseXMLToTree(&parser, &builder, EncodingCast<ConstData>(U8("<r>7</r>")));
  EXPECT_EQ(Dump(*tree), "r()[7]{}");
  // The finished tree has been handed over to the caller, which leaves the builder without a root
  // before the pair is used again.
  EXPECT_EQ(builder.Root(), nullptr);
  // The schema declares r as xs:int, so "7" is valid while "seven", though well-formed, must
  // throw.
  EXPECT_THROW(ParseXMLToTree(&parser, &builder, EncodingCast<ConstData>(U8("<r>seven</r>"))), ExceptionPL);
}

TEST(SimpleXMLSAXParser, HasUTF8Encoding) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> pairs;
    bool utf8;
  } cases[] = {
      {{{"version", "1.0"}, {"encoding", "UTF-8"}}, true},
      {{{"ENCODING", "utf-8"}}, true},
      {{{"encoding", "UTF8"}}, false},
      {{{"encoding", "ISO-8859-1"}, {"encoding", "UTF-8"}}, false},
      {{{"version", "1.0"}}, false},
      {{}, false},
      {{{"encoding", "UTF-8 "}}, false},
  };
  for (const Case& c : cases) {
    std::vector<XMLAttributePL> store;
    for (const auto& [name, value] : c.pairs)
      store.emplace_back(SharedUString<UTF8>(MakeUString<UTF8>(Ref(name))),
                         SharedUString<UTF8>(MakeUString<UTF8>(Ref(value))));
    // Pointers are taken only once store is complete, since a growing vector moves its elements
    // and would leave earlier pointers dangling.
    std::vector<const XMLAttributePL*> pointers;
    for (const XMLAttributePL& p : store)
      pointers.push_back(&p);
    EXPECT_EQ(SimpleXML::SAXParser::HasUTF8Encoding(pointers), c.utf8);
  }
}

} // namespace
