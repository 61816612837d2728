/*
 * Decides whether a downloaded file may enter the cache and whether a target can already be
 * served. VerifyAndMoveToCache compares digests first, then the size, then records both for an
 * indexed target and moves the file last, so a mismatch throws before the state or the cache is
 * changed. The availability functions build on IsDownloadAvailable, which combines what
 * DownloadState has recorded with what the cache holds. The hash recorded for an indexed target is
 * therefore what later makes it count as available.
 */
#include "downloads/DownloadVerification.h"

#include <string>

#include "core/TextView.h"
#include "crypto/HashAlgorithm.h"
#include "downloads/DownloadCache.h"
#include "log/RequirementFailure.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "trust/AllowableHashAlgorithms.h"
#include "trust/MappedHashValue.h"

namespace {

// Called just before a mismatch is thrown: an error from the deletion must not replace the hash or
// size failure that the caller is meant to see.
void DeleteIgnoringErrors(const FileLocation& file) {
  try {
    ForceNonexistence(file);
  } catch (...) {
  }
}

std::string Name(const OpenSSLHashValue& hash) {
  return std::string(TextView::StdView(hash.GetAlgorithmName().Ref()));
}

// The file's digest of the expected value's algorithm: from the pair for SHA-1
// and SHA-256, read from the file for the other four.
OpenSSLHashValue ActualDigest(const OpenSSLHashValue& expected, const FileLocation& file,
                              const MappedOpenSSLHashValue& pair) {
  const long nid = expected.GetAlgorithm();
  if (nid == HashAlgorithmNID::kSHA1 || nid == HashAlgorithmNID::kSHA256)
    return pair.GetHash(expected);
  return HashFile(file, EVPInitializer::The().Get(nid), 0);
}

} // namespace

void ThrowDownloadHashMismatch(const OpenSSLHashValue& expected, const OpenSSLHashValue& actual) {
  const std::string message = "Requested " + Name(expected) + " " + expected.AsHexString() +
                              " does not match actual " + Name(actual) + " " + actual.AsHexString();
  throw DownloadHashFailure(TextView::Ref(message));
}

void ThrowDownloadSizeMismatch(unsigned long long expected, unsigned long long actual) {
  const std::string message =
      "Requested size " + std::to_string(expected) + " does not match actual size " + std::to_string(actual);
  throw DownloadSizeFailure(TextView::Ref(message));
}

void VerifyAndMoveToCache(const DownloadRequestTarget& target, const FileLocation& file, DownloadState& state,
                          DownloadCache& cache, const NullOr<OpenSSLHashValue>& known) {
  if (target.IsURLRequest())
    ShowRequirementFailure("VerifyAndMoveToCache", __LINE__, "!target.IsURLRequest()");
  // A known digest of another algorithm would leave the pair empty: then both
  // are read from the file.
  const bool usable = known && !known->IsEmpty() &&
                      (known->GetAlgorithm() == HashAlgorithmNID::kSHA1 ||
                       known->GetAlgorithm() == HashAlgorithmNID::kSHA256);
  const MappedOpenSSLHashValue pair(file, usable ? known : NullOr<OpenSSLHashValue>());

  std::vector<OpenSSLHashValue> expected;
  // An indexed target without a recorded hash has nothing to compare here; its hash is recorded
  // further down, and a later call for the same target is compared with that.
  if (target.IsDynamic()) {
    expected = target.Hashes();
  } else if (NullOr<OpenSSLHashValue> recorded = state.GetHash(*target.Action(), *target.Index())) {
    expected.push_back(*recorded);
  }
  for (const OpenSSLHashValue& hash : expected) {
    if (hash.IsEmpty())
      continue;
    // One mismatch is enough to reject: a file whose SHA-1 matches but whose listed SHA-256
    // differs is deleted.
    const OpenSSLHashValue actual = ActualDigest(hash, file, pair);
    if (!(actual == hash)) {
      DeleteIgnoringErrors(file);
      ThrowDownloadHashMismatch(hash, actual);
    }
  }

  const NullOr<unsigned long long> size =
      target.IsDynamic() ? target.Size() : state.GetSize(*target.Action(), *target.Index());
  const FileItem item(file);
  const uint64_t actualSize = item.Size();
  // An unknown size is not compared. With 1000 expected and 998 bytes on disk, the file is deleted
  // and the failure names both numbers.
  if (size && *size != actualSize) {
    DeleteIgnoringErrors(file);
    ThrowDownloadSizeMismatch(*size, actualSize);
  }

  if (target.IsIndexed()) {
    const CopiedUString<UTF8> weakest = AllowableHashAlgorithms::WeakestHashAlgorithmFromList(
        AllowableHashAlgorithms::The().GetDownloadAlgorithms());
    // The weakest algorithm allowed for downloads picks the digest to record: SHA-256 if that is
    // the weakest, SHA-1 in every other case.
    const bool sha256 = OpenSSLHashValue::GetAlgorithmByName(weakest.Ref()) == HashAlgorithmNID::kSHA256;
    state.SetHash(*target.Action(), *target.Index(), sha256 ? pair.GetSHA256() : pair.GetSHA1());
    state.SetSize(*target.Action(), *target.Index(), actualSize);
  }
  // Must stay last, because the digests and the size above are read from the file at its present
  // path.
  cache.MoveIntoCache(file, pair);
}

bool IsDownloadAvailable(const DownloadRequestTarget& target, const DownloadState& state,
                         const DownloadCache& cache) {
  if (target.IsURLRequest()) {
    const NullOr<DownloadStatus> status = state.GetStatus(target);
    return status && status->GetState() == DownloadStatus::COMPLETED;
  }
  if (target.IsIndexed()) {
    const NullOr<OpenSSLHashValue> hash = state.GetHash(*target.Action(), *target.Index());
    return hash && cache.HasFile(*hash);
  }
  // One hash found in the cache is enough here, whereas verification needs all of them to match. A
  // target with no hashes is not available.
  for (const OpenSSLHashValue& hash : target.Hashes())
    if (cache.HasFile(hash))
      return true;
  return false;
}

bool AllIndexedDownloadsAvailable(ActionID action, const DownloadState& state,
                                  const std::vector<DownloadRequestTarget>& targets,
                                  const DownloadCache& cache) {
  // Comes before the loop because an action whose list has not arrived may have no targets yet,
  // and an empty loop would report it as complete.
  if (!IsDownloadAvailable(DownloadRequestTarget::URLRequest(action), state, cache))
    return false;
  for (const DownloadRequestTarget& target : targets)
    if (!IsDownloadAvailable(target, state, cache))
      return false;
  return true;
}

bool AllIndexedDownloadsAvailable(ActionID action, const DownloadState& state, const DownloadCache& cache) {
  return AllIndexedDownloadsAvailable(action, state, state.GetIndexedDownloads(action), cache);
}

std::vector<DownloadRequestTarget> IndexedDownloadsToQueue(ActionID action, const DownloadState& state) {
  const DownloadRequestTarget list = DownloadRequestTarget::URLRequest(action);
  const NullOr<DownloadStatus> status = state.GetStatus(list);
  // A missing status counts like an unfinished one: the list itself has to be fetched before the
  // action's indexed targets can be queued.
  if (status && status->GetState() == DownloadStatus::COMPLETED)
    return state.GetIndexedDownloads(action);
  return {list};
}
