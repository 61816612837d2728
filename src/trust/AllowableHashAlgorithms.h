#pragma once

// The digest algorithms the deployment allows: one list for downloaded content, one for signatures, each
// most preferred first. The masthead sets both; until it does, both are "sha256", "sha1". One process-wide
// object holds them; every test works on a copy taken under its lock, so a concurrent SetAlgorithms is seen
// whole or not at all.

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/Text.h"
#include "core/UString.h"
#include "crypto/Digest.h"

// Names kept as they were appended (case and any "rsa-"/"pgp-" prefix).
class HashAlgorithms {
public:
  using const_iterator = std::vector<CopiedUString<UTF8>>::const_iterator;

  // InvalidHashAlgorithmName when LookupHashAlgorithmNID knows no digest by the name.
  void push_back(const UStringRef<UTF8>& name);
  void clear() { names_.clear(); }
  uint32_t size() const { return static_cast<uint32_t>(names_.size()); }
  bool empty() const { return names_.empty(); }
  const CopiedUString<UTF8>& operator[](uint32_t index) const { return names_[index]; }
  const_iterator begin() const { return names_.begin(); }
  const_iterator end() const { return names_.end(); }

  // The names joined by "," alone.
  AutoUString<UTF8> ToString() const;

  // Same length and, position by position, the same digest ("SHA256" equals "rsa-sha256").
  friend bool operator==(const HashAlgorithms& a, const HashAlgorithms& b);

private:
  std::vector<CopiedUString<UTF8>> names_;
};

class AllowableHashAlgorithms {
public:
  static AllowableHashAlgorithms& The();

  // Both lists replaced by the valid names of the arguments, in order; invalid names are skipped.
  void SetAlgorithms(const HashAlgorithms& download, const HashAlgorithms& signature);
  HashAlgorithms GetDownloadAlgorithms() const;
  HashAlgorithms GetSignatureAlgorithms() const;
  // Whether the list has an entry equal to the name ignoring case; never throws for an unknown name.
  bool IsDownloadAlgorithm(const UStringRef<UTF8>& name) const;
  bool IsSignatureAlgorithm(const UStringRef<UTF8>& name) const;
  // By the name of the value's algorithm (which it throws for when it has none).
  bool IsDownloadAlgorithm(const OpenSSLHashValue& value) const;
  bool IsSignatureAlgorithm(const OpenSSLHashValue& value) const;

  // The first entry equal to the name ignoring case: its position in index, and true; else index unchanged.
  static bool IsInWhiteList(const HashAlgorithms& list, const UStringRef<UTF8>& name, uint32_t& index);
  // The exact names the crypto library has always known the six digests by: "md5", "MD5", "RSA-MD5" and the
  // same three forms of SHA1, SHA224, SHA256, SHA384 and SHA512. Forms a newer library also takes ("Sha256",
  // "sha-256") are refused: a list entry so spelt would never match a digest's name.
  static bool IsValidHashAlgorithm(const UStringRef<UTF8>& name);
  // Whether the candidate "name:..." beats the best so far: its name listed and valid, at a position below
  // bestIndex (better is true) or at or above it (false); then bestIndex takes the position.
  static bool UseThisHash(const HashAlgorithms& list, const UStringRef<UTF8>& text, bool better,
                          uint32_t& bestIndex);
  // The first value of the list's first valid algorithm that has one; null when none has.
  static const OpenSSLHashValue* ChooseBestHash(const HashAlgorithms& list,
                                                const std::vector<OpenSSLHashValue>& values);
  // The first (last) valid name of the list; "sha1" when it has none.
  static CopiedUString<UTF8> StrongestHashAlgorithmFromList(const HashAlgorithms& list);
  static CopiedUString<UTF8> WeakestHashAlgorithmFromList(const HashAlgorithms& list);

  AllowableHashAlgorithms(const AllowableHashAlgorithms&) = delete;
  AllowableHashAlgorithms& operator=(const AllowableHashAlgorithms&) = delete;

private:
  AllowableHashAlgorithms();

  mutable std::mutex lock_;
  HashAlgorithms download_;
  HashAlgorithms signature_;
};

// Set values of SHA-1 (NID 64) and SHA-256 (NID 672); false for an empty or absent value.
bool IsSHA1(const OpenSSLHashValue& value);
bool IsSHA256(const OpenSSLHashValue& value);
bool IsSHA1(const NullOr<OpenSSLHashValue>& value);
bool IsSHA256(const NullOr<OpenSSLHashValue>& value);

// The digest of the value's algorithm while it is allowed for downloads (signatures), else null.
const EVP_MD* GetDownloadMD(const OpenSSLHashValue& value);
const EVP_MD* GetSignatureMD(const OpenSSLHashValue& value);
// The digest of the list's first name; null for an empty list.
const EVP_MD* GetBestDownloadMD();
const EVP_MD* GetBestSignatureMD();
