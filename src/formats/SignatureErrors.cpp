#include "formats/SignatureErrors.h"

#include <string>
#include <typeinfo>

#include "core/UString.h"
#include "text/NativeText.h"

struct NoAuthorizedSignature::Record {
  std::unique_ptr<CaughtException> cause;
  bool built = false;
  std::string text;
  bool narrowBuilt = false;
  std::string narrow;
};

NoAuthorizedSignature::NoAuthorizedSignature() : record_(std::make_shared<Record>()) {}

NoAuthorizedSignature::NoAuthorizedSignature(AutoPtr<CaughtException> cause)
    : record_(std::make_shared<Record>()) {
  record_->cause.reset(cause.Release());
}

NoAuthorizedSignature::~NoAuthorizedSignature() = default;

const CaughtException* NoAuthorizedSignature::Cause() const noexcept {
  return record_->cause.get();
}

UStringRef<UTF8> NoAuthorizedSignature::uwhat() const noexcept {
  Record& r = *record_;
  const char* name = DemangledClassName(typeid(*this));
  if (!r.built) {
    try {
      r.text = name;
      if (r.cause) {
        const UStringRef<UTF8> cause = r.cause->uwhat();
        r.text += " (";
        r.text.append(reinterpret_cast<const char*>(cause.begin()), cause.SizeInUnits());
        r.text += ")";
      }
      r.built = true;
    } catch (...) {
      return EncodingCast<UStringRef<UTF8>>(name);
    }
  }
  const auto* b = reinterpret_cast<const uint8_t*>(r.text.data());
  return UStringRef<UTF8>(b, b + r.text.size());
}

const char* NoAuthorizedSignature::what() const noexcept {
  Record& r = *record_;
  if (!r.narrowBuilt) {
    try {
      AutoUString<Local8Bit> narrow = Transcode<Local8Bit, UTF8>(uwhat());
      r.narrow.assign(narrow.begin(), narrow.SizeInUnits());
      r.narrowBuilt = true;
    } catch (...) {
      return DemangledClassName(typeid(*this));
    }
  }
  return r.narrow.c_str();
}
