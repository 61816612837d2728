#pragma once

// Reading a Content-Type value: the MIME type tables, the receiver that takes a value from the structured
// field lexer into a type and the parameters the system uses ("boundary", "type", "charset", "micalg",
// "protocol"), and the reader of "micalg" lists. Values are kept in fixed inline buffers and cut silently
// at their sizes: 80 bytes, the charset 40.

#include <cstdint>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "crypto/HashAlgorithm.h"
#include "formats/StructuredField.h"

struct MIMEMajorType {
  enum Type : uint32_t {
    text = 0,
    image = 1,
    audio = 2,
    video = 3,
    application = 4,
    multipart = 5,
    message = 6,
    unrecognised = 7,
  };

  // A lower-case name; unrecognised for any other.
  static Type Lookup(ConstData name);
};

constexpr uint32_t MakeMIMEType(MIMEMajorType::Type major, uint32_t subtype) {
  return major * 4096u + subtype;
}

// A type is major x 4096 + the subtype's index in its major type's table; a subtype outside the table gives
// the index after the table's last, an unrecognised major type 7 x 4096.
struct MIMEType {
  using Type = uint32_t;

  static constexpr Type Make(MIMEMajorType::Type major, uint32_t subtype) {
    return MakeMIMEType(major, subtype);
  }
  static constexpr MIMEMajorType::Type MajorOf(Type type) {
    return static_cast<MIMEMajorType::Type>(type / 4096u);
  }

  static constexpr Type textPlain = MakeMIMEType(MIMEMajorType::text, 0);
  static constexpr Type textHTML = MakeMIMEType(MIMEMajorType::text, 3);
  static constexpr Type applicationPKCS7Signature = MakeMIMEType(MIMEMajorType::application, 24);
  static constexpr Type multipartMixed = MakeMIMEType(MIMEMajorType::multipart, 0);
  static constexpr Type multipartDigest = MakeMIMEType(MIMEMajorType::multipart, 2);
  static constexpr Type multipartRelated = MakeMIMEType(MIMEMajorType::multipart, 9);
  static constexpr Type multipartReport = MakeMIMEType(MIMEMajorType::multipart, 10);
  static constexpr Type multipartSigned = MakeMIMEType(MIMEMajorType::multipart, 11);
  static constexpr Type unrecognised = MakeMIMEType(MIMEMajorType::unrecognised, 0);

  // A lower-case subtype name of the major type.
  static Type Lookup(MIMEMajorType::Type major, ConstData name);
};

// Reads a comma-separated list of digest names into a set: blanks and control bytes are dropped, letters
// lower-cased, unrecognised names ignored. Start empties the set. A name longer than 20 bytes throws
// DataOverflow.
class HashAlgorithmReceiver : public DataReceiver {
public:
  static constexpr uint32_t kMaximumNameLength = 20;

  HashAlgorithmReceiver() = default;
  explicit HashAlgorithmReceiver(HashAlgorithmSet& target) : target_(&target) {}
  HashAlgorithmReceiver(const HashAlgorithmReceiver&) = delete;
  HashAlgorithmReceiver& operator=(const HashAlgorithmReceiver&) = delete;

  DataReceiver& operator()(HashAlgorithmSet& target) {
    target_ = &target;
    return *this;
  }

  void Start() override;
  void Receive(ConstData bytes) override;
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  void AddToken();

  BufferOfSize<kMaximumNameLength> token_;
  HashAlgorithmSet* target_ = nullptr;
};

// A field value always starts from text/plain with no parameters; Reset sets what is kept when no field is
// read. "/" and "=" are specials here and "." is part of tokens (vnd.ms-excel, an unquoted boundary a.b).
// Comments and domain literals are ignored. Specials other than "/", ";" and "=" outside quoted strings and
// comments make the next atom, special or the end of the value throw InvalidMIMEData.
class ContentTypeReceiver : public StructuredFieldReceiver {
public:
  static constexpr uint32_t kValueSize = 80;
  static constexpr uint32_t kCharsetSize = 40;

  ContentTypeReceiver();
  ContentTypeReceiver(const ContentTypeReceiver&) = delete;
  ContentTypeReceiver& operator=(const ContentTypeReceiver&) = delete;

  void Reset(MIMEType::Type type);

  void Start() override;
  void ReceiveSpecialCharacter(unsigned char c) override;
  DataReceiver& StartAtom() override;
  void ReceiveEnd() override;
  // The receiver of the value of the parameter of that (lower-case) name.
  virtual DataReceiver& StartAttribute(ConstData name);

  // The charset parameter, or "iso-8859-1" when there is none.
  UStringRef<UTF8> CharacterSet() const;

  MIMEMajorType::Type majorType = MIMEMajorType::text;
  MIMEType::Type type = MIMEType::textPlain;
  BufferOfSize<kValueSize> boundary;
  BufferOfSize<kValueSize> typeParameter;
  BufferOfSize<kCharsetSize> charset;
  BufferOfSize<kValueSize> protocol;
  HashAlgorithmSet micalg;

private:
  void Interpret();

  BufferOfSize<kValueSize> token_;
  unsigned char lastSpecial_ = ' ';
  BufferFiller filler_;
  HashAlgorithmReceiver micalgReceiver_;
};
