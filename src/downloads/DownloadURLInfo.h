#pragma once

// The one reader of the paths below the download base ("/kvmirror/downloads"): a file by its digest, an
// action's download list, one indexed file of an action or the action's completeness. The source loop
// writes the same forms when it fetches from a parent, so a relay reads the paths its children build.
// Paths come from any peer: a path that is not one of the forms is kind 0, never an error.

#include <cstdint>

#include "core/DebuggableException.h"
#include "core/Holders.h"
#include "core/Identifiers.h"
#include "crypto/Digest.h"
#include "net/URLPath.h"

class NoSuchDownloadURLComponent : public DebuggableException {};

class DownloadURLInfo {
public:
  enum Kind : uint32_t { NotADownload = 0, URLRequest = 1, IndexedDownload = 2, DynamicDownload = 3 };

  // A component longer than this is no part of a download path (no digest or number is that long).
  static constexpr uint32_t kMaxComponentLength = 128;

  DownloadURLInfo() = default;
  // path against base, both absolute or both relative; components compare as raw text.
  DownloadURLInfo(const URLPath& path, const URLPath& base);

  Kind GetKind() const noexcept { return kind_; }
  // NoSuchDownloadURLComponent when the kind has no such part.
  ActionID Action() const;
  uint32_t Index() const;
  const OpenSSLHashValue& Hash() const;

private:
  void Parse(const URLPath& path, const URLPath& base);

  Kind kind_ = NotADownload;
  NullOr<ActionID> action_;
  NullOr<uint32_t> index_;
  NullOr<OpenSSLHashValue> hash_;
};
