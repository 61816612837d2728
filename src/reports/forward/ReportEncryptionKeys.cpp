#include "reports/forward/ReportEncryptionKeys.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "config/ConfigurationString.h"
#include "config/InstallDirectories.h"
#include "config/RegistryImplementation.h"
#include "crypto/BIO.h"
#include "crypto/CertificateStore.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/EncryptionCredentialsFiles.h"
#include "crypto/EquivalentSubjects.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/X509Certificate.h"
#include "crypto/X509Extensions.h"
#include "crypto/X509Stack.h"
#include "platform/FileHelpers.h"
#include "platform/FileLoop.h"
#include "platform/FileName.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"
#include "text/ProcessEncodings.h"
#include "trust/CertificateFields.h"
#include "trust/MastheadHeaderSet.h"
#include "trust/MastheadReading.h"
#include "trust/MastheadSignaturePolicy.h"
#include "trust/MastheadTypes.h"

namespace {

constexpr MastheadTypeSet kEncryptionMastheadTypes =
    MastheadTypes::Enterprise | MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite;

void Critical(const std::string& line) {
  WriteNamedLogLine(U8("critical"),
                    UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(line.data()),
                                     reinterpret_cast<const uint8_t*>(line.data()) + line.size()));
}

std::string Path(const FileLocation& location) {
  return EncodingCast<std::string>(location.PathRef());
}

// What identifies one state of a key file: a replaced or rewritten file, or one whose bits changed, is
// another state (nanosecond times, so a change within the same second counts).
using KeyFileState = std::tuple<dev_t, ino_t, int64_t, int64_t, int64_t, int64_t, mode_t>;

KeyFileState StateOf(const struct stat& s) {
  return {s.st_dev,         s.st_ino,          s.st_mtim.tv_sec, s.st_mtim.tv_nsec,
          s.st_ctim.tv_sec, s.st_ctim.tv_nsec, s.st_mode};
}

// The states already reported as readable by others, by path: each is reported once, however often the
// directory is loaded again.
std::mutex g_reportedLock;
std::map<std::string, KeyFileState>& ReportedReadable() {
  static std::map<std::string, KeyFileState> reported;
  return reported;
}

void WarnWhenReadableByOthers(const FileLocation& location) {
  struct stat s {};
  const std::string path = Path(location);
  if (::stat(path.c_str(), &s) != 0 || (s.st_mode & (S_IRGRP | S_IROTH)) == 0)
    return;
  {
    const std::scoped_lock lock(g_reportedLock);
    auto [entry, added] = ReportedReadable().try_emplace(path, StateOf(s));
    if (!added) {
      if (entry->second == StateOf(s))
        return;
      entry->second = StateOf(s);
    }
  }
  Critical("Encryption key " + path + " is readable by other users");
}

} // namespace

EncryptionCertificateRevocationPolicy::EncryptionCertificateRevocationPolicy(const SignatureSet& signatures)
    : store_(NewX509_STORE()), owners_(CreateX509Stack()) {
  CryptoLib::X509_STORE_set_verify_cb(store_.Get(), &IgnoreTimeErrorsWhenVerifying);
  for (uint32_t i = 0; i < signatures.AuthorizedSignerCount(); ++i) {
    STACK_OF(X509)* chain = signatures.AuthorizedSigner(i);
    X509* owner = OwnerCertificate(chain);
    for (X509* certificate : {RootCertificate(chain), RegistrarCertificate(chain), owner})
      if (certificate != nullptr && !X509_STOREContains(store_.Get(), certificate))
        AddToX509_STORE(store_.Get(), certificate);
    if (owner != nullptr)
      PushX509(owners_, owner);
  }
}

EncryptionCertificateRevocationPolicy::~EncryptionCertificateRevocationPolicy() = default;

bool EncryptionCertificateRevocationPolicy::IndirectRevocationIsAuthorized(X509*, X509_CRL* crl) const {
  const AutoX509Stack chain = VerifiedCarrierSignerChain(store_.Get(), crl, X509RevocationStore::The());
  // Exactly owner, registrar, root: a certificate the owner issued under its own name has no standing.
  if (chain.Get() == nullptr || X509StackCount(chain.Get()) != 3)
    return false;
  const X509_NAME* issuer = CryptoLib::X509_get_subject_name(X509StackAt(chain.Get(), 0));
  for (int i = 0; i < X509StackCount(owners_.Get()); ++i)
    if (QRN_x509_name_cmp(issuer, CryptoLib::X509_get_subject_name(X509StackAt(owners_.Get(), i))) == 0)
      return true;
  return false;
}

AutoX509 LoadEncryptionCertificate(const FileLocation& masthead) {
  const AutoUString<UTF8> text = ReadFileIntoUString(masthead, GetUTF8Encoding());
  return LoadEncryptionCertificate(text.Ref());
}

AutoX509 LoadEncryptionCertificate(const UStringRef<UTF8>& masthead) {
  SignatureSet signatures;
  return LoadEncryptionCertificateAndSignatures(masthead, signatures);
}

AutoX509 LoadEncryptionCertificateAndSignatures(const FileLocation& masthead, SignatureSet& signatures) {
  const AutoUString<UTF8> text = ReadFileIntoUString(masthead, GetLocalEncoding());
  return LoadEncryptionCertificateAndSignatures(text.Ref(), signatures);
}

AutoX509 LoadEncryptionCertificateAndSignatures(const UStringRef<UTF8>& masthead, SignatureSet& signatures) {
  MastheadHeaderSet headerSet;
  MastheadPartSet parts;
  GuardReceiverBase guard;
  MastheadHeaderSetMaker headers(guard);
  MastheadPartLocator locator;
  MastheadSignaturePolicy policy;
  ReadMasthead(masthead, headers(headerSet, kExpectedMastheadVersion), locator(parts), signatures,
               policy(headerSet, kEncryptionMastheadTypes));

  const MastheadPart& part = parts.encryptionCertificate;
  if (!part.Present() || part.last < part.first || part.last > masthead.SizeInUnits())
    throw NoEncryptionCertificateFound();
  const AutoBIO bio = NewBIO(ConstData(masthead.begin() + part.first, part.Length()));
  AutoX509 certificate = PEMReadX509(bio.Get());
  VerifyEncryptionCertificate(certificate.Get(), signatures, X509RevocationStore::The());
  return certificate;
}

void VerifyEncryptionCertificate(X509* certificate, const SignatureSet& signatures,
                                 const X509RevocationStore& store) {
  const EncryptionCertificateRevocationPolicy policy(signatures);
  store.CheckIndirectRevocation(certificate, policy);
}

struct MastheadEncryptionCertificate::Verified {
  std::string path;
  std::string text;
  HashAlgorithms signatureAlgorithms;
  bool fips = false;
  SignatureSet signatures;
  AutoX509 certificate;
  std::unique_ptr<EncryptionCertificateRevocationPolicy> policy;
};

MastheadEncryptionCertificate::MastheadEncryptionCertificate() = default;
MastheadEncryptionCertificate::~MastheadEncryptionCertificate() = default;

std::shared_ptr<const MastheadEncryptionCertificate::Verified> MastheadEncryptionCertificate::Kept() const {
  const std::scoped_lock lock(keptLock_);
  return kept_;
}

AutoX509 MastheadEncryptionCertificate::StillGood(const Verified* verified, const std::string& path,
                                                  const UStringRef<UTF8>& text,
                                                  const HashAlgorithms& algorithms) {
  const auto size = static_cast<size_t>(text.SizeInUnits());
  if (verified == nullptr || verified->path != path || verified->text.size() != size ||
      (size != 0 && std::memcmp(verified->text.data(), text.begin(), size) != 0) ||
      verified->fips != CurrentFIPSMode() || !(verified->signatureAlgorithms == algorithms))
    return AutoX509();
  const X509RevocationStore& store = X509RevocationStore::The();
  for (uint32_t i = 0; i < verified->signatures.AuthorizedSignerCount(); ++i)
    if (IsRevoked(verified->signatures.AuthorizedSigner(i), store))
      return AutoX509();
  if (store.IsIndirectlyRevoked(verified->certificate.Get(), *verified->policy))
    return AutoX509();
  return ReferenceX509(verified->certificate.Get());
}

AutoX509 MastheadEncryptionCertificate::Load(const FileLocation& masthead) {
  const AutoUString<UTF8> text = ReadFileIntoUString(masthead, GetUTF8Encoding());
  const std::string path = Path(masthead);
  HashAlgorithms algorithms = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
  AutoX509 kept = StillGood(Kept().get(), path, text.Ref(), algorithms);
  if (kept.Get() != nullptr)
    return kept;

  const std::scoped_lock load(loadLock_);
  // Another thread may have loaded these bytes while this one waited.
  kept = StillGood(Kept().get(), path, text.Ref(), algorithms);
  if (kept.Get() != nullptr)
    return kept;
  auto verified = std::make_shared<Verified>();
  verified->certificate = LoadEncryptionCertificateAndSignatures(text.Ref(), verified->signatures);
  // Filled now, by this thread alone: the threads sharing the certificate then only read its cache.
  CacheExtensions(verified->certificate.Get());
  verified->policy = std::make_unique<EncryptionCertificateRevocationPolicy>(verified->signatures);
  verified->path = path;
  verified->text.assign(reinterpret_cast<const char*>(text.Ref().begin()),
                        static_cast<size_t>(text.Ref().SizeInUnits()));
  verified->signatureAlgorithms = std::move(algorithms);
  verified->fips = CurrentFIPSMode();
  AutoX509 certificate = ReferenceX509(verified->certificate.Get());
  const std::scoped_lock lock(keptLock_);
  kept_ = std::move(verified);
  return certificate;
}

MastheadEncryptionCertificate& MastheadEncryptionCertificate::The() {
  static MastheadEncryptionCertificate kept;
  return kept;
}

FileLocation RelayEncryptionCredentialsDirectory() {
  const FileLocation defaultDirectory = StorageDirectory().Child(FileName(U8("Encryption Keys")));
  const ConfigurationString setting(ConfigurationTypeNative, U8("Razedaredu Riraro"), U8("PostResults"),
                                    U8("Encryption Keys Directory"), defaultDirectory.PathRef());
  return FileLocation(setting.Value());
}

void LoadPossibleRecipientsFromDirectory(std::vector<EncryptionCredentials>& keys,
                                         const FileLocation& directory) {
  for (FileLoop loop(directory, U8("*.pvk"), false); !loop.Finished(); ++loop) {
    const FileLocation location = loop->Location();
    try {
      EncryptionCredentials credentials = ReadEncryptionCredentials(location);
      WarnWhenReadableByOthers(location);
      keys.push_back(std::move(credentials));
    } catch (...) {
      Critical("Could not load encryption key from " + Path(location) + ": " +
               EncodingCast<std::string>(MakeDiagnosticMessage().Ref()));
    }
  }
}
