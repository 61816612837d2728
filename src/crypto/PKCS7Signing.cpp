#include "crypto/PKCS7Signing.h"

#include <exception>

#include "core/Streams.h"
#include "crypto/ASN1Values.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/FileBIO.h"
#include "crypto/Keys.h"
#include "crypto/MultipleSignatures.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/SignerInfo.h"
#include "crypto/X509Stack.h"
#include "platform/FileHelpers.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "platform/TemporaryFile.h"
#include "text/Exceptions.h"

namespace {

// The base attributes of a signer info: content type, signing time, message digest, intended site.
AutoX509AttributeStack BaseAttributes(const OpenSSLHashValue& digest, const UStringRef<UTF8>& intendedSite) {
  AutoX509AttributeStack attributes =
      MakeSignatureAttributeStack(digest, NID_pkcs7_data, NewASN1UTCTimeNow());
  if (!intendedSite.IsEmpty())
    AddAttribute(attributes, MakeIntendedSiteAttribute(intendedSite));
  return attributes;
}

// The algorithms the set was made ready for: the six it can hold, asked one by one.
HashAlgorithmSet DigestedAlgorithms(const HashSet& digests) {
  HashAlgorithmSet algorithms;
  for (long nid : {HashAlgorithmNID::kMD5, HashAlgorithmNID::kSHA1, HashAlgorithmNID::kSHA224,
                   HashAlgorithmNID::kSHA256, HashAlgorithmNID::kSHA384, HashAlgorithmNID::kSHA512})
    if (digests.Get(nid) != nullptr)
      algorithms.Insert(nid);
  return algorithms;
}

// The signature algorithm a signer info of the certificate, key and digest records.
long SignatureAlgorithmNID(X509* certificate, EVP_PKEY* key, long digestNID) {
  const AutoPKCS7SignerInfo probe = CreateSignerInfo(certificate, key, GetEVP_MD(digestNID));
  const X509_ALGOR* algorithm = probe.Get()->digest_enc_alg;
  const ASN1_OBJECT* object = nullptr;
  if (algorithm != nullptr)
    CryptoLib::X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  const int nid = object == nullptr ? NID_undef : CryptoLib::OBJ_obj2nid(object);
  if (nid == NID_undef)
    throw NewPKCS7MultipleSignaturesAttributeFailed();
  return nid;
}

// Passes bytes to the file sink and keeps the first failure: the crypto library's BIO swallows it (answering
// -1), and the S/MIME writer does not look at every write's answer.
class RecordingWriter : public DataWriter {
public:
  explicit RecordingWriter(DataReceiver& target) : target_(target) {}

  RecordingWriter& operator<<(ConstData bytes) override {
    try {
      target_.Receive(bytes);
    } catch (...) {
      if (failure_ == nullptr)
        failure_ = std::current_exception();
      throw;
    }
    return *this;
  }

  void RethrowFailure() const {
    if (failure_ != nullptr)
      std::rethrow_exception(failure_);
  }

private:
  DataReceiver& target_;
  std::exception_ptr failure_;
};

// Drops the temporary file of a sink whose stream did not complete.
void DiscardTemporary(FileReplacingDataSink& sink) noexcept {
  try {
    const FileLocation temporary = sink.TemporaryLocation();
    sink.Reset();
    if (!temporary.IsEmpty() && temporary.IsFile())
      UnixPlatform::DeleteFile(temporary);
  } catch (...) {
  }
}

} // namespace

HashAlgorithmSet GetHashAlgorithmSet(const UStringRef<UTF8>& name) {
  if (name == U8("all"))
    return HashAlgorithmSet(HashAlgorithmNID::kSHA1, HashAlgorithmNID::kSHA256);
  return HashAlgorithmSet(LookupHashAlgorithmNID(name));
}

namespace OpenSSLUtility {

HashAlgorithmSet CollectHashAlgorithms(const SignerList& signers) {
  HashAlgorithmSet all;
  for (const auto& signer : signers)
    all |= signer.second;
  return all;
}

bool CheckSigningCertsForPublicKey(const SignerList& signers) {
  for (const auto& signer : signers)
    if (GetPublicKey(signer.first).Get() == nullptr)
      return false;
  return true;
}

void AddSignerInfo(PKCS7* p7, X509* certificate, EVP_PKEY* key, const OpenSSLHashValue& digest,
                   const EVP_MD* md, const UStringRef<UTF8>& intendedSite) {
  AddSigner(p7, SignAttributeStack(BaseAttributes(digest, intendedSite), certificate, key, md));
}

void AddSignerInfos(PKCS7* p7, EVP_PKEY* key, SignerList& signers, const HashSet& digests,
                    const UStringRef<UTF8>& intendedSite) {
  const HashAlgorithmSet available = DigestedAlgorithms(digests);

  std::vector<AttributeStackAndHash> items;
  for (auto& signer : signers) {
    signer.second &= available;
    for (long nid : signer.second) {
      AttributeStackAndHash item;
      item.algorithm = nid;
      item.certificate = signer.first;
      item.attributes = BaseAttributes(digests.Get(nid)->Value(), intendedSite);
      HashAlgorithmSet others = available;
      others.Erase(nid);
      HashAttributesForMultiSignature(item.attributes.Get(), *item.attributeDigests, others);
      items.push_back(std::move(item));
    }
  }

  // Each record names the other's signature algorithm as its signer info will hold it: the library writes
  // rsaEncryption for RSA but ecdsa-with-SHA1/SHA256 for EC, never the EC key's own type.
  std::vector<long> signatureAlgorithms;
  for (const AttributeStackAndHash& item : items)
    signatureAlgorithms.push_back(SignatureAlgorithmNID(item.certificate, key, item.algorithm));
  for (std::size_t i = 0; i < items.size(); ++i) {
    AttributeStackAndHash& item = items[i];
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (j == i)
        continue;
      const OpenSSLHashReceiver* other = items[j].attributeDigests->Get(item.algorithm);
      if (other == nullptr)
        continue;
      AutoPKCS7MultipleSignaturesAttribute record =
          NewPKCS7MultipleSignaturesAttribute(other->Value(), items[j].algorithm, signatureAlgorithms[j]);
      AddAttribute(item.attributes, MakeX509Attribute(record.Get()));
    }
    AddSigner(
        p7, SignAttributeStack(std::move(item.attributes), item.certificate, key, GetEVP_MD(item.algorithm)));
  }
}

AutoPKCS7 Sign(SignerList signers, EVP_PKEY* key, const HashSet& digests, STACK_OF(X509) * extra,
               const UStringRef<UTF8>& intendedSite, bool omitCertificates) {
  if (!CheckSigningCertsForPublicKey(signers))
    throw ExceptionPL(U8("Could not find public keys in signing certificate."));
  AutoPKCS7 signature = CreatePKCS7();
  SetType(signature, NID_pkcs7_signed);
  ContentNew(signature, NID_pkcs7_data);
  SetDetached(signature, true);
  AddSignerInfos(signature, key, signers, digests, intendedSite);
  if (omitCertificates)
    return signature;
  AutoX509Stack certificates = CreateX509Stack();
  for (const auto& signer : signers)
    AddOrReplaceCertificate(certificates, signer.first);
  AddCertificates(signature, certificates);
  if (extra != nullptr)
    AddCertificates(signature, extra);
  return signature;
}

AutoPKCS7 Sign(X509* certificate, EVP_PKEY* key, const HashSet& digests, STACK_OF(X509) * extra,
               const UStringRef<UTF8>& intendedSite, bool omitCertificates) {
  return Sign(SignerList{{certificate, DigestedAlgorithms(digests)}}, key, digests, extra, intendedSite,
              omitCertificates);
}

void SignBinaryFile(const FileLocation& input, const FileLocation& output, SignerList& signers, EVP_PKEY* key,
                    STACK_OF(X509) * extra, STACK_OF(X509_CRL) * crls, bool omitCertificates) {
  CheckOpenSSLInitialized();
  const HashAlgorithmSet algorithms = CollectHashAlgorithms(signers);
  HashSet digests;
  digests(algorithms);
  ReadFile(input, digests, 0, nullptr);
  AutoPKCS7 signature = Sign(signers, key, digests, extra, UStringRef<UTF8>(), omitCertificates);
  if (crls != nullptr)
    AddRevocationLists(signature, crls);

  AutoBIO in = NewFileReadBIO(input);
  // Written beside the output and moved over it only when whole.
  FileReplacingDataSink sink;
  sink(output, output);
  try {
    sink.Start();
  } catch (...) {
    throw BIO_write_filenameFailed();
  }
  try {
    RecordingWriter writer(sink);
    {
      AutoBIO out = NewWritingBIO(writer);
      // The part is the signed bytes as they are and the signature the one made above: without these flags
      // the writer digests the content again with its line breaks made CR LF and signs the signer infos
      // anew, which breaks their links to each other.
      const int written = CryptoLib::SMIME_write_PKCS7(out.Get(), signature.Get(), in.Get(),
                                                       PKCS7_DETACHED | PKCS7_BINARY | PKCS7_REUSE_DIGEST);
      writer.RethrowFailure();
      if (written != 1)
        throw SMIME_write_PKCS7_Failed();
      FlushBIO(out);
      writer.RethrowFailure();
    }
    sink.ReceiveEnd();
  } catch (...) {
    DiscardTemporary(sink);
    throw;
  }
}

void SignTextFile(const FileLocation& input, const FileLocation& output, SignerList& signers, EVP_PKEY* key,
                  STACK_OF(X509) * extra, STACK_OF(X509_CRL) * crls, bool omitCertificates) {
  TemporaryFileLocation normalised;
  {
    FileWritingPath path(normalised.Location());
    FileDataSink sink(FileDataSink::NoFlush);
    sink(path, 0);
    LineFlattener flattener(LineFlattener::crlf, sink);
    ReadFile(input, flattener, 0);
    path.Close();
  }
  SignBinaryFile(normalised.Location(), output, signers, key, extra, crls, omitCertificates);
}

} // namespace OpenSSLUtility
