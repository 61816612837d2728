/*
 * Builds the message of a signature failure on demand, in a record that copies of the exception
 * share. uwhat() joins the thrown class name and the cause's text once; what() starts from that
 * result and converts it to the local 8-bit encoding once. The built texts live in the record, so
 * they stay valid while one copy of the exception survives.
 */
#include "formats/SignatureErrors.h"

#include <mutex>
#include <string>
#include <typeinfo>

#include "core/UString.h"
#include "text/NativeText.h"

// Shared by copies, which may be read on several threads: each text is built once.
struct NoAuthorizedSignature::Record {
  std::unique_ptr<CaughtException> cause;
  std::once_flag textOnce;
  bool textBuilt = false;
  std::string text;
  std::once_flag narrowOnce;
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
  // Exceptions are swallowed inside the lambda, so call_once counts even a failed build as done
  // and does not retry it. textBuilt then stays false, which keeps a half-written text from being
  // returned.
  std::call_once(r.textOnce, [&r, name]() noexcept {
    try {
      r.text = name;
      if (r.cause) {
        const UStringRef<UTF8> cause = r.cause->uwhat();
        r.text += " (";
        r.text.append(reinterpret_cast<const char*>(cause.begin()), cause.SizeInUnits());
        r.text += ")";
      }
      r.textBuilt = true;
    } catch (...) {
    }
  });
  if (!r.textBuilt)
    return EncodingCast<UStringRef<UTF8>>(name);
  const auto* b = reinterpret_cast<const uint8_t*>(r.text.data());
  return UStringRef<UTF8>(b, b + r.text.size());
}

const char* NoAuthorizedSignature::what() const noexcept {
  Record& r = *record_;
  const UStringRef<UTF8> text = uwhat();
  std::call_once(r.narrowOnce, [&r, text]() noexcept {
    try {
      AutoUString<Local8Bit> narrow = Transcode<Local8Bit, UTF8>(text);
      r.narrow.assign(narrow.begin(), narrow.SizeInUnits());
      r.narrowBuilt = true;
    } catch (...) {
    }
  });
  // After a failed conversion the class name alone is the answer.
  if (!r.narrowBuilt)
    return DemangledClassName(typeid(*this));
  return r.narrow.c_str();
}
