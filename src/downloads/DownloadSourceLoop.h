#pragma once

// The places one download target may come from, in the order they are tried: the parent relay's download
// mirror (in the path form for the target's kind, which every relay's mirror endpoint reads), then the
// file's own URL outside the deployment. The two settings that allow either are asked again at every
// advance, so a change counts from the next source on. An action's download list only ever comes from the
// parent.

#include <cstdint>

#include "core/Holders.h"
#include "downloads/DownloadRequestTarget.h"
#include "net/URL.h"

class DownloadSettingsProvider;

class DownloadSourceLoop {
public:
  enum Source : uint32_t { ParentMirror = 1, OwnURL = 2 };

  // Advances once: the first source, or done, is set on return.
  DownloadSourceLoop(const DownloadRequestTarget& target, const DownloadSettingsProvider& settings,
                     const NullOr<URL>& parent);

  DownloadSourceLoop& operator++();

  bool Done() const noexcept { return done_; }
  // Valid while not done.
  const URL& CurrentURL() const noexcept { return current_; }
  // Which source CurrentURL is.
  Source CurrentSource() const noexcept { return static_cast<Source>(step_); }

  // The parent's mirror path of a target: "kvmirror/downloads/{action}/{index}", ".../{algorithm}/{hex}" or
  // ".../{action}/dl_{action}", after the parent URL's own path.
  static URL MirrorURL(const URL& parent, const DownloadRequestTarget& target);

private:
  void NextIndexedOrDynamic();
  void NextURLRequest();

  DownloadRequestTarget target_;
  const DownloadSettingsProvider& settings_;
  NullOr<URL> parent_;
  uint32_t step_ = 0;
  bool done_ = false;
  URL current_;
};
