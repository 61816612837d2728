#include "formats/HeaderTranscoder.h"

#include <cstring>

HeaderTranscoder<UTF8>::~HeaderTranscoder() = default;

DataReceiver& HeaderTranscoder<UTF8>::operator()(UTF8, UTextReceiver<UTF8>& target) {
  static const char kDefault[] = "iso-8859-1";
  defaultCharacterSet_ = IANANamedTextEncoding(ConstData(kDefault, kDefault + std::strlen(kDefault)));
  final_ = &target;
  return decoder_(*this);
}

void HeaderTranscoder<UTF8>::Start() {
  concatenator_(*final_);
  final_->Start(UTF8());
}

DataReceiver& HeaderTranscoder<UTF8>::Use(const IANANamedTextEncoding& encoding) {
  converter_.SetTarget(&concatenator_);
  return labeller_(encoding, converter_);
}

DataReceiver& HeaderTranscoder<UTF8>::UseDefaultCharacterSet() {
  return Use(defaultCharacterSet_);
}

DataReceiver& HeaderTranscoder<UTF8>::UseCharacterSet(ConstData name) {
  return Use(IANANamedTextEncoding(name));
}

void HeaderTranscoder<UTF8>::ReceiveEnd() {
  final_->ReceiveEnd();
  concatenator_.Unbind();
}
