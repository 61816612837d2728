#include "net/URLXML.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class TextCollector : public UTextReceiver<UTF8> {
public:
  void Receive(ConstArrayOf<uint8_t> units) override {
    text.append(reinterpret_cast<const char*>(units.begin()), units.Size());
  }
  std::string text;
};

TEST(URLXML, QueryWithAmpersandIsACDataSectionAndAnyTextLoads) {
  TextCollector out;
  XMLWriter w(out, XMLWriter::XMLFormatStyle{2});
  w.BeginElement("u");
  XMLSave(w, URL(U8("http://h/p?a=1&b=2")));
  w.EndElement().BeginElement("v");
  XMLSave(w, URL(U8("http://h/p")));
  w.EndElement();
  EXPECT_EQ(out.text, "<u><![CDATA[http://h/p?a=1&b=2]]></u><v>http://h/p</v>");

  for (const char* text : {"", "not a url", "http://h/p?a=1&b=2"}) {
    XMLElement e(U8("u"), {});
    e.AppendCharacters(EncodingCast<UStringRef<UTF8>>(text));
    URL url(U8("http://old/"));
    XMLLoad(e, url);
    EXPECT_EQ(EncodingCast<std::string>(url.UTextWithFragment()), text);
  }
}

} // namespace
