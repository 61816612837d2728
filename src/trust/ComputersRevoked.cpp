/*
 * Carries the gathered revocation list from its file to the revocation store, and asks that store
 * whether a computer's certificate is revoked. UpdateComputersRevokedCRL feeds the store after a
 * gather; IsComputerIndirectlyRevoked queries the process-wide one, handing it a policy that
 * decides which carrying lists count.
 */
#include "trust/ComputersRevoked.h"

#include <cstdint>
#include <vector>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/CertificateStore.h"
#include "log/NamedLog.h"
#include "platform/FileItem.h"
#include "platform/FileReader.h"
#include "trust/PKCS7SignatureSet.h"

namespace {

constexpr char kFileName[] = "ComputersRevoked.crl";

} // namespace

ComputersRevokedPolicy::~ComputersRevokedPolicy() = default;

bool ComputersRevokedPolicy::IndirectRevocationIsAuthorized(X509*, X509_CRL* crl) const {
  return VerifiedCarrierSignerChain(trusted_, crl, X509RevocationStore::The()).Get() != nullptr;
}

bool IsComputerIndirectlyRevoked(X509* certificate, X509_STORE* trusted) {
  return X509RevocationStore::The().IsIndirectlyRevoked(certificate, ComputersRevokedPolicy(trusted));
}

AutoX509_CRL ReadComputersRevokedCRLFile(const FileLocation& location, const ComputersRevokedLog& log) {
  UnixPlatform::UnixFileInfo info;
  if (info.Set(location) != 0 || !info.Exists())
    return CreateX509_CRL();
  // ConstData lengths are 32 bits wide. A size of 4294967295 still fits; one byte more would wrap
  // to 0 in the cast below.
  if (info.Size() > 0xFFFFFFFFull)
    return CreateX509_CRL();
  try {
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(info.Size()));
    VectorAppender collect(bytes);
    ReadFile(location, collect, 0, nullptr);
    AutoX509_CRL crl = CreateX509_CRL();
    ConstBuffer in(ConstData(bytes.data(), static_cast<uint32_t>(bytes.size())));
    ReadX509_CRL(in, crl.Get());
    return crl;
  } catch (...) {
    if (log)
      log(U8("Failed to read the ComputersRevoked.crl."));
    // A fresh list, because the one being decoded may have been partly filled when the error came.
    return CreateX509_CRL();
  }
}

ActionMastheadSource::~ActionMastheadSource() = default;

void UpdateComputersRevokedCRL(bool fileListNamesIt, const FileLocation& siteDirectory,
                               ActionMastheadSource& masthead, X509RevocationStore& store) {
  const FileLocation location(siteDirectory, U8(kFileName));
  UnixPlatform::UnixFileInfo info;
  // Returning here leaves the masthead unloaded and removes nothing from the store.
  if (!fileListNamesIt || info.Set(location) != 0 || !info.Exists())
    return;
  AutoX509_CRL crl =
      ReadComputersRevokedCRLFile(location, [](const UStringRef<UTF8>& text) { LogLine(U8("debug"), text); });
  // Loaded before the store is touched, so an error leaves the store as it was. The reference is
  // used up before the source is called again, as its contract requires.
  const PKCS7SignatureSet& signatures = masthead.LoadVerifiedSignatures();
  AutoX509Stack certificates = CreateX509Stack();
  for (uint32_t i = 0; i < signatures.AuthorizedSignerCount(); ++i)
    PushX509(certificates, signatures.AuthorizedSigner(i));
  store.Add(crl.Get(), certificates.Get());
}
