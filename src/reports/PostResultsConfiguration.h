#pragma once

// The report configuration: the one object through which report handling learns where report files go,
// which numbered file comes next, whether and where carbon copies are kept, how reports are forwarded and
// with which keys they are decrypted. The endpoint owns one for its life; its request threads and both
// forwarder threads use it at once. The collection directories and the request time-out are fixed at
// construction; every other setting is read again at each call, so a change counts without a restart.
//
// Locks: the key lock (recursive: the reload steps run inside the public operations that hold it) comes
// before the process-wide carbon-copy table's lock and the process-wide keys-watch queue's lock, never the
// reverse. The counters guard their own numbers.
//
// The settings read on every request (the raw carbon-copy paths and the buffer limits) are kept and read
// again only when the settings store's generation moved; the keys directory is watched through the kernel,
// so that a look costs one read of the watch queue while nothing changed. All configurations share one watch
// queue: a configuration made and dropped per request then costs no queue of its own.
//
// Every directory made here is made 0700, with every missing parent; existing ones keep their bits.

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Holders.h"
#include "core/Time.h"
#include "core/UString.h"
#include "crypto/EncryptionCredentials.h"
#include "crypto/OpenSSLHolders.h"
#include "platform/FileLocation.h"
#include "reports/PostResultsFileCounter.h"
#include "reports/PostResultsFileLocations.h"
#include "reports/PostResultsForwardingSettings.h"

// Makes the directory and its missing parents 0700 (the file-creation mask applied as well); existing
// levels keep their bits. The report code's directories hold other computers' reports and the keys.
void ForceReportDirectoryExistence(const FileLocation& directory);

class KeysDirectoryWatch;

class PostResultsConfiguration final : public PostResultsFileLocations, public PostResultsForwardingSettings {
public:
  // Reads the collection directories (made 0700 by the gather settings) and the request time-out, makes the
  // counters (the collection counters also past the numbers of their input carbon-copy directories), loads
  // the keys and the masthead's certificate. The keys directory's creation and loading errors pass.
  // `clock` (the monotonic time by default) measures the certificate's age.
  explicit PostResultsConfiguration(std::function<TimeMark()> clock = {});
  ~PostResultsConfiguration() override;
  PostResultsConfiguration(const PostResultsConfiguration&) = delete;
  PostResultsConfiguration& operator=(const PostResultsConfiguration&) = delete;

  // PostResultsFileLocations. The forwarding, temporary and debug directories are the children
  // "ForwardingBufferDir", "TemporaryDir" and "Debug" of the normal collection directory.
  FileLocation TemporaryDirectory() const override;
  FileLocation NormalCollectionDirectory() const override;
  FileLocation FastCollectionDirectory() const override;
  FileLocation ForwardingDirectory() const override;
  FileLocation DebugDirectory() const override;
  // "CarbonCopyPath", "QueryCarbonCopyPath" (native), "RawCarbonCopyPath", "QueryRawCarbonCopyPath"
  // (client-style): null when empty or when the directory cannot be made. A directory that failed is not
  // tried (nor logged) again until its setting changes or InvalidateCarbonCopy runs; one that worked before
  // an invalidation is tried at every use until it works again.
  NullOr<FileLocation> NormalInputCarbonCopyDirectory() const override;
  NullOr<FileLocation> FastInputCarbonCopyDirectory() const override;
  NullOr<FileLocation> NormalRawCarbonCopyDirectory() const override;
  NullOr<FileLocation> FastRawCarbonCopyDirectory() const override;
  FileLocation NextNormalCollectionDirectoryFile() override;
  FileLocation NextFastCollectionDirectoryFile() override;
  FileLocation NextForwardingDirectoryFile() override;
  // The raw counter is made on first need over the directory then configured (past its numbers), and
  // dropped when the setting becomes empty.
  NullOr<FileLocation> NextNormalRawCarbonDirectoryFile() override;
  NullOr<FileLocation> NextFastRawCarbonDirectoryFile() override;

  // PostResultsForwardingSettings: "ResultTimeLimit" seconds (3), "ResultSizeLimit" and
  // "QueryResultSizeLimit" bytes (1048576), "ParentRelayURL" (""), "PostTimeoutSeconds" (600).
  TimeInterval ForwardingInterval() const override;
  uint64_t ForwardingSizeLimit() const override;
  uint64_t FastQuestionForwardingSizeLimit() const override;
  CopiedUString<UTF8> ForwardingURL() const override;
  TimeInterval ForwardingTimeout() const override;
  // Null while no decryption key is held (reports then go unencrypted) or the masthead carries no
  // certificate; else a copy of the masthead's certificate, read again when older than 60 seconds.
  AutoX509 EncryptionRecipient() const override;
  // AES-256 in CBC mode.
  const EVP_CIPHER* EncryptionCipher() const override;
  // True while a decryption key is held (the keys directory reloaded first when it changed).
  bool EncryptionRequired() const override;

  // "TimeoutSeconds" (300) as read at construction.
  TimeInterval RequestTimeout() const noexcept { return requestTimeout_; }
  // "BufferDirectoryMaxSize" (3145728), "BufferDirectoryMaxCount" (10000) and their fast twins.
  uint32_t GetBufferDirectoryMaxSize() const;
  uint32_t GetBufferDirectoryMaxCount() const;
  uint32_t GetFastBufferDirectoryMaxSize() const;
  uint32_t GetFastBufferDirectoryMaxCount() const;

  // Every carbon-copy directory is tried again at its next use.
  static void InvalidateCarbonCopy();

  // Deep copies of the keys (they stay valid after a later reload), reloaded first when their directory
  // changed.
  std::vector<EncryptionCredentials> DecryptionRecipients() const;
  // Makes the keys directory when missing, watches it afresh and loads every key in it.
  void ReloadDecryptionConfiguration() const;
  void ReloadDecryptionConfigurationIfNecessary() const;
  // The masthead's certificate replaces the one held (a failure is logged at "critical" and keeps it); the
  // certificate's age starts again either way.
  void ReloadEncryptionCertFromMasthead() const;

private:
  // The settings of one generation of the settings store.
  struct SettingsSnapshot {
    uint64_t generation = 0;
    CopiedUString<UTF8> normalRawPath;
    CopiedUString<UTF8> fastRawPath;
    uint32_t maxSize = 0;
    uint32_t maxCount = 0;
    uint32_t fastMaxSize = 0;
    uint32_t fastMaxCount = 0;
  };
  std::shared_ptr<const SettingsSnapshot> CurrentSettings() const;
  NullOr<FileLocation> RawCarbonDirectoryFile(bool fast, std::unique_ptr<PostResultsFileCounter>& counter,
                                              std::atomic<bool>& held);

  const FileLocation normalDirectory_;
  const FileLocation fastDirectory_;
  PostResultsFileCounter normalCounter_;
  PostResultsFileCounter fastCounter_;
  PostResultsFileCounter forwardingCounter_;
  TimeInterval requestTimeout_;
  const std::function<TimeMark()> clock_;

  mutable std::mutex settingsLock_;
  mutable std::shared_ptr<const SettingsSnapshot> settings_;
  // Whether each raw counter exists, so that a request without raw copies need not take the key lock.
  std::atomic<bool> normalRawHeld_{false};
  std::atomic<bool> fastRawHeld_{false};

  // Guards everything below.
  mutable std::recursive_mutex keyLock_;
  std::unique_ptr<PostResultsFileCounter> normalRawCounter_;
  std::unique_ptr<PostResultsFileCounter> fastRawCounter_;
  mutable std::vector<EncryptionCredentials> keys_;
  mutable std::unique_ptr<KeysDirectoryWatch> keysWatcher_;
  mutable AutoX509 certificate_;
  mutable TimeMark certificateLoaded_;
};

namespace PostResultsConfigurationTesting {
// Forgets every carbon-copy directory tried so far. For tests only.
void ClearCarbonCopyTable();
} // namespace PostResultsConfigurationTesting
