#include "diagnostics/RelayStatusDocumentReceiver.h"

#include <limits>

#include "core/Numerals.h"
#include "formats/JSONMapping.h"
#include "formats/JSONValue.h"

namespace {

bool Is(const std::string& key, const char* name) {
  return key == name;
}

} // namespace

void RelayStatusDocumentReceiver::Throw(Failure failure) {
  switch (failure) {
  case Failure::Missing:
    throw NoSuchJSONValue();
  case Failure::TooLarge:
    throw NumeralTooLarge();
  case Failure::TooManySites:
    throw RelayStatusTooManySites();
  default:
    throw JSONTypeMismatch();
  }
}

void RelayStatusDocumentReceiver::BeginDocument() {
  level_ = 0;
  skip_ = 0;
  rootSeen_ = false;
  nullRoot_ = false;
}

void RelayStatusDocumentReceiver::EndDocument() {
  if (!rootSeen_)
    throw NoJSONValue();
}

void RelayStatusDocumentReceiver::BeginKey() {
  inKey_ = true;
  key_.clear();
}

void RelayStatusDocumentReceiver::EndKey() {
  inKey_ = false;
  if (skip_ > 0)
    return;
  if (level_ == 2)
    member_ = Is(key_, "ComputerID") ? Member::ComputerID
              : Is(key_, "Status")   ? Member::Status
                                     : Member::Other;
  else if (level_ == 4)
    siteMember_ = Is(key_, "SiteURL")       ? Member::SiteURL
                  : Is(key_, "SiteVersion") ? Member::SiteVersion
                                            : Member::Other;
}

void RelayStatusDocumentReceiver::BeginString() {
  if (skip_ == 0 && level_ == 4 && siteMember_ == Member::SiteURL) {
    urlSeen_ = true;
    urlFailure_ = Failure::None;
    url_.clear();
    collecting_ = true;
    return;
  }
  Scalar(Kind::String, 0);
}

void RelayStatusDocumentReceiver::Receive(const UStringRef<UTF8>& text) {
  if (inKey_)
    key_.append(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
  else if (collecting_)
    url_.append(reinterpret_cast<const char*>(text.begin()), text.SizeInUnits());
}

void RelayStatusDocumentReceiver::Open(bool object) {
  if (skip_ > 0) {
    ++skip_;
    return;
  }
  switch (level_) {
  case 0:
    rootSeen_ = true;
    if (object)
      throw JSONTypeMismatch();
    level_ = 1;
    return;
  case 1:
    // The entries before stay read, as the tree reader leaves them.
    if (!object)
      throw JSONTypeMismatch();
    idSeen_ = statusSeen_ = false;
    idFailure_ = statusFailure_ = Failure::None;
    statusSites_.clear();
    member_ = Member::Other;
    level_ = 2;
    return;
  case 2:
    if (member_ == Member::Status) {
      statusSeen_ = true;
      statusSites_.clear();
      statusFailure_ = object ? Failure::TypeMismatch : Failure::None;
      if (!object) {
        level_ = 3;
        return;
      }
    } else if (member_ == Member::ComputerID) {
      idSeen_ = true;
      idFailure_ = Failure::TypeMismatch;
    }
    skip_ = 1;
    return;
  case 3:
    if (statusFailure_ == Failure::None && !object)
      statusFailure_ = Failure::TypeMismatch;
    if (statusFailure_ != Failure::None) {
      skip_ = 1;
      return;
    }
    urlSeen_ = versionSeen_ = false;
    urlFailure_ = versionFailure_ = Failure::None;
    siteMember_ = Member::Other;
    level_ = 4;
    return;
  default:
    if (siteMember_ == Member::SiteURL) {
      urlSeen_ = true;
      urlFailure_ = Failure::TypeMismatch;
    } else if (siteMember_ == Member::SiteVersion) {
      versionSeen_ = true;
      versionFailure_ = Failure::TypeMismatch;
    }
    skip_ = 1;
    return;
  }
}

void RelayStatusDocumentReceiver::Close() {
  if (skip_ > 0) {
    --skip_;
    return;
  }
  switch (level_) {
  case 2:
    EndEntry();
    break;
  case 4:
    EndSite();
    break;
  default:
    break;
  }
  --level_;
}

void RelayStatusDocumentReceiver::Scalar(Kind kind, long long value) {
  if (skip_ > 0)
    return;
  switch (level_) {
  case 0:
    rootSeen_ = true;
    if (kind != Kind::Null)
      throw JSONTypeMismatch();
    nullRoot_ = true;
    return;
  case 1:
    throw JSONTypeMismatch();
  case 2:
    if (member_ == Member::ComputerID) {
      idSeen_ = true;
      idFailure_ = kind != Kind::Integer ? Failure::TypeMismatch
                   : value < 0           ? Failure::TooLarge
                                         : Failure::None;
      id_ = static_cast<unsigned long long>(value);
    } else if (member_ == Member::Status) {
      statusSeen_ = true;
      statusSites_.clear();
      statusFailure_ = Failure::TypeMismatch;
    }
    return;
  case 3:
    if (statusFailure_ == Failure::None)
      statusFailure_ = Failure::TypeMismatch;
    return;
  default:
    if (siteMember_ == Member::SiteURL) {
      urlSeen_ = true;
      urlFailure_ = Failure::TypeMismatch;
    } else if (siteMember_ == Member::SiteVersion) {
      versionSeen_ = true;
      versionFailure_ = kind != Kind::Integer                                       ? Failure::TypeMismatch
                        : value < 0 || value > std::numeric_limits<uint32_t>::max() ? Failure::TooLarge
                                                                                    : Failure::None;
      version_ = static_cast<uint32_t>(value);
    }
    return;
  }
}

// The tree reader's order: the URL, the site's place in the map (the bound), then the version.
void RelayStatusDocumentReceiver::EndSite() {
  Failure failure = urlSeen_ ? urlFailure_ : Failure::Missing;
  if (failure == Failure::None) {
    const CopiedUString<UTF8> url(EncodingCast<UStringRef<UTF8>>(url_));
    const auto found = statusSites_.find(url);
    if (found == statusSites_.end() && statusSites_.size() >= kRelayStatusSiteLimit)
      failure = Failure::TooManySites;
    else if (!versionSeen_ || versionFailure_ != Failure::None)
      failure = versionSeen_ ? versionFailure_ : Failure::Missing;
    else if (found != statusSites_.end())
      found->second = version_;
    else
      statusSites_.emplace(url, version_);
  }
  statusFailure_ = failure;
}

// The tree reader's order: the computer ID, its entry, then the sites, added to those of an earlier entry
// of the same computer.
void RelayStatusDocumentReceiver::EndEntry() {
  Failure failure = idSeen_ ? idFailure_ : Failure::Missing;
  if (failure == Failure::None) {
    SiteVersionMap& sites = entries_[id_];
    failure = statusSeen_ ? statusFailure_ : Failure::Missing;
    if (failure == Failure::None) {
      for (auto& site : statusSites_)
        sites[site.first] = site.second;
      if (sites.size() > kRelayStatusSiteLimit)
        failure = Failure::TooManySites;
    }
  }
  if (failure != Failure::None)
    Throw(failure);
}
