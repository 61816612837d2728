/*
 * Keeps the deployment's masthead in step with its file and applies what it demands: the
 * cryptographic mode, the hash algorithms and the TLS ciphers. Update compares the file's time
 * with the last loaded and the last failed time, and takes the item lock only when it matches
 * neither. A load publishes its time last, so a thread that skips the lock finds the settings
 * already applied. The accessors that read the item give it as last loaded; of the accessors only
 * GetParameters calls Update itself, so users of the others need an Update first.
 */
#include "relay/DeploymentMasthead.h"

#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "core/Text.h"
#include "crypto/OpenSSLInitialization.h"
#include "net/TLSCipherList.h"
#include "platform/FileErrors.h"
#include "platform/FileItem.h"
#include "platform/NamedLogLine.h"
#include "platform/StoragePath.h"
#include "relay/DeploymentMastheadLocation.h"
#include "text/Exceptions.h"
#include "trust/AllowableHashAlgorithms.h"
#include "trust/FipsModeConfiguration.h"
#include "trust/MastheadCollection.h"
#include "trust/MastheadParameters.h"
#include "trust/MastheadTypes.h"

namespace {

// Stands for no time at all: nothing loaded, no parameters derived or no failure remembered.
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
constexpr MastheadTypeSet kActionSiteTypes = MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite;

std::mutex g_loaderLock;
std::shared_ptr<const EncryptionCertificateLoader> g_loader;

// The restart line is written once per process, however often the masthead changes.
std::atomic<bool> g_restartLogged{false};

void Critical(const UStringRef<UTF8>& line) {
  WriteNamedLogLine(U8("critical"), line);
}

void Critical(const std::string& line) {
  Critical(UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(line.data()),
                            reinterpret_cast<const uint8_t*>(line.data()) + line.size()));
}

std::string Diagnostic() {
  return EncodingCast<std::string>(MakeDiagnosticMessage().Ref());
}

std::string Joined(const HashAlgorithms& names) {
  std::string text;
  for (const CopiedUString<UTF8>& name : names) {
    if (!text.empty())
      text += ", ";
    text += EncodingCast<std::string>(name.Ref());
  }
  return text;
}

HashAlgorithms DefaultHashAlgorithms() {
  HashAlgorithms names;
  names.push_back(U8("sha256"));
  names.push_back(U8("sha1"));
  return names;
}

// The crypto library's mode cannot change in a running process: the masthead's demand takes effect at the
// next start, and until the library is set up it decides how.
void ApplyMastheadFIPSMode(bool wanted) {
  if (!IsOpenSSLInitialized()) {
    Critical(wanted ? U8("FIPS mode enabled by masthead.") : U8("FIPS mode disabled by masthead."));
    try {
      InitializeOpenSSL(wanted, StoragePath::GetExecutableLocation());
    } catch (const QRN_FIPS_mode_set_Failed&) {
      Critical(std::string(wanted ? "Cryptographic module failed to initialize required FIPS mode:"
                                  : "Cryptographic module failed to initialize:") +
               Diagnostic());
      // Update remembers this exception and rethrows it for the same file time, without trying the
      // set-up again.
      throw;
    }
    Critical(CurrentFIPSMode() ? U8("Entered FIPS Mode") : U8("Left FIPS Mode"));
    Critical(std::string("Using OpenSSL crypto library ") + CurrentCryptoLibName() + " - " +
             CurrentOpenSSLVersion());
    return;
  }
  // The order of the test matters: the flag is set only when the modes differ, so a load with a
  // matching mode does not use up the one line.
  if (CurrentFIPSMode() != wanted && !g_restartLogged.exchange(true))
    Critical(U8("FIPS mode changed, restart required."));
}

} // namespace

DeploymentMasthead::DeploymentMasthead()
    : mastheadTime_(kNoTime), paramsTime_(kNoTime), failedTime_(kNoTime) {}

void DeploymentMasthead::ThrowRememberedFailure() const {
  std::exception_ptr failure;
  {
    const std::scoped_lock lock(failureLock_);
    // Copied under the lock and rethrown outside it, since another thread may be storing a newer
    // failure.
    failure = failure_;
  }
  std::rethrow_exception(failure);
}

namespace {

// The location and the file's time as FileItem gives them. The environment is read on every call, but the
// location made from it (two conversions of the path's encoding) is kept per thread while the variable
// holds the same bytes; a file that stat cannot examine goes the long way, for FileItem's own error.
const FileLocation& MastheadLocationAndTime(int64_t& fileTime) {
  struct Kept {
    std::string variable;
    FileLocation location;
    std::string local;
  };
  thread_local Kept kept;
  const char* variable = std::getenv("QRNClientActionMastheadPath");
  if (variable == nullptr || *variable == '\0' || kept.variable != variable) {
    // Emptied first and given its variable last: if finding the location throws, the kept variable
    // is empty, matches no usable value, and the next call starts over.
    kept = Kept();
    FileLocation location = GetDeploymentMastheadLocation();
    kept.local = location.LibPath().CString();
    kept.location = std::move(location);
    kept.variable = variable;
  }
  struct stat status {};
  // Whole seconds go through FileItem's own rounding, so that the times of both branches can be
  // compared with each other.
  if (::stat(kept.local.c_str(), &status) == 0)
    fileTime = FileItem::RoundToFileSystem(Instant::FromSeconds(static_cast<int64_t>(status.st_mtim.tv_sec)))
                   .Microseconds();
  else
    fileTime = FileItem(kept.location).ModificationTime().Microseconds();
  return kept.location;
}

} // namespace

void DeploymentMasthead::Update() {
  int64_t fileTime = 0;
  // Kept by this thread until its next call; copied before anything else can run on it.
  const FileLocation& kept = MastheadLocationAndTime(fileTime);
  if (fileTime == mastheadTime_.load())
    return;
  if (fileTime == failedTime_.load())
    ThrowRememberedFailure();
  const FileLocation location = kept;
  const auto item = item_.Acquire();
  // Another thread may have loaded this time while this one waited.
  if (fileTime == mastheadTime_.load())
    return;
  if (fileTime == failedTime_.load())
    ThrowRememberedFailure();
  try {
    Load(*item, location, fileTime);
  } catch (...) {
    {
      const std::scoped_lock lock(failureLock_);
      failure_ = std::current_exception();
    }
    // Stored after failure_, so a thread that sees this time without the item lock finds an
    // exception to rethrow. While the file keeps this time, Update repeats the failure instead of
    // reading the file again.
    failedTime_.store(fileTime);
    throw;
  }
}

// Called with the item lock held.
void DeploymentMasthead::Load(MastheadItem& item, const FileLocation& location, int64_t fileTime) {
  item.Load(location, kActionSiteTypes);
  const bool wanted = FipsModeWanted(ClientFipsModeConfiguration(item.RequiresFIPSCryptography()));
  if (wanted != CurrentFIPSMode()) {
    // The first load tells which mode is demanded. On a mismatch the collection's entry and the
    // item's signatures are dropped, the mode is applied and the file is loaded again, so that
    // what is kept was loaded after that step. With the library already set up the mode stays as
    // it is, and the second load still happens.
    MastheadCollection::The().DeleteMastheadWithGatherURL(URL(item.HeaderSet().gatherURL.Ref()));
    item.ClearSignatures();
    ApplyMastheadFIPSMode(wanted);
    item.Load(location, kActionSiteTypes);
  }
  // This call and the next acquire item_ again while Update holds it, so its lock must admit the
  // same thread twice.
  SetAllowableHashAlgorithms();
  SetTLSCipherList();
  MastheadCollection::The().Add(item);
  // Remembered only until a load succeeds: a later change back to the failed time reads the file again.
  failedTime_.store(kNoTime);
  mastheadTime_.store(fileTime);
}

MastheadParams DeploymentMasthead::GetParameters() {
  // Held to the end, this guards both the cached parameters and paramsTime_. Update takes the item
  // lock inside it, so code that holds the item lock must not call GetParameters, or two threads
  // could wait for each other.
  const auto params = params_.Acquire();
  try {
    Update();
    const int64_t loaded = mastheadTime_.load();
    if (paramsTime_.Microseconds() != loaded) {
      const MastheadItem item = GetMastheadItem();
      *params = GetMastheadParameters(item);
      // Set after the parameters, so if deriving them throws, the next call tries again.
      paramsTime_ = Instant(loaded);
    }
  } catch (const FileItemError&) {
  }
  // After a FileItemError this is the last set derived, or the initial one if there was none;
  // other exceptions have passed out.
  return *params;
}

MastheadItem DeploymentMasthead::GetMastheadItem() const {
  return *item_.Acquire();
}

void DeploymentMasthead::SetAllowableHashAlgorithms() {
  HashAlgorithms download;
  HashAlgorithms signature;
  try {
    const auto item = item_.Acquire();
    download = item->HeaderSet().GetDownloadHashAlgorithmList();
    signature = item->HeaderSet().GetSignatureHashAlgorithmList();
  } catch (...) {
    Critical("Failed to acquire masthead: " + Diagnostic());
    Critical(U8("Initializing allowable hash algorithms to default."));
    // Both lists are replaced, as the download list may already have been read when the signature
    // list failed.
    download = DefaultHashAlgorithms();
    signature = DefaultHashAlgorithms();
  }
  AllowableHashAlgorithms& allowed = AllowableHashAlgorithms::The();
  if (allowed.GetDownloadAlgorithms() == download && allowed.GetSignatureAlgorithms() == signature)
    return;
  allowed.SetAlgorithms(download, signature);
  LogAllowableHashAlgorithms();
}

void DeploymentMasthead::LogAllowableHashAlgorithms() {
  const AllowableHashAlgorithms& allowed = AllowableHashAlgorithms::The();
  Critical("Signature Algorithms: " + Joined(allowed.GetSignatureAlgorithms()));
  Critical("Download Algorithms: " + Joined(allowed.GetDownloadAlgorithms()));
}

void DeploymentMasthead::SetTLSCipherList() {
  CopiedUString<UTF8> text;
  try {
    text = item_.Acquire()->HeaderSet().tlsCiphers;
  } catch (...) {
    Critical("Failed to acquire masthead: " + Diagnostic());
    Critical(U8("Initializing TLS ciphers to default."));
    text = CopiedUString<UTF8>();
  }
  TLSCipherList& list = TLSCipherList::gTLSCipherList;
  const AutoUString<UTF8> current = list.GetCipherList();
  // An empty text asks for the default list, so it is compared through that list's text, not as an
  // empty string. A match leaves the list alone and logs nothing.
  if (text.IsEmpty() ? current == TLSCipherList::cDefaultCipherList : current == text.Ref())
    return;
  list.SetCipherList(text.Ref());
  LogTLSCipherList();
}

void DeploymentMasthead::LogTLSCipherList() {
  Critical("TLS Cipher List: " +
           EncodingCast<std::string>(TLSCipherList::gTLSCipherList.GetCipherList().Ref()));
}

URL DeploymentMasthead::GatherURL() const {
  return URL(item_.Acquire()->HeaderSet().gatherURL.Ref());
}

uint32_t DeploymentMasthead::SerialNumber() const {
  return item_.Acquire()->HeaderSet().serialNumber;
}

CopiedUString<UTF8> DeploymentMasthead::Organization() const {
  return CopiedUString<UTF8>(item_.Acquire()->HeaderSet().organization.Ref());
}

bool DeploymentMasthead::RequireTLS12() const {
  return item_.Acquire()->HeaderSet().requireTLS12 != 0;
}

PKCS7SignatureSet DeploymentMasthead::TrustedSigners() const {
  return PKCS7SignatureSet(item_.Acquire()->Signatures());
}

void SetEncryptionCertificateLoader(EncryptionCertificateLoader loader) {
  std::shared_ptr<const EncryptionCertificateLoader> next;
  // An empty function leaves next null, which removes the loader; EncryptionCertificate then
  // throws EncryptionCertificateLoaderUnset.
  if (loader)
    next = std::make_shared<const EncryptionCertificateLoader>(std::move(loader));
  const std::scoped_lock lock(g_loaderLock);
  g_loader = std::move(next);
}

AutoX509 DeploymentMasthead::EncryptionCertificate() const {
  std::shared_ptr<const EncryptionCertificateLoader> loader;
  {
    const std::scoped_lock lock(g_loaderLock);
    // The shared pointer keeps this loader alive if another thread replaces it meanwhile, so it
    // can run without the lock and may even set a new loader itself.
    loader = g_loader;
  }
  if (!loader)
    throw EncryptionCertificateLoaderUnset();
  return (*loader)(GetDeploymentMastheadLocation());
}

DeploymentMasthead& TheDeploymentMasthead() {
  // Made on the first call, once even when several threads arrive together; no file is read until
  // Update runs.
  static DeploymentMasthead masthead;
  return masthead;
}
