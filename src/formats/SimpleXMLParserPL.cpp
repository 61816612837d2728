/*
 * Turns XML bytes into events and those events into a reusable element tree. Parse copies plain
 * runs in bulk and hands the other bytes to Step, which picks the next state; TransitionState
 * finishes the old state, for instance by reporting a tag, before it prepares the buffers of the
 * new one. The tree parser receives the events and keeps a stack of open elements, whose top takes
 * new children and text. A later document overwrites the earlier nodes in order through each
 * element's reuse cursor, and GetElementList drops what was left over.
 */
#include "formats/SimpleXMLParserPL.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The view borrows the buffer, so it holds only until the vector next changes.
UStringRef<UTF8> View(const std::vector<uint8_t>& bytes) {
  return UStringRef<UTF8>(bytes.data(), bytes.data() + bytes.size());
}

void Append(std::vector<uint8_t>& to, const uint8_t* begin, const uint8_t* end) {
  to.insert(to.end(), begin, end);
}

// The first byte in [p, end) that is a or b, else end.
const uint8_t* FindEither(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b) {
  while (p < end && *p != a && *p != b)
    ++p;
  return p;
}

} // namespace

void XMLHandler::DoProcessingInstructionElement(const UStringRef<UTF8>&,
                                                const std::vector<const XMLAttributePL*>&) {}

SimpleXMLParserPL::SimpleXMLParserPL() : handler_(*this) {}

SimpleXMLParserPL::SimpleXMLParserPL(XMLHandler& handler) : handler_(handler) {}

void SimpleXMLParserPL::Parse(const UStringRef<UTF8>& text) {
  const uint8_t* p = text.begin();
  const uint8_t* const end = text.end();
  while (p < end) {
    // Runs of plain bytes in text and in values go in at once; the machine sees only the bytes that matter.
    if (state_ == State::Text) {
      // A run that reaches the end of the input stays in text_ unreported until a later call
      // brings a < or &. This is why a text split between two calls still arrives as one run.
      const uint8_t* stop = FindEither(p, end, '<', '&');
      Append(text_, p, stop);
      p = stop;
      if (p == end)
        break;
    } else if (state_ == State::AttributeValue) {
      const uint8_t* stop = FindEither(p, end, quote_, '&');
      Append(attributeValue_, p, stop);
      p = stop;
      if (p == end)
        break;
    }
    Step(*p++);
  }
}

void SimpleXMLParserPL::Step(uint8_t byte) {
  current_ = byte;
  switch (state_) {
  case State::Text:
    if (byte == '<')
      TransitionState(State::TagName);
    else if (byte == '&')
      TransitionState(State::TextReference);
    else
      text_.push_back(byte);
    break;
  case State::TextReference:
    if (byte == ';')
      TransitionState(State::Text);
    else
      reference_.push_back(byte);
    break;
  case State::TagName:
    if (byte == ' ') {
      if (!tagName_.empty())
        TransitionState(State::AttributeList);
    } else if (byte == '/') {
      if (tagName_.empty()) {
        TransitionState(State::EndTag);
      } else {
        emptyElement_ = true;
        TransitionState(State::AttributeList);
      }
    } else if (byte == '>') {
      TransitionState(State::Text);
    } else if (byte == '-') {
      // In <!-- the ! goes into tagName_ and the two dashes raise the count to 2, which opens the
      // comment without reporting a tag.
      if (++dashes_ >= 2)
        TransitionState(State::Comment);
    } else {
      tagName_.push_back(byte);
      if (tagName_.size() == 8 && std::memcmp(tagName_.data(), "![CDATA[", 8) == 0) {
        tagName_.clear();
        heldOlder_ = heldNewer_ = 0;
        TransitionState(State::CData);
      }
    }
    break;
  case State::EndTag:
    if (byte == '>')
      TransitionState(State::Text);
    else
      tagName_.push_back(byte);
    break;
  case State::AttributeList:
    if (byte == ' ' || byte == '?')
      break;
    if (byte == '/')
      emptyElement_ = true;
    else if (byte == '>')
      TransitionState(State::Text);
    else
      TransitionState(State::AttributeName);
    break;
  case State::AttributeName:
    if (byte == '=')
      TransitionState(State::AfterEquals);
    else
      attributeName_.push_back(byte);
    break;
  case State::AfterEquals:
    if (byte == '"' || byte == '\'') {
      // The opening quote is remembered so that the other kind can stand inside the value, as in
      // x="it's".
      quote_ = byte;
      TransitionState(State::AttributeValue);
    }
    break;
  case State::AttributeValue:
    if (byte == quote_)
      TransitionState(State::AttributeList);
    else if (byte == '&')
      TransitionState(State::ValueReference);
    else
      attributeValue_.push_back(byte);
    break;
  case State::ValueReference:
    if (byte == ';')
      TransitionState(State::AttributeValue);
    else
      reference_.push_back(byte);
    break;
  case State::Comment:
    if (byte == '-')
      ++dashes_;
    else if (byte == '>' && dashes_ >= 2)
      TransitionState(State::Text);
    else
      dashes_ = 0;
    break;
  case State::CData:
    // Two bytes are held back so that the closing ]]> can be dropped whole. For x]]> the x moves
    // to text_ when the second ] arrives, and the > then finds both brackets held. For ]]]> the
    // first bracket is pushed out and counts as text.
    if (byte == '>' && heldOlder_ == ']' && heldNewer_ == ']') {
      TransitionState(State::Text);
    } else {
      if (heldOlder_ != 0)
        text_.push_back(heldOlder_);
      heldOlder_ = heldNewer_;
      heldNewer_ = byte;
    }
    break;
  }
}

void SimpleXMLParserPL::ReportTag() {
  // The pointers are collected only now because growing pool_ while attributes are read may move
  // its elements. Only the first count_ entries belong to this tag; later ones are left from
  // earlier tags.
  reported_.clear();
  for (uint32_t i = 0; i < count_; ++i)
    reported_.push_back(&pool_[i]);
  const UStringRef<UTF8> name = View(tagName_);
  if (!tagName_.empty() && tagName_[0] == '?') {
    handler_.DoProcessingInstructionElement(name, reported_);
  } else {
    handler_.StartElement(name, reported_);
    if (emptyElement_)
      handler_.EndElement(name);
  }
}

// Leaving actions run before entering actions, since entering clears buffers that leaving still
// has to report or copy. state_ changes last, so a handler that asks for the current state during
// an event sees the old one.
void SimpleXMLParserPL::TransitionState(State next) {
  switch (state_) {
  case State::Text:
  case State::CData:
    // Flushing on every exit keeps events in document order: text before a tag or reference is
    // reported ahead of it.
    if (!text_.empty()) {
      handler_.Characters(View(text_));
      text_.clear();
    }
    break;
  case State::TextReference:
    // Step consumes the semicolon without storing it, and the named forms are compared with it
    // included.
    reference_.push_back(';');
    handler_.Characters(DecodeEscapeString());
    break;
  case State::TagName:
  case State::AttributeList:
    // Only the closing > leads from here to Text. Moves to an end tag, a comment, CDATA or the
    // attribute list report nothing.
    if (next == State::Text)
      ReportTag();
    break;
  case State::EndTag:
    if (next == State::Text)
      handler_.EndElement(View(tagName_));
    break;
  case State::AttributeValue:
    // A reference only interrupts the value. For x="a&lt;b" the buffer grows from a to a< to a<b,
    // and the attribute is stored once, at the closing quote.
    if (next != State::ValueReference) {
      // The pool does not shrink between tags, so its entries are overwritten and it grows only
      // for a tag with more attributes than any before.
      if (pool_.size() <= count_)
        pool_.resize(count_ + 1);
      XMLAttributePL& attribute = pool_[count_];
      attribute.first = MakeUString<UTF8>(View(attributeName_));
      attribute.second = MakeUString<UTF8>(View(attributeValue_));
      ++count_;
    }
    break;
  case State::ValueReference: {
    reference_.push_back(';');
    const UStringRef<UTF8> decoded = DecodeEscapeString();
    Append(attributeValue_, decoded.begin(), decoded.end());
    break;
  }
  default:
    break;
  }

  switch (next) {
  case State::TextReference:
  case State::ValueReference:
    reference_.assign(1, '&');
    break;
  case State::TagName:
    dashes_ = 0;
    tagName_.clear();
    count_ = 0;
    emptyElement_ = false;
    break;
  case State::AttributeList:
    // The finished attribute is already in the pool, so both buffers can start empty for the next
    // one.
    attributeName_.clear();
    attributeValue_.clear();
    break;
  case State::AttributeName:
    // The attribute list state has already consumed the first byte of the name; without this line
    // id would be read as d.
    attributeName_.push_back(current_);
    break;
  case State::Comment:
    dashes_ = 0;
    break;
  default:
    break;
  }
  state_ = next;
}

// The result points into decoded_ or reference_, so it must be used before the next reference is
// read. For &#x41; the digits are 41; and strtol stops at the semicolon, giving 65, the letter A.
// &#x100; gives 256 and comes back as written.
UStringRef<UTF8> SimpleXMLParserPL::DecodeEscapeString() {
  const UStringRef<UTF8> whole = View(reference_);
  struct Named {
    const char* text;
    uint8_t byte;
  };
  static const Named kNamed[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}};
  for (const Named& named : kNamed)
    if (reference_.size() == std::strlen(named.text) &&
        std::memcmp(reference_.data(), named.text, reference_.size()) == 0) {
      decoded_[0] = named.byte;
      return UStringRef<UTF8>(decoded_, decoded_ + 1);
    }
  if (reference_.size() < 3 || reference_[1] != '#' || reference_[2] != 'x')
    return whole;
  // strtol's rules on purpose: leading blanks, a sign and a 0x prefix pass, reading stops at the first
  // non-digit, no digits give 0.
  const std::string digits(reference_.begin() + 3, reference_.end());
  const long value = std::strtol(digits.c_str(), nullptr, 16);
  if (value >= 256)
    return whole;
  decoded_[0] = static_cast<uint8_t>(value & 0xFF);
  return UStringRef<UTF8>(decoded_, decoded_ + 1);
}

// ---------------------------------------------------------------------------------------------------------------

namespace {
const std::list<XMLElementPL>& EmptyChildren() {
  static const std::list<XMLElementPL> empty;
  return empty;
}
} // namespace

XMLElementPL::XMLElementPL(const UStringRef<UTF8>& name, const std::vector<XMLAttributePL>& attributes)
    : name_(name), attributes_(attributes) {}

XMLElementPL::XMLElementPL(const UStringRef<UTF8>& name, const std::vector<const XMLAttributePL*>& attributes)
    : name_(name) {
  AssignAttributes(attributes);
}

XMLElementPL::XMLElementPL(const XMLElementPL& other)
    : name_(other.name_), attributes_(other.attributes_), text_(other.text_), children_(other.children_) {}

XMLElementPL& XMLElementPL::operator=(const XMLElementPL& other) {
  if (&other != this) {
    // The full copy comes first because other may lie inside this element's own subtree, which
    // replacing children_ would destroy. A copy that throws also leaves this element unchanged.
    XMLElementPL copy(other);
    name_ = std::move(copy.name_);
    attributes_ = std::move(copy.attributes_);
    text_ = std::move(copy.text_);
    children_ = std::move(copy.children_);
    // The cursor pointed into the replaced list.
    reuse_.reset();
  }
  return *this;
}

void XMLElementPL::AssignAttributes(const std::vector<const XMLAttributePL*>& attributes) {
  attributes_.resize(attributes.size());
  for (std::size_t i = 0; i < attributes.size(); ++i)
    attributes_[i] = *attributes[i];
}

XMLElementPL& XMLElementPL::AddChildElement(const XMLElementPL& child) {
  if (children_.IsNull())
    children_.Reset(new std::list<XMLElementPL>());
  // A list keeps its nodes in place, so the returned reference survives later additions; the tree
  // parser's stack of open elements depends on this.
  children_->push_back(child);
  return children_->back();
}

XMLElementPL& XMLElementPL::AddChildElement(const UStringRef<UTF8>& name,
                                            const std::vector<const XMLAttributePL*>& attributes) {
  // If an earlier parse left three children and the new one brings two, the first two are
  // overwritten and the cursor rests on the third. Once the cursor reaches the end, further
  // children are appended.
  if (reuse_ && *reuse_ != children_->end()) {
    XMLElementPL& child = **reuse_;
    ++*reuse_;
    child.Reset(name, attributes);
    return child;
  }
  if (children_.IsNull())
    children_.Reset(new std::list<XMLElementPL>());
  children_->emplace_back(name, attributes);
  return children_->back();
}

void XMLElementPL::Reset(const UStringRef<UTF8>& name, const std::vector<const XMLAttributePL*>& attributes) {
  name_ = name;
  AssignAttributes(attributes);
  text_.clear();
  // Each reused child passes through here too, so reuse carries on down the tree level by level.
  if (children_.IsNull())
    reuse_.reset();
  else
    reuse_ = children_->begin();
}

bool XMLElementPL::HasAttribute(const UStringRef<UTF8>& name) const {
  for (const XMLAttributePL& attribute : attributes_)
    if (EqualIgnoringCase<UTF8>(attribute.first.Ref(), name))
      return true;
  return false;
}

UStringRef<UTF8> XMLElementPL::GetAttribute(const UStringRef<UTF8>& name) const {
  for (const XMLAttributePL& attribute : attributes_)
    if (EqualIgnoringCase<UTF8>(attribute.first.Ref(), name))
      return attribute.second.Ref();
  return UStringRef<UTF8>();
}

const std::list<XMLElementPL>& XMLElementPL::GetElementList() const {
  if (children_.IsNull()) {
    reuse_.reset();
    return EmptyChildren();
  }
  // Although const, this changes the element: unused children are destroyed, and references to
  // them with them. It belongs after the parse, because without a cursor later children are
  // appended instead of reused.
  if (reuse_ && *reuse_ != children_->end())
    children_->erase(*reuse_, children_->end());
  reuse_.reset();
  return *children_;
}

// ---------------------------------------------------------------------------------------------------------------

void XMLTreeParserPL::StartElement(const UStringRef<UTF8>& name,
                                   const std::vector<const XMLAttributePL*>& attributes) {
  XMLElementPL* node;
  if (!open_.empty()) {
    node = &open_.back()->AddChildElement(name, attributes);
  } else if (root_ == nullptr) {
    root_ = std::make_unique<XMLElementPL>(name, attributes);
    node = root_.get();
  } else {
    // With no element open, a new start tag takes over the existing root. The Root() pointer stays
    // valid, but a second top-level element replaces the content of the first.
    root_->Reset(name, attributes);
    node = root_.get();
  }
  open_.push_back(node);
}

void XMLTreeParserPL::EndElement(const UStringRef<UTF8>&) {
  // The name is not compared: an end tag closes the innermost element, and a surplus one is
  // ignored.
  if (!open_.empty())
    open_.pop_back();
}

void XMLTreeParserPL::Characters(const UStringRef<UTF8>& text) {
  // Text outside the root, such as line breaks around it, is dropped.
  if (!open_.empty())
    open_.back()->AppendText(text);
}
