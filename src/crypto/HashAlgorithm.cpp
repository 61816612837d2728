#include "crypto/HashAlgorithm.h"

#include <string>

#include "core/Ascii.h"
#include "core/TextView.h"

namespace {

using TextView::Bytes;

bool StartsWithIgnoringCase(ConstData text, ConstData prefix) {
  return text.Length() >= prefix.Length() &&
         Ascii::EqualIgnoringCase(ConstData(text.Start(), prefix.Length()), prefix);
}

ConstData DropFront(ConstData text, uint32_t count) {
  return ConstData(text.Start() + count, text.End());
}

AutoUString<UTF8> NameMessage(const UStringRef<UTF8>& name) {
  AutoUString<UTF8> message = MakeUString(U8("Invalid hash algorithm name ("));
  message += name;
  message += U8(")");
  return message;
}

} // namespace

InvalidHashAlgorithmNID::InvalidHashAlgorithmNID(long nid)
    : ExceptionPL("Invalid hash algorithm NID (" + std::to_string(nid) + ")") {}

InvalidHashAlgorithmName::InvalidHashAlgorithmName(const UStringRef<UTF8>& name)
    : ExceptionPL(NameMessage(name).Ref()) {}

long LookupHashAlgorithmNID(const UStringRef<UTF8>& name) noexcept {
  ConstData rest = Bytes(name);
  // At most one prefix: "pgp-rsa-sha1" is not a name.
  if (StartsWithIgnoringCase(rest, "pgp-") || StartsWithIgnoringCase(rest, "rsa-"))
    rest = DropFront(rest, 4);
  if (rest.Length() == 3 && Ascii::EqualIgnoringCase(rest, "md5"))
    return HashAlgorithmNID::kMD5;
  if (!StartsWithIgnoringCase(rest, "sha"))
    return HashAlgorithmNID::kNone;
  rest = DropFront(rest, 3);
  if (!rest.IsEmpty() && rest[0] == '-')
    rest = DropFront(rest, 1);
  // Digits compare exactly.
  if (rest == ConstData("1"))
    return HashAlgorithmNID::kSHA1;
  if (rest == ConstData("224"))
    return HashAlgorithmNID::kSHA224;
  if (rest == ConstData("256"))
    return HashAlgorithmNID::kSHA256;
  if (rest == ConstData("384"))
    return HashAlgorithmNID::kSHA384;
  if (rest == ConstData("512"))
    return HashAlgorithmNID::kSHA512;
  return HashAlgorithmNID::kNone;
}

UStringRef<UTF8> LookupHashAlgorithmName(long nid) {
  switch (nid) {
  case HashAlgorithmNID::kMD5:
    return U8("md5");
  case HashAlgorithmNID::kSHA1:
    return U8("sha1");
  case HashAlgorithmNID::kSHA224:
    return U8("sha224");
  case HashAlgorithmNID::kSHA256:
    return U8("sha256");
  case HashAlgorithmNID::kSHA384:
    return U8("sha384");
  case HashAlgorithmNID::kSHA512:
    return U8("sha512");
  default:
    throw InvalidHashAlgorithmNID(nid);
  }
}

bool IsValidHashAlgorithmNID(long nid) noexcept {
  try {
    LookupHashAlgorithmName(nid);
    return true;
  } catch (...) {
    return false;
  }
}

bool IsValidHashAlgorithmName(const UStringRef<UTF8>& name) noexcept {
  return LookupHashAlgorithmNID(name) != HashAlgorithmNID::kNone;
}

HashAlgorithmSet& HashAlgorithmSet::operator|=(const HashAlgorithmSet& other) {
  members_.insert(other.members_.begin(), other.members_.end());
  return *this;
}

HashAlgorithmSet& HashAlgorithmSet::operator&=(const HashAlgorithmSet& other) {
  // One merge walk over both ordered sets.
  auto i = members_.begin();
  auto j = other.members_.begin();
  while (i != members_.end()) {
    if (j == other.members_.end()) {
      members_.erase(i, members_.end());
      break;
    }
    if (*i == *j)
      ++i;
    else if (*j > *i)
      i = members_.erase(i);
    else
      ++j;
  }
  return *this;
}
