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

bool AllowableHashAlgorithms::UseThisHash(const HashAlgorithms& list, const UStringRef<UTF8>& text,
                                          bool better, uint32_t& bestIndex) {
  const unsigned char* colon = std::find(text.begin(), text.begin() + text.SizeInUnits(), ':');
  const ConstData trimmed = TrimAsciiWhitespace(ConstData(text.begin(), colon));
  if (trimmed.IsEmpty())
    return false;
  const UStringRef<UTF8> name(trimmed.begin(), trimmed.end());
  uint32_t index = 0;
  if (!IsInWhiteList(list, name, index))
    return false;
  if (better ? index >= bestIndex : index < bestIndex)
    return false;
  if (!IsValidHashAlgorithm(name))
    return false;
  bestIndex = index;
  return true;
}

const OpenSSLHashValue* AllowableHashAlgorithms::ChooseBestHash(const HashAlgorithms& list,
                                                                const std::vector<OpenSSLHashValue>& values) {
  for (const CopiedUString<UTF8>& name : list) {
    if (!IsValidHashAlgorithm(name.Ref()))
      continue;
    for (const OpenSSLHashValue& value : values)
      if (EqualIgnoringCase<UTF8>(value.GetAlgorithmName().Ref(), name.Ref()))
        return &value;
  }
  return nullptr;
}

CopiedUString<UTF8> AllowableHashAlgorithms::StrongestHashAlgorithmFromList(const HashAlgorithms& list) {
  for (const CopiedUString<UTF8>& name : list)
    if (IsValidHashAlgorithm(name.Ref()))
      return name;
  return CopiedUString<UTF8>(U8("sha1"));
}

CopiedUString<UTF8> AllowableHashAlgorithms::WeakestHashAlgorithmFromList(const HashAlgorithms& list) {
  for (uint32_t i = list.size(); i > 0; --i)
    if (IsValidHashAlgorithm(list[i - 1].Ref()))
      return list[i - 1];
  return CopiedUString<UTF8>(U8("sha1"));
}

namespace {

bool IsSet(const OpenSSLHashValue& value) {
  return !value.IsEmpty();
}

} // namespace

bool IsSHA1(const OpenSSLHashValue& value) {
  return IsSet(value) && value.GetAlgorithm() == HashAlgorithmNID::kSHA1;
}

bool IsSHA256(const OpenSSLHashValue& value) {
  return IsSet(value) && value.GetAlgorithm() == HashAlgorithmNID::kSHA256;
}

bool IsSHA1(const NullOr<OpenSSLHashValue>& value) {
  return value && IsSHA1(*value);
}

bool IsSHA256(const NullOr<OpenSSLHashValue>& value) {
  return value && IsSHA256(*value);
}

const EVP_MD* GetDownloadMD(const OpenSSLHashValue& value) {
  return AllowableHashAlgorithms::The().IsDownloadAlgorithm(value) ? GetEVP_MD(value.GetAlgorithm())
                                                                   : nullptr;
}

const EVP_MD* GetSignatureMD(const OpenSSLHashValue& value) {
  return AllowableHashAlgorithms::The().IsSignatureAlgorithm(value) ? GetEVP_MD(value.GetAlgorithm())
                                                                    : nullptr;
}

const EVP_MD* GetBestDownloadMD() {
  const HashAlgorithms list = AllowableHashAlgorithms::The().GetDownloadAlgorithms();
  return list.empty() ? nullptr : GetEVP_MD(list[0].Ref());
}

const EVP_MD* GetBestSignatureMD() {
  const HashAlgorithms list = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
  return list.empty() ? nullptr : GetEVP_MD(list[0].Ref());
}
