#include "trust/AllowableHashAlgorithms.h"

#include <algorithm>

#include "crypto/HashAlgorithm.h"

namespace {

bool Listed(const HashAlgorithms& list, const UStringRef<UTF8>& name) {
  uint32_t index = 0;
  return AllowableHashAlgorithms::IsInWhiteList(list, name, index);
}

HashAlgorithms Defaults() {
  HashAlgorithms list;
  list.push_back(U8("sha256"));
  list.push_back(U8("sha1"));
  return list;
}

} // namespace

void HashAlgorithms::push_back(const UStringRef<UTF8>& name) {
  if (LookupHashAlgorithmNID(name) == HashAlgorithmNID::kNone)
    throw InvalidHashAlgorithmName(name);
  names_.emplace_back(name);
}

AutoUString<UTF8> HashAlgorithms::ToString() const {
  AutoUString<UTF8> text = MakeUString(U8(""));
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i != 0)
      text += U8(",");
    text += names_[i].Ref();
  }
  return text;
}

bool operator==(const HashAlgorithms& a, const HashAlgorithms& b) {
  if (a.size() != b.size())
    return false;
  for (uint32_t i = 0; i < a.size(); ++i)
    if (LookupHashAlgorithmNID(a[i].Ref()) != LookupHashAlgorithmNID(b[i].Ref()))
      return false;
  return true;
}

AllowableHashAlgorithms::AllowableHashAlgorithms() : download_(Defaults()), signature_(Defaults()) {}

AllowableHashAlgorithms& AllowableHashAlgorithms::The() {
  // Never destroyed: other threads may still ask while the process exits.
  static AllowableHashAlgorithms* const instance = new AllowableHashAlgorithms;
  return *instance;
}

void AllowableHashAlgorithms::SetAlgorithms(const HashAlgorithms& download, const HashAlgorithms& signature) {
  HashAlgorithms newDownload, newSignature;
  for (const CopiedUString<UTF8>& name : download)
    if (IsValidHashAlgorithm(name.Ref()))
      newDownload.push_back(name.Ref());
  for (const CopiedUString<UTF8>& name : signature)
    if (IsValidHashAlgorithm(name.Ref()))
      newSignature.push_back(name.Ref());
  std::scoped_lock guard(lock_);
  download_ = std::move(newDownload);
  signature_ = std::move(newSignature);
}

HashAlgorithms AllowableHashAlgorithms::GetDownloadAlgorithms() const {
  std::scoped_lock guard(lock_);
  return download_;
}

HashAlgorithms AllowableHashAlgorithms::GetSignatureAlgorithms() const {
  std::scoped_lock guard(lock_);
  return signature_;
}

bool AllowableHashAlgorithms::IsDownloadAlgorithm(const UStringRef<UTF8>& name) const {
  return Listed(GetDownloadAlgorithms(), name);
}

bool AllowableHashAlgorithms::IsSignatureAlgorithm(const UStringRef<UTF8>& name) const {
  return Listed(GetSignatureAlgorithms(), name);
}

bool AllowableHashAlgorithms::IsDownloadAlgorithm(const OpenSSLHashValue& value) const {
  return IsDownloadAlgorithm(value.GetAlgorithmName().Ref());
}

bool AllowableHashAlgorithms::IsSignatureAlgorithm(const OpenSSLHashValue& value) const {
  return IsSignatureAlgorithm(value.GetAlgorithmName().Ref());
}

bool AllowableHashAlgorithms::IsInWhiteList(const HashAlgorithms& list, const UStringRef<UTF8>& name,
                                            uint32_t& index) {
  for (uint32_t i = 0; i < list.size(); ++i) {
    if (EqualIgnoringCase<UTF8>(list[i].Ref(), name)) {
      index = i;
      return true;
    }
  }
  return false;
}

bool AllowableHashAlgorithms::IsValidHashAlgorithm(const UStringRef<UTF8>& name) {
  static const UStringRef<UTF8> known[] = {
      U8("MD5"),    U8("md5"),    U8("RSA-MD5"),    U8("SHA1"),   U8("sha1"),   U8("RSA-SHA1"),
      U8("SHA224"), U8("sha224"), U8("RSA-SHA224"), U8("SHA256"), U8("sha256"), U8("RSA-SHA256"),
      U8("SHA384"), U8("sha384"), U8("RSA-SHA384"), U8("SHA512"), U8("sha512"), U8("RSA-SHA512")};
  for (const UStringRef<UTF8>& k : known)
    if (k.SizeInUnits() == name.SizeInUnits() && std::equal(k.begin(), k.end(), name.begin()))
      return LookupHashAlgorithmNID(name) != HashAlgorithmNID::kNone;
  return false;
}
