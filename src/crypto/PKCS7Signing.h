#pragma once

// Detached PKCS#7 signatures in which one signer may sign the same content under several digests: one signer
// info per (certificate, digest), all signed with the one key and tied to each other by multiple-signatures
// attributes, so that no signer info can be stripped unnoticed. Also files signed into S/MIME files, and the
// algorithm-set helpers of the signers.

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/Text.h"
#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "crypto/OpenSSLError.h"
#include "crypto/PKCS7.h"
#include "crypto/SignedAttributes.h"
#include "platform/FileLocation.h"

// The library's S/MIME writer answered failure.
class SMIME_write_PKCS7_Failed : public OpenSSLError {};

// "all" (exactly so) is {SHA-1, SHA-256}; any other name the set of its digest, empty when unknown.
HashAlgorithmSet GetHashAlgorithmSet(const UStringRef<UTF8>& name);

namespace OpenSSLUtility {

// One element per signing certificate, in the caller's order: the certificate (borrowed) and the digests it
// signs with. One private key signs for all of them.
using SignerList = std::vector<std::pair<X509*, HashAlgorithmSet>>;

// One HashSet shared by its copies, freed with the last one.
class SharedHashSet {
public:
  SharedHashSet() : set_(std::make_shared<HashSet>()) {}
  HashSet& operator*() const noexcept { return *set_; }
  HashSet* operator->() const noexcept { return set_.get(); }

private:
  std::shared_ptr<HashSet> set_;
};

// A signer info in the making.
struct AttributeStackAndHash {
  long algorithm = 0;
  X509* certificate = nullptr;
  AutoX509AttributeStack attributes;
  // The base attributes digested under every other algorithm of the signature.
  SharedHashSet attributeDigests;
};

HashAlgorithmSet CollectHashAlgorithms(const SignerList& signers);
// False when a certificate's public key cannot be decoded; true for an empty list.
bool CheckSigningCertsForPublicKey(const SignerList& signers);

// One plain signer info: content type, signing time, message digest and the intended site when not empty.
void AddSignerInfo(PKCS7* p7, X509* certificate, EVP_PKEY* key, const OpenSSLHashValue& digest,
                   const EVP_MD* md, const UStringRef<UTF8>& intendedSite);
// The tied signer infos of every (certificate, algorithm) pair, by list order and ascending NID. Each
// signer's set is cut to the algorithms the content was digested with, in the caller's list.
void AddSignerInfos(PKCS7* p7, EVP_PKEY* key, SignerList& signers, const HashSet& digests,
                    const UStringRef<UTF8>& intendedSite);

// A complete detached signature over the content whose digests are given. ExceptionPL "Could not find
// public keys in signing certificate." for a certificate whose key cannot be decoded. With omitCertificates
// it carries no certificate; otherwise each signer's certificate once, then every extra one as given.
AutoPKCS7 Sign(SignerList signers, EVP_PKEY* key, const HashSet& digests, STACK_OF(X509) * extra,
               const UStringRef<UTF8>& intendedSite, bool omitCertificates);
// The one certificate with the digests' requested algorithms.
AutoPKCS7 Sign(X509* certificate, EVP_PKEY* key, const HashSet& digests, STACK_OF(X509) * extra,
               const UStringRef<UTF8>& intendedSite, bool omitCertificates);

// Signs the file's bytes and writes the S/MIME file: the first part is the input byte for byte, the
// signature the one made here. The output is replaced whole once written: any failure keeps an earlier
// output and leaves no partial one. BIO_write_filenameFailed when nothing can be made beside the output,
// SMIME_write_PKCS7_Failed when the writer refuses, the file errors of writing and replacing.
void SignBinaryFile(const FileLocation& input, const FileLocation& output, SignerList& signers, EVP_PKEY* key,
                    STACK_OF(X509) * extra, STACK_OF(X509_CRL) * crls, bool omitCertificates);
// The same over a copy of the input whose line breaks (CR, LF, CR LF) are all CR LF.
void SignTextFile(const FileLocation& input, const FileLocation& output, SignerList& signers, EVP_PKEY* key,
                  STACK_OF(X509) * extra, STACK_OF(X509_CRL) * crls, bool omitCertificates);

} // namespace OpenSSLUtility
