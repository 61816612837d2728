#pragma once

// The Xerces-side classes of SAXParser: the handler that forwards events, the entity resolver adapter and
// the input source and stream that read from a DataReader.

#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/util/BinInputStream.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Streams.h"
#include "formats/SAXParser.h"

class SAXHandler : public xercesc_3_2::DefaultHandler {
public:
  explicit SAXHandler(XMLReceiver& receiver) noexcept : receiver_(receiver) {}

  void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                    const xercesc_3_2::Attributes& attributes) override;
  void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
  void characters(const XMLCh* const chars, const XMLSize_t length) override;
  void warning(const xercesc_3_2::SAXParseException& exception) override;
  void error(const xercesc_3_2::SAXParseException& exception) override;
  void fatalError(const xercesc_3_2::SAXParseException& exception) override;
  // The library has no switch that refuses a DOCTYPE in SAX2, so its start ends the parse here, before any
  // declaration in it is read.
  void startDTD(const XMLCh* const name, const XMLCh* const publicId, const XMLCh* const systemId) override;
  void setDocumentLocator(const xercesc_3_2::Locator* const locator) override { locator_ = locator; }

private:
  // The attribute map of one kind of element (one sequence of attribute local names), kept across elements
  // so that a document of many like elements only changes values: names are the local names in document
  // order, slots where each one's value is in the map. A map with no names is never used.
  struct AttributeShape {
    bool Fits(const xercesc_3_2::Attributes& attributes) const;

    std::vector<std::u16string> names;
    XMLAttributeMap map;
    std::vector<XMLAttributeMap::iterator> slots;
    uint64_t used = 0;
  };
  static constexpr std::size_t kShapes = 8;

  // Fills the shape for these attributes, reusing its nodes and the spare ones.
  void Rebuild(AttributeShape& shape, const xercesc_3_2::Attributes& attributes);

  XMLReceiver& receiver_;
  const xercesc_3_2::Locator* locator_ = nullptr;
  const XMLAttributeMap noAttributes_;
  std::array<AttributeShape, kShapes> shapes_;
  uint64_t clock_ = 0;
  std::vector<XMLAttributeMap::node_type> spare_;
  std::vector<uint8_t> scratch_;
};

class SAXEntityResolver : public xercesc_3_2::EntityResolver {
public:
  explicit SAXEntityResolver(::EntityResolver* resolver) noexcept : resolver_(resolver) {}

  // The library deletes the source it is given.
  xercesc_3_2::InputSource* resolveEntity(const XMLCh* const publicId, const XMLCh* const systemId) override;

private:
  ::EntityResolver* resolver_;
};

// Reads a document's prolog ahead of the library, in UTF-8 (or any ASCII-compatible encoding) or UTF-16, and
// refuses a DOCTYPE there, before the library sees a byte: the library has no SAX2 switch that refuses one,
// and its own report of a DOCTYPE comes too late (from inside its scanner, which then leaks). Then hands out
// the bytes read ahead and the rest of the source.
class PrologCheckingReader : public DataReader {
public:
  static constexpr std::size_t kMaxLookAhead = 64 * 1024;

  explicit PrologCheckingReader(DataReader& source) noexcept : source_(source) {}

  // Reads until the prolog ends (or kMaxLookAhead bytes); ExceptionPL "XML parsing error: ..." on a DOCTYPE.
  void Check();

  void Reset() override;
  bool Finished() const override;
  DataReader& operator>>(Buffer& buffer) override;
  DataReader& operator>>(Data span) override { return DataReader::operator>>(span); }

private:
  enum class State : uint8_t {
    Start,
    Prolog,
    AfterLess,
    Instruction,
    InstructionEnd,
    Bang,
    CommentOpen,
    Comment,
    CommentDash,
    CommentDashDash,
    Done
  };
  void Byte(uint8_t b);
  void Unit(uint32_t unit);

  DataReader& source_;
  std::vector<uint8_t> ahead_;
  std::size_t handed_ = 0;
  State state_ = State::Start;
  // 0: bytes; 1: UTF-16 little-endian; 2: UTF-16 big-endian.
  uint8_t width_ = 0;
  uint8_t bomSeen_ = 0;
  uint8_t first_ = 0;
  std::size_t seen_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 0;
};

class DataReaderBinInputStream : public xercesc_3_2::BinInputStream {
public:
  explicit DataReaderBinInputStream(DataReader* reader) noexcept : reader_(reader) {}

  XMLFilePos curPos() const override { return position_; }
  // 0 ends the input.
  XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override;
  const XMLCh* getContentType() const override { return nullptr; }

private:
  DataReader* reader_;
  uint64_t position_ = 0;
};

class DataReaderInputSource : public xercesc_3_2::InputSource {
public:
  // The system identifier names the source in the library's messages and resolves relative imports.
  DataReaderInputSource(DataReader* reader, const XMLCh* systemId);

  xercesc_3_2::BinInputStream* makeStream() const override;

private:
  DataReader* reader_;
};
