#pragma once

// Conforming XML reading through the Xerces-C SAX2 reader, behind the system's own event interface. The
// parser turns the reader's UTF-16 callbacks into UTF-8 events and its error reports into ExceptionPL with
// one fixed message. Documents may not carry a DOCTYPE, so no entity ever expands; external entities and
// schema imports reach bytes only through the caller's EntityResolver, never through the library's own file
// or network access, and a document's schema location hints load nothing. InitializeXerces must have run.

#include <xercesc/util/XercesDefs.hpp>

#include <map>
#include <memory>

#include "core/Holders.h"
#include "core/SharedUString.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "formats/XMLElement.h"
#include "platform/FileLocation.h"

namespace xercesc_3_2 {
class SAX2XMLReader;
}

// Every operation does nothing unless overridden; the views live only during the call.
class XMLReceiver {
public:
  virtual ~XMLReceiver() = default;
  // Local names without their prefix; a later attribute with the same local name replaces an earlier one.
  virtual void StartElement(const UStringRef<UTF8>& name, const XMLAttributeMap& attributes);
  virtual void EndElement();
  // A run of character data may arrive in several pieces.
  virtual void Characters(const UStringRef<UTF8>& text);
};

// Supplies the bytes of an external entity or an imported schema. The reader stays owned by the resolver and
// must stay valid until the parse ends.
class EntityResolver {
public:
  virtual ~EntityResolver() = default;
  // Either identifier may be empty.
  virtual DataReader& Resolve(const UStringRef<Local8Bit>& publicId,
                              const UStringRef<Local8Bit>& systemId) = 0;
};

class SAXHandler;
class SAXEntityResolver;

class SAXParser {
public:
  // With a schema every document is validated against it; the schema is read once, here, and a file that
  // cannot be read fails with the file reader's error. The third argument is not used.
  SAXParser(XMLReceiver& receiver, const NullOr<FileLocation>& schema, const UStringRef<UTF8>& unused,
            EntityResolver* resolver);
  SAXParser(const SAXParser&) = delete;
  SAXParser& operator=(const SAXParser&) = delete;
  ~SAXParser();

  // Every event has been delivered when these return. Errors of the document raise ExceptionPL
  // "XML parsing error: {msg} Line {n}, Character {m}"; exceptions of the receiver, the resolver or the
  // reader pass unchanged.
  void Parse(const UStringRef<UTF8>& text);
  void Parse(ConstData bytes);
  void Parse(DataReader& reader);

  void setReaderFeature(const XMLCh* name, bool value);

private:
  XMLReceiver& receiver_;
  std::unique_ptr<SAXEntityResolver> entityResolver_;
  std::unique_ptr<SAXHandler> handler_;
  std::unique_ptr<xercesc_3_2::SAX2XMLReader> reader_;
};
