/*
 * Drives the Xerces SAX2 parser over a DataReader and reports elements and text to an XMLReceiver
 * in UTF-8. Parse wraps the input in a PrologCheckingReader, whose Check reads ahead looking for a
 * DOCTYPE and then hands the same bytes on to the library. SAXHandler turns the library's
 * callbacks into receiver calls; they share one scratch buffer, so a receiver must use or copy
 * text before it returns. Parse errors leave as ExceptionPL with line and character in the
 * message.
 */
#include "formats/SAXParser.h"

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <xercesc/framework/XMLGrammarPool.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "core/StreamReaders.h"
#include "core/TextView.h"
#include "formats/internal/SAXHandler.h"
#include "platform/FileReader.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"
#include "text/NativeText.h"
#include "text/Transcode.h"

namespace xc = xercesc_3_2;

namespace {

using TextView::Ref;

// Null counts as empty, so callers need not test optional identifiers.
std::size_t Length(const XMLCh* text) noexcept {
  return text == nullptr ? 0 : std::char_traits<char16_t>::length(text);
}

// Returns text that owns its storage, unlike the overload with a buffer below.
AutoUString<UTF8> ToUTF8(const XMLCh* text, std::size_t length) {
  return Transcode<UTF8>(UStringRef<UTF16>(text, text + length));
}

// The callbacks' text in UTF-8, in storage reused from call to call: the view lives until the next call.
// Documents are mostly ASCII, copied a word at a time; the rest of the BMP is encoded here, and from the
// first surrogate on the library's transcoder takes over (pairs pass its conversion hooks, a lone surrogate
// is its error).
UStringRef<UTF8> ToUTF8(const XMLCh* text, std::size_t length, std::vector<uint8_t>& out) {
  // Up to 1431655765 units, three bytes for each still fit in 32 bits; longer text goes to the
  // transcoder whole.
  if (length > 0xFFFFFFFFu / 3) {
    const AutoUString<UTF8> converted = ToUTF8(text, length);
    out.assign(converted.begin(), converted.end());
    return UStringRef<UTF8>(out.data(), out.data() + out.size());
  }
  // Sized for the worst case, so the writes below need no bounds checks. A surrogate pair takes
  // four bytes for two units, which is within the six reserved. The buffer grows but is not shrunk
  // here.
  if (out.size() < 3 * length)
    out.resize(std::max<std::size_t>(3 * length, 256));
  uint8_t* to = out.data();
  const XMLCh* p = text;
  const XMLCh* const end = text + length;
  while (p != end) {
#if defined(__SSE2__)
    // Eight units at a time, tested and narrowed in one pass; the output has room for three bytes a unit.
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (end - p >= 8) {
      const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // A unit of 0x80 or more keeps a bit under the mask 0xFF80, so its lane is not zero. With
      // U+00E9 among the eight, the result is not 0xFFFF and the loop stops before writing any of
      // them.
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(units, high), _mm_setzero_si128())) != 0xFFFF)
        break;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(units, units));
      p += 8;
      to += 8;
    }
#endif
    // Takes the ASCII units before the one that stopped the wide loop, and the last few when fewer
    // than eight remain. Each unit is one byte, so both pointers advance equally.
    const XMLCh* const stop = TranscodeDetail::CopyAsciiRun(p, end, to);
    to += stop - p;
    p = stop;
    if (p == end)
      break;
    const uint32_t c = *p;
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    if (c < 0x800) {
      to[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
      to[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      to += 2;
    } else if ((c & 0xF800) != 0xD800) {
      // The test above excludes D800 to DFFF, the surrogates. U+20AC becomes E2 82 AC.
      to[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
      to[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      to[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      to += 3;
    } else {
      // Converts everything up to the end, not just the pair, so the loop must be left here.
      const AutoUString<UTF8> rest = ToUTF8(p, static_cast<std::size_t>(end - p));
      // Never more than three bytes a unit.
      std::memcpy(to, rest.begin(), rest.SizeInUnits());
      to += rest.SizeInUnits();
      break;
    }
    ++p;
  }
  return UStringRef<UTF8>(out.data(), to);
}

AutoUString<UTF8> ToUTF8(const XMLCh* text) {
  return ToUTF8(text, Length(text));
}

AutoUString<Local8Bit> ToLocal(const XMLCh* text) {
  return UnixPlatform::ToLocal8Bit(UStringRef<UTF16>(text, text + Length(text)));
}

std::string ErrorMessage(const XMLCh* message, XMLFileLoc line, XMLFileLoc column) {
  const AutoUString<UTF8> text = ToUTF8(message);
  const UStringRef<UTF8> ref = text.Ref();
  std::string out = "XML parsing error: ";
  out.append(reinterpret_cast<const char*>(ref.begin()), ref.SizeInUnits());
  out += " Line " + std::to_string(line) + ", Character " + std::to_string(column);
  return out;
}

std::string ErrorMessage(const xc::SAXParseException& exception) {
  return ErrorMessage(exception.getMessage(), exception.getLineNumber(), exception.getColumnNumber());
}

const XMLCh kDocumentId[] = u"document";
const XMLCh kSchemaId[] = u"schema.xsd";

} // namespace

// A receiver that does not override a callback ignores that event.
void XMLReceiver::StartElement(const UStringRef<UTF8>&, const XMLAttributeMap&) {}
void XMLReceiver::EndElement() {}
void XMLReceiver::Characters(const UStringRef<UTF8>&) {}

// ---- Xerces side ----------------------------------------------------------------------------------------

bool SAXHandler::AttributeShape::Fits(const xc::Attributes& attributes) const {
  // Compares local names in document order: a shape made for a, b does not fit an element with b,
  // a. Values play no part.
  const XMLSize_t count = attributes.getLength();
  if (count != names.size())
    return false;
  for (XMLSize_t i = 0; i < count; ++i) {
    // Up to the first difference, terminators included, so that neither text is read past its end.
    const XMLCh* local = attributes.getLocalName(i);
    const char16_t* name = names[i].c_str();
    while (*name == *local && *name != 0) {
      ++name;
      ++local;
    }
    if (*name != *local)
      return false;
  }
  return true;
}

// Attribute maps are cached by the list of attribute names. A fitting shape gets new values only;
// otherwise the least recently used shape is rebuilt. Elements without attributes share one map
// and leave the cache alone.
void SAXHandler::startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                              const xc::Attributes& attributes) {
  const XMLSize_t count = attributes.getLength();
  const XMLAttributeMap* map = &noAttributes_;
  if (count != 0) {
    AttributeShape* shape = nullptr;
    AttributeShape* oldest = &shapes_[0];
    for (AttributeShape& candidate : shapes_) {
      if (candidate.Fits(attributes)) {
        shape = &candidate;
        break;
      }
      // clock_ is stamped into a shape at each use, so the smallest stamp marks the one unused for
      // longest.
      if (candidate.used < oldest->used)
        oldest = &candidate;
    }
    if (shape != nullptr) {
      // The usual case of a document of many like elements: only the values change. In document order, so
      // that of two attributes with one local name the later wins.
      for (XMLSize_t i = 0; i < count; ++i) {
        // slots[i] leads straight to the map entry of attribute i, without a lookup.
        const XMLCh* const value = attributes.getValue(i);
        shape->slots[i]->second.Assign(ToUTF8(value, Length(value), scratch_));
      }
    } else {
      shape = oldest;
      Rebuild(*shape, attributes);
    }
    shape->used = ++clock_;
    map = &shape->map;
  }
  // Overwrites scratch_, so the attribute values must already be in the map.
  receiver_.StartElement(ToUTF8(localname, Length(localname), scratch_), *map);
}

// With names empty, Fits fails for any element that has attributes, so a shape abandoned by an
// exception is not reused until it is rebuilt.
void SAXHandler::Rebuild(AttributeShape& shape, const xc::Attributes& attributes) {
  // Forgotten first: a failure half way must not leave slots that a later element would trust.
  shape.names.clear();
  shape.slots.clear();
  // The nodes of the map are filled anew, so that they are seldom allocated; a receiver that kept a copy
  // keeps its own text (the holders share copy-on-write).
  XMLAttributeMap& map = shape.map;
  // Extracting moves the node itself, key and value included, without freeing it.
  while (!map.empty())
    spare_.push_back(map.extract(map.begin()));
  const XMLSize_t count = attributes.getLength();
  std::vector<XMLAttributeMap::iterator> slots;
  slots.reserve(count);
  for (XMLSize_t i = 0; i < count; ++i) {
    const XMLCh* const local = attributes.getLocalName(i);
    // A view into scratch_: it is valid only until the value is converted at the end of this pass,
    // so the key must be settled before that.
    const UStringRef<UTF8> name = ToUTF8(local, Length(local), scratch_);
    const XMLCh* const value = attributes.getValue(i);
    auto slot = map.find(name);
    if (slot != map.end()) {
      // A later attribute of the same local name replaces the earlier one.
    } else if (spare_.empty()) {
      SharedUString<UTF8> key;
      key.RefToBody(name);
      slot = map.try_emplace(key).first;
    } else {
      // A node that has the name already keeps it.
      std::size_t pick = spare_.size() - 1;
      // Looks at no more than the last eight spare nodes; of 20 these are 19 down to 12. If none
      // has the name, the last one is given a new key.
      for (std::size_t k = spare_.size(), looked = 0; k-- > 0 && looked < 8; ++looked) {
        if (spare_[k].key().Ref() == name) {
          pick = k;
          break;
        }
      }
      XMLAttributeMap::node_type node = std::move(spare_[pick]);
      // Fills the gap with the last node so that removal shifts nothing; the test avoids moving a
      // node onto itself.
      if (pick != spare_.size() - 1)
        spare_[pick] = std::move(spare_.back());
      spare_.pop_back();
      // A key may change only while its node is outside the map, which is ordered by keys.
      if (node.key().Ref() != name)
        node.key().RefToBody(name);
      slot = map.insert(std::move(node)).position;
    }
    slot->second.Assign(ToUTF8(value, Length(value), scratch_));
    // One slot for each attribute, duplicates included, so that slots and names have the same
    // indexes.
    slots.push_back(slot);
  }
  // Spare nodes beyond what a few elements need are given back.
  if (spare_.size() > 64)
    spare_.resize(64);
  std::vector<std::u16string> names;
  names.reserve(count);
  for (XMLSize_t i = 0; i < count; ++i) {
    const XMLCh* const local = attributes.getLocalName(i);
    names.emplace_back(local, Length(local));
  }
  // Both lists were built aside and are swapped in last, when nothing more can fail, so the shape
  // becomes usable only once complete.
  shape.names.swap(names);
  shape.slots.swap(slots);
}

// The name is not passed on; a receiver that needs it must track the nesting itself.
void SAXHandler::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) {
  receiver_.EndElement();
}

// The library may deliver one run of text in several calls, so a receiver has to join the pieces.
void SAXHandler::characters(const XMLCh* const chars, const XMLSize_t length) {
  receiver_.Characters(ToUTF8(chars, length, scratch_));
}

// Only logged; parsing goes on.
void SAXHandler::warning(const xc::SAXParseException& exception) {
  WriteNamedLogLine(Ref("debug"), Ref(ErrorMessage(exception)));
}

// Validation failures arrive here. The exception passes through the library's parse call and ends
// it.
void SAXHandler::error(const xc::SAXParseException& exception) {
  throw ExceptionPL(Ref(ErrorMessage(exception)));
}

void SAXHandler::fatalError(const xc::SAXParseException& exception) {
  throw ExceptionPL(Ref(ErrorMessage(exception)));
}

// Meets a DOCTYPE that Check did not reach, for instance behind a prolog longer than the
// look-ahead. Without a locator the position is given as 0, 0.
void SAXHandler::startDTD(const XMLCh* const, const XMLCh* const, const XMLCh* const) {
  const XMLFileLoc line = locator_ != nullptr ? locator_->getLineNumber() : 0;
  const XMLFileLoc column = locator_ != nullptr ? locator_->getColumnNumber() : 0;
  throw ExceptionPL(Ref(ErrorMessage(u"DOCTYPE declarations are not allowed", line, column)));
}

// The library takes ownership of the returned source. A missing public identifier reaches the
// resolver as empty text.
xc::InputSource* SAXEntityResolver::resolveEntity(const XMLCh* const publicId, const XMLCh* const systemId) {
  const AutoUString<Local8Bit> publicText = ToLocal(publicId);
  const AutoUString<Local8Bit> systemText = ToLocal(systemId);
  DataReader& reader = resolver_->Resolve(publicText.Ref(), systemText.Ref());
  return new DataReaderInputSource(&reader, systemId);
}

// Reads until the prolog is decided, the look-ahead limit is reached or the source ends. It must
// run before the first >>, since it takes bytes from the source that >> then has to replay.
void PrologCheckingReader::Check() {
  unsigned char chunk[4096];
  while (state_ != State::Done && ahead_.size() < kMaxLookAhead && source_.Unfinished()) {
    Buffer buffer(chunk, chunk + sizeof chunk);
    source_ >> buffer;
    const ConstData got = buffer.Written();
    const auto* bytes = static_cast<const uint8_t*>(got.Start());
    // The whole chunk is kept, including bytes after the point where the decision falls, because
    // the source will not give them again.
    ahead_.insert(ahead_.end(), bytes, bytes + got.Length());
    for (uint32_t i = 0; i < got.Length() && state_ != State::Done; ++i)
      Byte(bytes[i]);
  }
}

void PrologCheckingReader::Reset() {
  source_.Reset();
  // Once the source starts over, the kept bytes would otherwise be delivered twice.
  ahead_.clear();
  handed_ = 0;
}

bool PrologCheckingReader::Finished() const {
  return handed_ >= ahead_.size() && source_.Finished();
}

// One call draws on the kept bytes or on the source, not both. With 5000 kept and room for 4096,
// the calls give 4096, then 904, and then read the source.
DataReader& PrologCheckingReader::operator>>(Buffer& buffer) {
  if (handed_ < ahead_.size()) {
    const std::size_t n = std::min<std::size_t>(ahead_.size() - handed_, buffer.FreeLength());
    std::memcpy(buffer.Next(), ahead_.data() + handed_, n);
    buffer.Advance(static_cast<uint32_t>(n));
    handed_ += n;
    return *this;
  }
  source_ >> buffer;
  return *this;
}

// Joins bytes into units for Unit. The first two bytes set width_: 0 for single bytes, 1 for
// two-byte units with the low byte first, 2 with the high byte first.
void PrologCheckingReader::Byte(uint8_t b) {
  const std::size_t at = seen_++;
  if (at == 0) {
    first_ = b;
    return;
  }
  if (at == 1) {
    // Either a byte-order mark or a "<" in two bytes. The mark is no unit of text, but the "<" has
    // been consumed and must still be passed on.
    if ((first_ == 0xFF && b == 0xFE) || (first_ == '<' && b == 0)) {
      width_ = 1;
      if (first_ == '<')
        Unit('<');
      return;
    }
    if ((first_ == 0xFE && b == 0xFF) || (first_ == 0 && b == '<')) {
      width_ = 2;
      if (b == '<')
        Unit('<');
      return;
    }
    Unit(first_);
    Unit(b);
    return;
  }
  if (width_ == 0) {
    Unit(b);
  } else if (at % 2 == 0) {
    first_ = b;
  } else {
    // The bytes 21 00 with width 1, or 00 21 with width 2, give 0x21, "!".
    Unit(width_ == 1 ? static_cast<uint32_t>(first_ | (b << 8)) : static_cast<uint32_t>((first_ << 8) | b));
  }
}

// Advances the position and a small state machine that skips blanks, instructions and comments
// until a DOCTYPE or anything else decides the matter.
void PrologCheckingReader::Unit(uint32_t u) {
  if (u == '\n') {
    ++line_;
    column_ = 0;
  } else if (width_ != 0 || (u & 0xC0) != 0x80) {
    // UTF-8 continuation bytes are not counted, so a two-byte character advances the column by
    // one.
    ++column_;
  }
  switch (state_) {
  case State::Start:
    // A UTF-8 byte-order mark may come first.
    if (width_ == 0 && bomSeen_ < 3 && u == static_cast<uint8_t>("\xEF\xBB\xBF"[bomSeen_])) {
      if (++bomSeen_ == 3) {
        state_ = State::Prolog;
        column_ = 0;
      }
      break;
    }
    // The start of a mark followed by something else cannot open a prolog.
    if (bomSeen_ != 0) {
      state_ = State::Done;
      break;
    }
    // A first unit that belongs to no mark is already prolog text, so it falls through; a leading
    // "<" would be lost otherwise.
    state_ = State::Prolog;
    [[fallthrough]];
  case State::Prolog:
    if (u == '<')
      state_ = State::AfterLess;
    else if (u == 0xFEFF && width_ != 0)
      column_ = 0;
    else if (u != ' ' && u != '\t' && u != '\r' && u != '\n')
      state_ = State::Done;
    break;
  case State::AfterLess:
    // Any other character begins the root element, after which no DOCTYPE can follow.
    state_ = u == '?' ? State::Instruction : u == '!' ? State::Bang : State::Done;
    break;
  case State::Instruction:
    if (u == '?')
      state_ = State::InstructionEnd;
    break;
  case State::InstructionEnd:
    state_ = u == '>' ? State::Prolog : u == '?' ? State::InstructionEnd : State::Instruction;
    break;
  // At this point in a prolog, XML allows only a comment or DOCTYPE after "<!", so "D" settles it.
  // After a line break, "<!D" is reported at character 3.
  case State::Bang:
    if (u == 'D')
      throw ExceptionPL(Ref(ErrorMessage(u"DOCTYPE declarations are not allowed", line_, column_)));
    state_ = u == '-' ? State::CommentOpen : State::Done;
    break;
  case State::CommentOpen:
    state_ = u == '-' ? State::Comment : State::Done;
    break;
  // Only dashes matter here, so "<!D" inside a comment is not taken for a declaration.
  case State::Comment:
    if (u == '-')
      state_ = State::CommentDash;
    break;
  case State::CommentDash:
    state_ = u == '-' ? State::CommentDashDash : State::Comment;
    break;
  case State::CommentDashDash:
    // "--" must end the comment; anything else is the library's error to report.
    state_ = u == '>' ? State::Prolog : State::Done;
    break;
  case State::Done:
    break;
  }
}

XMLSize_t DataReaderBinInputStream::readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) {
  // Buffers count in 32 bits.
  const XMLSize_t room = std::min<XMLSize_t>(maxToRead, 1u << 30);
  Buffer buffer(toFill, toFill + room);
  *reader_ >> buffer;
  // A count of zero tells the library that the input has ended.
  const uint32_t count = buffer.WrittenLength();
  position_ += count;
  return count;
}

DataReaderInputSource::DataReaderInputSource(DataReader* reader, const XMLCh* systemId)
    : xc::InputSource(systemId != nullptr ? systemId : kDocumentId), reader_(reader) {}

// The library deletes the stream; the reader is shared with the source and must outlive both.
xc::BinInputStream* DataReaderInputSource::makeStream() const {
  return new DataReaderBinInputStream(reader_);
}

// ---- SAXParser ------------------------------------------------------------------------------------------

SAXParser::SAXParser(XMLReceiver& receiver, const NullOr<FileLocation>& schema, const UStringRef<UTF8>&,
                     EntityResolver* resolver)
    : receiver_(receiver) {
  handler_ = std::make_unique<SAXHandler>(receiver_);
  reader_.reset(xc::XMLReaderFactory::createXMLReader(xc::XMLPlatformUtils::fgMemoryManager, nullptr));
  // Without namespace processing the callbacks would not have the local names that SAXHandler
  // relies on.
  setReaderFeature(xc::XMLUni::fgSAX2CoreNameSpaces, true);
  setReaderFeature(xc::XMLUni::fgXercesSchema, true);
  setReaderFeature(xc::XMLUni::fgXercesSchemaFullChecking, true);
  setReaderFeature(xc::XMLUni::fgXercesLoadExternalDTD, false);
  // System identifiers reach bytes only through the resolver.
  setReaderFeature(xc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
  if (resolver != nullptr) {
    entityResolver_ = std::make_unique<SAXEntityResolver>(resolver);
    reader_->setEntityResolver(entityResolver_.get());
  }
  if (!schema.IsNull()) {
    // With dynamic validation off, every document is validated, even one that names no schema.
    setReaderFeature(xc::XMLUni::fgSAX2CoreValidation, true);
    setReaderFeature(xc::XMLUni::fgXercesDynamic, false);
    FileReadingPath path(schema.Value(), false);
    FileReader file(path, 0);
    DataReaderInputSource source(&file, kSchemaId);
    try {
      // The final true caches the grammar in the reader, so later Parse calls use it after this
      // file is gone.
      reader_->loadGrammar(source, xc::Grammar::SchemaGrammarType, true);
    } catch (const xc::XMLException& e) {
      throw ExceptionPL(Ref(ErrorMessage(e.getMessage(), 0, 0)));
    } catch (const xc::OutOfMemoryException&) {
      throw ExceptionPL("XML parsing error: out of memory Line 0, Character 0");
    }
    setReaderFeature(xc::XMLUni::fgXercesUseCachedGrammarInParse, true);
  } else {
    setReaderFeature(xc::XMLUni::fgSAX2CoreValidation, false);
  }
  // A document's schema location hints load nothing: validation uses the cached grammar only.
  setReaderFeature(xc::XMLUni::fgXercesLoadSchema, false);
  reader_->setContentHandler(handler_.get());
  reader_->setErrorHandler(handler_.get());
  reader_->setLexicalHandler(handler_.get());
}

SAXParser::~SAXParser() {
  // The reader holds plain pointers to the handler and the resolver, so it goes first.
  reader_.reset();
  handler_.reset();
  entityResolver_.reset();
}

void SAXParser::Parse(const UStringRef<UTF8>& text) {
  Parse(EncodingCast<ConstData>(text));
}

void SAXParser::Parse(ConstData bytes) {
  // Parsing finishes before the call returns, so a local reader suffices.
  ConstDataReader reader(bytes);
  Parse(reader);
}

void SAXParser::Parse(DataReader& reader) {
  PrologCheckingReader checked(reader);
  // Stays outside the try block, as a DOCTYPE found here is already reported as ExceptionPL. The
  // library has not read a byte by then, so the receiver has seen no element.
  checked.Check();
  DataReaderInputSource source(&checked, kDocumentId);
  try {
    reader_->parse(source);
  } catch (const xc::XMLException& e) {
    // Library failures outside the error handler (a bad transcoder among them) read like any parse error.
    throw ExceptionPL(Ref(ErrorMessage(e.getMessage(), 0, 0)));
  } catch (const xc::OutOfMemoryException&) {
    throw ExceptionPL("XML parsing error: out of memory Line 0, Character 0");
  }
}

void SAXParser::setReaderFeature(const XMLCh* name, bool value) {
  reader_->setFeature(name, value);
}
