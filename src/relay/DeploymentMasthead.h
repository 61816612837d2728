#pragma once

// The relay's one view of the deployment's action masthead file: loaded and verified, reloaded whenever the
// file's modification time changes, and the source of what the relay decides from it: the process-wide hash
// algorithms and TLS cipher list (pushed at each change, each change logged), the TLS 1.2 requirement, the
// gather URL and serial number, and the derived parameters.
//
// Locks: the params lock, then the item lock, never the other way; both recursive, since the pushes run
// again inside Update. An unchanged file costs one file-status call and no lock.
//
// A load that failed is remembered with the file time it failed for: until the time changes, Update throws
// that failure again without reading the file, so a bad masthead is not verified again for every request.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "core/DebuggableException.h"
#include "core/Time.h"
#include "core/UString.h"
#include "crypto/OpenSSLHolders.h"
#include "net/URL.h"
#include "platform/FileLocation.h"
#include "platform/MutexGuarded.h"
#include "relay/TLS12Requirement.h"
#include "trust/MastheadItem.h"
#include "trust/MastheadParams.h"
#include "trust/PKCS7SignatureSet.h"

// Taking the report-encryption certificate out of the masthead belongs to the report code, above this
// library: start-up installs its loader here. Unset, EncryptionCertificate() raises
// EncryptionCertificateLoaderUnset.
using EncryptionCertificateLoader = std::function<AutoX509(const FileLocation& masthead)>;
class EncryptionCertificateLoaderUnset : public DebuggableException {};
// Safe from any thread; an empty function unsets it.
void SetEncryptionCertificateLoader(EncryptionCertificateLoader loader);

class DeploymentMasthead final : public TLS12Requirement {
public:
  DeploymentMasthead();
  DeploymentMasthead(const DeploymentMasthead&) = delete;
  DeploymentMasthead& operator=(const DeploymentMasthead&) = delete;

  // Reloads when the file's time differs from the one last loaded: verifies it, checks its FIPS demand
  // against the running mode, pushes the hash algorithms and the cipher list and adds the item to the
  // masthead collection. UnknownMastheadLocation, the file errors (FileNotFoundError for a missing file,
  // tried again at the next call) and the load's failures pass to the caller, with the item as it was.
  void Update();
  // The parameters derived from the current masthead, after an Update; rebuilt only when the masthead
  // changed. A FileItemError is absorbed (the parameters held so far); other failures pass.
  MastheadParams GetParameters();
  MastheadItem GetMastheadItem() const;

  // Pushes the masthead's download and signature hash lists ("sha256", "sha1" when it names none, or when
  // they cannot be read) to the process-wide allowed algorithms, logging them when they changed.
  void SetAllowableHashAlgorithms();
  // "Signature Algorithms: ..." then "Download Algorithms: ...", to "critical".
  void LogAllowableHashAlgorithms();
  // Pushes "x-qrn-tls-ciphers" (empty: the built-in default) to the process-wide list, logging a change.
  void SetTLSCipherList();
  // "TLS Cipher List: ..." to "critical".
  void LogTLSCipherList();

  // Of the current item; nothing is loaded.
  URL GatherURL() const;
  uint32_t SerialNumber() const;
  CopiedUString<UTF8> Organization() const;
  bool RequireTLS12() const override;
  PKCS7SignatureSet TrustedSigners() const;
  // The installed loader on the masthead file, read afresh (the item is not consulted); its errors, those of
  // the file's location and EncryptionCertificateLoaderUnset pass.
  AutoX509 EncryptionCertificate() const;

private:
  MutexGuarded<MastheadParams> params_;
  // Microseconds; read before the item lock, written under it.
  std::atomic<int64_t> mastheadTime_;
  Instant paramsTime_; // under the params lock
  MutexGuarded<MastheadItem> item_;

  // The last failed load and the file time it failed for.
  std::atomic<int64_t> failedTime_;
  mutable std::mutex failureLock_;
  std::exception_ptr failure_;

  [[noreturn]] void ThrowRememberedFailure() const;
  void Load(MastheadItem& item, const FileLocation& location, int64_t fileTime);
};

// Built on the first call, which start-up makes on the main thread; lives to the end of the process.
DeploymentMasthead& TheDeploymentMasthead();
