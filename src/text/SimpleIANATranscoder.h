#pragma once
// The streaming converter from text in a run-time-named encoding into UTF-8 for the three character sets
// that site file-list headers may use: UTF-8, ISO-8859-1 and US-ASCII. It needs no ICU converter, so a
// header decodes the same on every machine; any other set is refused when its stream starts. UTF-8 input is
// checked as strictly as every other UTF-8 decoding here, so malformed header text never reaches a UTF-8
// string.
#include "core/DebuggableException.h"
#include "core/Text.h"
#include "text/NamedEncoding.h"
#include "text/TextReceiver.h"
#include "text/Transcode.h"

class EncodingUnknownToSimpleIANATranscoder : public DebuggableException {};

template <class To>
class SimpleIANATranscoder;

template <>
class SimpleIANATranscoder<UTF8> : public UTextReceiver<IANANamedTextEncoding> {
public:
  SimpleIANATranscoder() = default;
  explicit SimpleIANATranscoder(UTextReceiver<UTF8>* target) : target_(target) {}
  ~SimpleIANATranscoder() override;

  // Set before Start; not owned.
  void SetTarget(UTextReceiver<UTF8>* target) { target_ = target; }

  // "utf-8", "iso-8859-1" or "us-ascii", compared as IANA names (aliases and ASCII case folded); any other
  // encoding throws EncodingUnknownToSimpleIANATranscoder.
  void Start(const IANANamedTextEncoding& encoding) override;
  // Malformed text throws InvalidTextEncoding.
  void Receive(ConstArrayOf<unsigned char> bytes) override;
  void ReceiveEnd() override;

private:
  enum class Stage { None, Utf8, Latin1, Ascii };

  UTextReceiver<UTF8>* target_ = nullptr;
  StreamTranscoder<UTF8, UTF8> utf8_;
  StreamTranscoder<UTF8, Latin1> latin1_;
  StreamTranscoder<UTF8, USAscii> ascii_;
  Stage stage_ = Stage::None;
};

// The streaming converter for this pair is the simple one.
template <>
class StreamTranscoder<UTF8, IANANamedTextEncoding> : public SimpleIANATranscoder<UTF8> {
public:
  using SimpleIANATranscoder<UTF8>::SimpleIANATranscoder;
  ~StreamTranscoder() override;
};
