/*
 * Checks how strings, booleans, IDs and hash values are written as XML and loaded back. Document
 * runs the save calls inside a "v" element, Inner cuts out what stands between its tags, and
 * ReadBack has Xerces parse the document into an XMLElement for the load calls. Load tests also
 * build elements by hand to reach text that saving would not produce. Targets start with a value
 * unlike the expected one, so a load that does nothing, or a failing load that changes its target,
 * is noticed.
 */
#include "formats/XMLMapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "core/Hex.h"
#include "core/Numerals.h"
#include "formats/XMLTestReaders.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

class TextCollector : public UTextReceiver<UTF8> {
public:
  void Receive(ConstArrayOf<uint8_t> units) override {
    text.append(reinterpret_cast<const char*>(units.begin()), units.Size());
  }
  std::string text;
};

// The result only points into s. Given a const char*, the temporary string lives until the end of
// the full expression, so the callee must have finished with or copied the bytes by then.
UStringRef<UTF8> V(const std::string& s) {
  return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(s.data()),
                          reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

// The element "v" written with the calls, as a whole document, and its bytes between the tags.
std::string Document(const std::function<void(XMLWriter&)>& content) {
  TextCollector out;
  XMLWriter w(out, XMLWriter::XMLFormatStyle{2});
  w.BeginDocument(XMLWriter::DeclareUTF8).BeginElement("v");
  content(w);
  // No EndElement is called for "v"; EndDocument writes the end tag that Inner searches for.
  w.EndDocument(XMLWriter::NoFinalLineBreak);
  return out.text;
}

// Takes the text from the first ">" after "<v" up to the last "</v>", so attributes are left out.
// No attribute value may hold a raw ">", or the cut would start too early.
std::string Inner(const std::string& document) {
  const std::size_t open = document.find("<v") + 2;
  const std::size_t start = document.find('>', open) + 1;
  return document.substr(start, document.rfind("</v>") - start);
}

// The element as Xerces reads it.
XMLElement ReadBack(const std::string& document) {
  const TestSupport::SAXNode node = TestSupport::ReadWithXerces(document);
  // The views point into node, which is gone after the return, so the element has to hold its own
  // copies. Child elements are not carried over.
  XMLElement e(V(node.name), {});
  for (const auto& [name, value] : node.attributes)
    e.SetAttribute(V(name), V(value));
  e.AppendCharacters(V(node.text));
  return e;
}

TEST(XMLMapping, TextSavesPlainCDataOrEscapedAndLoadsBackThroughXerces) {
  struct Case {
    std::string text, saved;
  };
  // Text with "<" or "&" goes into a CDATA section, unless it contains "]]>", which would end the
  // section early; then it is escaped instead. Text with neither character stays plain, quotes and
  // line breaks included.
  const Case cases[] = {
      {"a<b", "<![CDATA[a<b]]>"},
      {"x]]>y<z", "x]]&gt;y&lt;z"},
      {"a & b > c", "<![CDATA[a & b > c]]>"},
      {"say \"hi\"\nit's ok", "say \"hi\"\nit's ok"},
      {"]]>", "]]&gt;"},
      {"", ""},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const std::string document = Document([&](XMLWriter& w) { XMLSave(w, V(c.text)); });
    EXPECT_EQ(Inner(document), c.saved) << c.text;
    const XMLElement back = ReadBack(document);
    AutoUString<UTF8> a;
    SharedUString<UTF8> s;
    CopiedUString<UTF8> copied;
    XMLLoad(back, a);
    XMLLoad(back, s);
    XMLLoad(back, copied);
    EXPECT_EQ(Str(a.Ref()), c.text);
    EXPECT_EQ(Str(s.Ref()), c.text);
    EXPECT_EQ(Str(copied.Ref()), c.text);
    EXPECT_EQ(TestSupport::XmllintStatus(document), 0) << c.text;
  }
}

TEST(XMLMapping, BoolsAndIDsSave) {
  EXPECT_EQ(Inner(Document([](XMLWriter& w) { XMLSave(w, true); })), "true");
  EXPECT_EQ(Inner(Document([](XMLWriter& w) { XMLSave(w, false); })), "false");
  EXPECT_EQ(Inner(Document([](XMLWriter& w) { XMLSave(w, ActionID(0)); })), "0");
  EXPECT_EQ(Inner(Document([](XMLWriter& w) { XMLSave(w, ComputerID(4294967295u)); })), "4294967295");
  EXPECT_EQ(Inner(Document([](XMLWriter& w) { XMLSaveInteger(w, std::numeric_limits<uint64_t>::max()); })),
            "18446744073709551615");
  // The whole document is compared here because Inner drops the start tag with its attributes.
  // They appear in the order of the calls.
  EXPECT_EQ(Document([](XMLWriter& w) {
              XMLSaveAttribute(w, U8("on"), true);
              XMLSaveAttribute(w, U8("off"), false);
              XMLSaveAttribute(w, U8("t"), "a\"b");
            }),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><v on=\"true\" off=\"false\" t=\"a&quot;b\"></v>");
}

TEST(XMLMapping, BoolLoadsAreExactByteComparisons) {
  struct Case {
    const char* text;
    bool expected;
  };
  // Only the exact texts "0" and "false" load as false. Everything else is true, even "", "no" and
  // "FALSE".
  const Case cases[] = {{"true ", true}, {"", true},   {"FALSE", true},  {"no", true}, {" false", true},
                        {"1", true},     {"0", false}, {"false", false}, {"00", true}, {"true", true}};
  for (const Case& c : cases) {
    XMLElement e(U8("v"), {});
    e.AppendCharacters(V(c.text));
    e.SetAttribute(U8("b"), V(c.text));
    bool value = !c.expected;
    XMLLoad(e, value);
    EXPECT_EQ(value, c.expected) << '"' << c.text << '"';
    value = !c.expected;
    XMLLoadAttribute(e, U8("b"), value);
    EXPECT_EQ(value, c.expected) << '"' << c.text << '"';
  }
  // A missing attribute loads as false without an exception, while an attribute that is present
  // but empty loads as true.
  XMLElement none(U8("v"), {});
  bool value = true;
  XMLLoadAttribute(none, U8("b"), value);
  EXPECT_FALSE(value);
}

TEST(XMLMapping, AbsentTextAttributeThrowsAndLeavesTheTarget) {
  XMLElement e(U8("v"), {});
  e.SetAttribute(U8("name"), U8("x"));
  CopiedUString<UTF8> copied(U8("keep"));
  SharedUString<UTF8> shared(MakeUString<UTF8>(U8("keep")));
  AutoUString<UTF8> automatic = MakeUString<UTF8>(U8("keep"));
  // Text attributes differ from booleans here: "Name" does not match "name", so the load throws,
  // and it must do so before touching the target.
  EXPECT_THROW(XMLLoadAttribute(e, U8("Name"), copied), NoSuchAttribute);
  EXPECT_THROW(XMLLoadAttribute(e, U8("Name"), shared), NoSuchAttribute);
  EXPECT_THROW(XMLLoadAttribute(e, U8("Name"), automatic), NoSuchAttribute);
  EXPECT_EQ(Str(copied.Ref()), "keep");
  EXPECT_EQ(Str(shared.Ref()), "keep");
  EXPECT_EQ(Str(automatic.Ref()), "keep");
  XMLLoadAttribute(e, U8("name"), copied);
  EXPECT_EQ(Str(copied.Ref()), "x");
}

TEST(XMLMapping, IDLoads) {
  enum Outcome { Loads, NotNumeral, TooLarge };
  struct Case {
    const char* text;
    Outcome outcome;
    uint32_t value;
  };
  // Only decimal digits count, with no sign, blank or prefix, though leading zeros are fine.
  // 4294967296 is one more than 32 bits hold, and 18446744073709551616 is 2^64, which would wrap
  // to 0 in a 64-bit sum.
  const Case cases[] = {
      {"4294967295", Loads, 4294967295u},
      {"007", Loads, 7},
      {"0", Loads, 0},
      {"4294967296", TooLarge, 0},
      {"18446744073709551616", TooLarge, 0},
      {"+5", NotNumeral, 0},
      {" 5", NotNumeral, 0},
      {"5 ", NotNumeral, 0},
      {"", NotNumeral, 0},
      {"-1", NotNumeral, 0},
      {"0x10", NotNumeral, 0},
  };
  for (const Case& c : cases) {
    XMLElement e(U8("v"), {});
    e.AppendCharacters(V(c.text));
    ActionID action(99);
    ComputerID computer(99);
    switch (c.outcome) {
    case Loads:
      XMLLoad(e, action);
      XMLLoad(e, computer);
      EXPECT_EQ(action.Value(), c.value) << c.text;
      EXPECT_EQ(computer.Value(), c.value) << c.text;
      break;
    case NotNumeral:
      EXPECT_THROW(XMLLoad(e, action), NotANumeral) << c.text;
      EXPECT_THROW(XMLLoad(e, computer), NotANumeral) << c.text;
      break;
    case TooLarge:
      EXPECT_THROW(XMLLoad(e, action), NumeralTooLarge) << c.text;
      EXPECT_THROW(XMLLoad(e, computer), NumeralTooLarge) << c.text;
      break;
    }
    // The 99 from before must survive either exception.
    if (c.outcome != Loads) {
      EXPECT_EQ(action.Value(), 99u);
      EXPECT_EQ(computer.Value(), 99u);
    }
  }
}

OpenSSLHashValue Hash(const std::string& hex, const char* name) {
  // The decoded string is named so that its bytes outlive the view passed to the constructor.
  const std::string bytes = HexDecode(ConstData(hex.data(), static_cast<uint32_t>(hex.size())));
  return OpenSSLHashValue(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())), V(name));
}

// Lower case, because AsHexString and the saved text use it; the upper-case input in HashLoads is
// compared with this too.
const std::string kSHA256OfAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(XMLMapping, HashValuesSaveTheAlgorithmOnlyWithBytes) {
  // The algorithm is given as "SHA-256" but saved as "sha256", so the name is normalised and not
  // echoed.
  const OpenSSLHashValue abc = Hash(kSHA256OfAbc, "SHA-256");
  const std::string saved = Document([&](XMLWriter& w) { XMLSave(w, abc); });
  EXPECT_EQ(saved,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><v hashAlgorithm=\"sha256\">" + kSHA256OfAbc + "</v>");
  OpenSSLHashValue loaded;
  XMLLoad(ReadBack(saved), loaded);
  EXPECT_TRUE(loaded == abc);
  EXPECT_EQ(loaded.GetAlgorithm(), abc.GetAlgorithm());

  // No bytes: no attribute, empty text, and the element does not load back.
  for (const OpenSSLHashValue& empty : {OpenSSLHashValue(), OpenSSLHashValue(U8("sha1"))}) {
    const std::string text = Document([&](XMLWriter& w) { XMLSave(w, empty); });
    EXPECT_EQ(Inner(text), "");
    EXPECT_EQ(text.find("hashAlgorithm"), std::string::npos);
    OpenSSLHashValue target = abc;
    EXPECT_THROW(XMLLoad(ReadBack(text), target), OpenSSLBadHashValueAlgorithm);
    EXPECT_TRUE(target == abc);
  }
}

TEST(XMLMapping, HashLoads) {
  enum Outcome { Loads, BadDigit, BadAlgorithm };
  struct Case {
    std::string text;
    const char* algorithm; // null: no attribute
    Outcome outcome;
    std::string bytes; // hex of what loads
  };
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const std::string d128(128, 'd');
  // Digits are read in pairs and a lone last digit is dropped: "abc" gives the one byte ab, and
  // the length is not checked against md5. After the 128 digits that fill a sha512 value, the next
  // character must still be a hex digit but what follows it is ignored, so "ezz" loads and "z"
  // throws.
  const Case cases[] = {
      {upper, "sha256", Loads, kSHA256OfAbc},
      {upper, "PGP-SHA256", Loads, kSHA256OfAbc},
      {kSHA256OfAbc + "\n", "sha256", BadDigit, ""},
      {" " + kSHA256OfAbc, "sha256", BadDigit, ""},
      {"0g", "md5", BadDigit, ""},
      {kSHA256OfAbc, nullptr, BadAlgorithm, ""},
      {kSHA256OfAbc, "?", BadAlgorithm, ""},
      {kSHA256OfAbc, "sha3", BadAlgorithm, ""},
      {"abc", "md5", Loads, "ab"},
      {d128 + "e", "sha512", Loads, d128},
      {d128 + "ezz", "sha512", Loads, d128},
      {d128 + "z", "sha512", BadDigit, ""},
  };
  for (const Case& c : cases) {
    XMLElement e(U8("v"), {});
    if (c.algorithm != nullptr)
      e.SetAttribute(U8("hashAlgorithm"), V(c.algorithm));
    e.AppendCharacters(V(c.text));
    // The target starts as the single byte 01, which must still be there after a failed load.
    OpenSSLHashValue target = Hash("01", "md5");
    switch (c.outcome) {
    case Loads:
      XMLLoad(e, target);
      EXPECT_EQ(target.AsHexString(), c.bytes) << c.text;
      break;
    case BadDigit:
      EXPECT_THROW(XMLLoad(e, target), InvalidHexDigit) << c.text;
      EXPECT_EQ(target.AsHexString(), "01");
      break;
    case BadAlgorithm:
      EXPECT_THROW(XMLLoad(e, target), OpenSSLBadHashValueAlgorithm) << c.text;
      EXPECT_EQ(target.AsHexString(), "01");
      break;
    }
  }
}

} // namespace
