#pragma once

// Independent readers of the XML the writers produce: a Xerces SAX2 reader building a plain tree, xmllint
// and python3's xml.etree. Header-only, for the tests of the formats library (which links Xerces).

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/XercesInitialization.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace TestSupport {

struct SAXNode {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text; // all character data directly inside, CDATA included
  std::vector<SAXNode> children;
};

namespace XMLDetail {

inline std::string ToUtf8(const XMLCh* text) {
  xercesc_3_2::TranscodeToStr utf8(text, "UTF-8");
  return std::string(reinterpret_cast<const char*>(utf8.str()), utf8.length());
}

class TreeHandler : public xercesc_3_2::DefaultHandler {
public:
  void startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const qname,
                    const xercesc_3_2::Attributes& attributes) override {
    SAXNode node;
    node.name = ToUtf8(qname);
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i)
      node.attributes[ToUtf8(attributes.getQName(i))] = ToUtf8(attributes.getValue(i));
    if (open.empty()) {
      root = node;
      open.push_back(&root);
    } else {
      open.back()->children.push_back(node);
      open.push_back(&open.back()->children.back());
    }
  }
  void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override { open.pop_back(); }
  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    if (!open.empty())
      open.back()->text += ToUtf8(std::u16string(chars, chars + length).c_str());
  }
  void fatalError(const xercesc_3_2::SAXParseException& e) override {
    throw std::runtime_error("Xerces: " + ToUtf8(e.getMessage()) + " at line " +
                             std::to_string(e.getLineNumber()));
  }
  void error(const xercesc_3_2::SAXParseException& e) override { fatalError(e); }

  SAXNode root;
  std::vector<SAXNode*> open;
};

} // namespace XMLDetail

// The library is initialised on first use and terminated when the test program ends.
inline void EnsureXerces() {
  static OwnedFunctionInvocation<DisposeByTerminate> owner = InitializeXerces();
}

// The document's tree as a real SAX2 reader sees it; std::runtime_error on any parse error.
inline SAXNode ReadWithXerces(const std::string& document) {
  EnsureXerces();
  std::unique_ptr<xercesc_3_2::SAX2XMLReader> reader(xercesc_3_2::XMLReaderFactory::createXMLReader());
  reader->setFeature(xercesc_3_2::XMLUni::fgSAX2CoreNameSpaces, false);
  XMLDetail::TreeHandler handler;
  reader->setContentHandler(&handler);
  reader->setErrorHandler(&handler);
  xercesc_3_2::MemBufInputSource source(reinterpret_cast<const XMLByte*>(document.data()), document.size(),
                                        "document");
  reader->parse(source);
  return handler.root;
}

// The exit status of `xmllint --noout` over the document (0: well-formed).
inline int XmllintStatus(const std::string& document) {
  TempDir dir;
  WriteFileBytes(dir / "d.xml", document);
  const std::string command = "xmllint --noout '" + (dir / "d.xml") + "' 2>&1";
  return std::system(command.c_str());
}

// python3's xml.etree view of the document: for each element in document order one line
// "<depth> <tag> <attributes as sorted name=value, hex> | <text hex>", the text being the leading text.
inline std::string EtreeDump(const std::string& document) {
  TempDir dir;
  WriteFileBytes(dir / "d.xml", document);
  const std::string command =
      "python3 -c \"import sys, xml.etree.ElementTree as E\n"
      "def walk(e, d):\n"
      "  a = ' '.join(k + '=' + v.encode().hex() for k, v in sorted(e.attrib.items()))\n"
      "  print(d, e.tag, a, '|', (e.text or '').encode().hex())\n"
      "  for c in e: walk(c, d + 1)\n"
      "walk(E.parse(sys.argv[1]).getroot(), 0)\" '" +
      (dir / "d.xml") + "'";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
      out.append(buffer, n);
    if (pclose(p) != 0)
      return "python3 failed";
  }
  return out;
}

} // namespace TestSupport
