#pragma once
// Header text with encoded words in several character sets, as one UTF-8 stream: the header decoder splits
// the text into runs, each run is labelled with its character set and converted, and the converted runs
// are joined for a single final receiver, which sees one Start and one ReceiveEnd. Nothing is allocated
// per run. Plain text is ISO-8859-1; only the sets of the simple transcoder are accepted.
#include "core/Bytes.h"
#include "core/Text.h"
#include "formats/TextHeaderDecoder.h"
#include "text/NamedEncoding.h"
#include "text/SimpleIANATranscoder.h"
#include "text/TextReceiver.h"

template <class Encoding>
class HeaderTranscoder;

template <>
class HeaderTranscoder<UTF8> : public MulticharsetTextReceiver {
public:
  HeaderTranscoder() = default;
  HeaderTranscoder(const HeaderTranscoder&) = delete;
  HeaderTranscoder& operator=(const HeaderTranscoder&) = delete;
  ~HeaderTranscoder() override;

  // Binds the transcoder for one header field; the raw header bytes go into the returned receiver.
  DataReceiver& operator()(UTF8, UTextReceiver<UTF8>& target);

  void Start() override;
  DataReceiver& UseDefaultCharacterSet() override;
  // A name longer than 48 bytes throws ConstDataCapacityExceeded; a set the converter does not know
  // throws EncodingUnknownToSimpleIANATranscoder when its run starts.
  DataReceiver& UseCharacterSet(ConstData name) override;
  void ReceiveEnd() override;

private:
  DataReceiver& Use(const IANANamedTextEncoding& encoding);

  IANANamedTextEncoding defaultCharacterSet_;
  UTextReceiver<UTF8>* final_ = nullptr;
  TextHeaderDecoder decoder_;
  TextEncodingDataLabeller<IANANamedTextEncoding> labeller_;
  StreamTranscoder<UTF8, IANANamedTextEncoding> converter_;
  UTextConcatenator<UTF8> concatenator_;
};
