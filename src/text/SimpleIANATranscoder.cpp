#include "text/SimpleIANATranscoder.h"

#include <cstring>

namespace {

IANANamedTextEncoding Named(const char* name) {
  return IANANamedTextEncoding(ConstData(name, name + std::strlen(name)));
}

} // namespace

SimpleIANATranscoder<UTF8>::~SimpleIANATranscoder() = default;
StreamTranscoder<UTF8, IANANamedTextEncoding>::~StreamTranscoder() = default;

void SimpleIANATranscoder<UTF8>::Start(const IANANamedTextEncoding& encoding) {
  static const IANANamedTextEncoding utf8 = Named("utf-8");
  static const IANANamedTextEncoding latin1 = Named("iso-8859-1");
  static const IANANamedTextEncoding ascii = Named("us-ascii");
  stage_ = Stage::None;
  if (encoding == utf8) {
    utf8_.SetTarget(target_);
    utf8_.Start(UTF8());
    stage_ = Stage::Utf8;
  } else if (encoding == latin1) {
    latin1_.SetTarget(target_);
    latin1_.Start(Latin1());
    stage_ = Stage::Latin1;
  } else if (encoding == ascii) {
    ascii_.SetTarget(target_);
    ascii_.Start(USAscii());
    stage_ = Stage::Ascii;
  } else {
    throw EncodingUnknownToSimpleIANATranscoder();
  }
}

void SimpleIANATranscoder<UTF8>::Receive(ConstArrayOf<unsigned char> bytes) {
  switch (stage_) {
  case Stage::Utf8:
    utf8_.Receive(bytes);
    break;
  case Stage::Latin1:
    latin1_.Receive(bytes);
    break;
  case Stage::Ascii:
    ascii_.Receive(bytes);
    break;
  case Stage::None:
    throw EncodingUnknownToSimpleIANATranscoder();
  }
}

void SimpleIANATranscoder<UTF8>::ReceiveEnd() {
  switch (stage_) {
  case Stage::Utf8:
    utf8_.ReceiveEnd();
    break;
  case Stage::Latin1:
    latin1_.ReceiveEnd();
    break;
  case Stage::Ascii:
    ascii_.ReceiveEnd();
    break;
  case Stage::None:
    throw EncodingUnknownToSimpleIANATranscoder();
  }
  stage_ = Stage::None;
}
