/*
 * Holds the rules for what counts as a download target, and the equality and order of targets and
 * answers. The factories all go through the one checking constructor, so a newly built target is
 * of exactly one kind: a whole list, an indexed entry or a dynamic file. Both operator< functions
 * compare field by field over the same fields as their operator==, so neither value sorts before
 * the other exactly when the two are equal, as sorted containers need. A field added to one must
 * be added to the other.
 */
#include "downloads/DownloadRequestTarget.h"

#include <algorithm>
#include <utility>

#include "core/TextView.h"

namespace {

bool HashListsEqual(const std::vector<OpenSSLHashValue>& a, const std::vector<OpenSSLHashValue>& b) {
  // The sizes come first because this form of std::equal reads as many elements from b as a has,
  // which would run past the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace

DownloadRequestTarget::DownloadRequestTarget(NullOr<ActionID> action, NullOr<uint32_t> index,
                                             std::vector<OpenSSLHashValue> hashes,
                                             NullOr<unsigned long long> size, NullOr<URL> url)
    : action_(std::move(action)), index_(std::move(index)), hashes_(std::move(hashes)),
      size_(std::move(size)), url_(std::move(url)) {
  // The kind tests read the members, not the parameters, which have been moved from by now.
  if (!IsURLRequest() && !IsIndexed() && !IsDynamic())
    throw NotADownloadRequestTarget();
}

DownloadRequestTarget DownloadRequestTarget::URLRequest(ActionID action) {
  return DownloadRequestTarget(action, {}, {}, {}, {});
}

DownloadRequestTarget DownloadRequestTarget::Indexed(ActionID action, uint32_t index, const URL& url,
                                                     const NullOr<OpenSSLHashValue>& hash,
                                                     const NullOr<unsigned long long>& size) {
  std::vector<OpenSSLHashValue> hashes;
  // Without a hash the list stays empty. The target is still valid, since IsIndexed asks for
  // neither hash nor size.
  if (hash)
    hashes.push_back(*hash);
  return DownloadRequestTarget(action, index, std::move(hashes), size, url);
}

DownloadRequestTarget DownloadRequestTarget::Dynamic(ActionID action,
                                                     const std::vector<OpenSSLHashValue>& hashes,
                                                     unsigned long long size, const URL& url) {
  return DownloadRequestTarget(action, {}, hashes, size, url);
}

DownloadRequestTarget DownloadRequestTarget::Dynamic(ActionID action, const OpenSSLHashValue& hash,
                                                     unsigned long long size, const URL& url) {
  return DownloadRequestTarget(action, {}, std::vector<OpenSSLHashValue>{hash}, size, url);
}

bool DownloadRequestTarget::IsURLRequest() const noexcept {
  // Everything but the action must be absent: an action with only a size or only a hash is of no
  // kind and is refused.
  return action_ && !index_ && !url_ && hashes_.empty() && !size_;
}

bool DownloadRequestTarget::IsIndexed() const noexcept {
  return action_ && index_ && url_;
}

bool DownloadRequestTarget::IsDynamic() const noexcept {
  // The absent index keeps this kind apart from an indexed target, which may also carry hashes and
  // a size.
  return action_ && !index_ && url_ && !hashes_.empty() && size_;
}

bool operator==(const DownloadRequestTarget& a, const DownloadRequestTarget& b) {
  return NullOrEqual(a.action_, b.action_) && HashListsEqual(a.hashes_, b.hashes_) &&
         NullOrEqual(a.size_, b.size_) && NullOrEqual(a.index_, b.index_) && NullOrEqual(a.url_, b.url_);
}

bool operator<(const DownloadRequestTarget& a, const DownloadRequestTarget& b) {
  if (!NullOrEqual(a.action_, b.action_))
    return NullOrLessThan(a.action_, b.action_);
  // An empty hash list sorts before a filled one, whereas an absent size, index or url sorts after
  // a present one. For one action, an indexed target with index 0 and no hash or size ties with
  // the URL request up to the index, then sorts first because its index is present.
  if (!HashListsEqual(a.hashes_, b.hashes_))
    return std::lexicographical_compare(a.hashes_.begin(), a.hashes_.end(), b.hashes_.begin(),
                                        b.hashes_.end());
  if (!NullOrEqual(a.size_, b.size_))
    return NullOrLessThan(a.size_, b.size_);
  if (!NullOrEqual(a.index_, b.index_))
    return NullOrLessThan(a.index_, b.index_);
  return NullOrLessThan(a.url_, b.url_);
}

DownloadResponse::DownloadResponse(const DownloadRequestTarget& target, Status status)
    : action_(target.Action()), index_(target.Index()), status_(status) {
  // Only the first hash goes into the answer; for a target without hashes hash_ stays null, and
  // front() on the empty list would be undefined.
  if (!target.Hashes().empty())
    hash_ = target.Hashes().front();
}

DownloadResponse::DownloadResponse(const NullOr<ActionID>& action, const NullOr<uint32_t>& index,
                                   const NullOr<OpenSSLHashValue>& hash, Status status)
    : hash_(hash), action_(action), index_(index), status_(status) {}

bool operator==(const DownloadResponse& a, const DownloadResponse& b) {
  return NullOrEqual(a.hash_, b.hash_) && NullOrEqual(a.action_, b.action_) &&
         NullOrEqual(a.index_, b.index_) && a.status_ == b.status_;
}

bool operator<(const DownloadResponse& a, const DownloadResponse& b) {
  // The hash leads here, not the action as for targets, so answers without a hash come last
  // whatever their action.
  if (!NullOrEqual(a.hash_, b.hash_))
    return NullOrLessThan(a.hash_, b.hash_);
  if (!NullOrEqual(a.action_, b.action_))
    return NullOrLessThan(a.action_, b.action_);
  if (!NullOrEqual(a.index_, b.index_))
    return NullOrLessThan(a.index_, b.index_);
  return static_cast<int32_t>(a.status_) < static_cast<int32_t>(b.status_);
}

bool operator==(const DownloadError& a, const DownloadError& b) {
  // Both code and text count: two errors with the same code but different wording are unequal.
  return a.code_ == b.code_ && TextView::StdView(a.text_.Ref()) == TextView::StdView(b.text_.Ref());
}
