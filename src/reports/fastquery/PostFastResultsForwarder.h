#pragma once

// The fast result forwarder: the in-memory variant of the report forwarder. Each pass takes the waiting fast
// results out of the result store into one report archive held in memory, wrapped encrypted or plain, and
// posts it to the parent with the fast-result content type. A failed post keeps the archive, which is posted
// again unchanged at the next pass; meanwhile new results wait in the store. The loop, the error handling
// and the back-off are the report forwarder's.

#include <functional>
#include <string>

#include "reports/forward/PostResultsForwarder.h"

class PostFastResultsForwarder : public PostResultsForwarder {
public:
  PostFastResultsForwarder(PostResultsFileLocations& locations, const PostResultsForwardingSettings& settings,
                           const UnixPlatform::Event& stop, MutexGuarded<bool>& failureFlag,
                           const HTTPRequester& requester, std::function<Instant()> clock = &Instant::Now);
  ~PostFastResultsForwarder() override;

  // Fills the pending archive from the result store when it is empty.
  void ArchiveSingleResults() override;
  // Posts the pending archive when there is one; emptied once the parent answered 200.
  void ForwardArchivedResults() override;

  // The body of the next post (empty: nothing waits).
  const std::string& PendingArchive() const noexcept { return pending_; }

private:
  std::string pending_;
};
