#include "downloads/DownloadSourceLoop.h"

#include <string>

#include "core/TextView.h"
#include "downloads/DownloadSettingsProvider.h"
#include "net/URLPath.h"

namespace {

ConstData Decimal(const std::string& digits) {
  return TextView::Bytes(digits);
}

} // namespace

DownloadSourceLoop::DownloadSourceLoop(const DownloadRequestTarget& target,
                                       const DownloadSettingsProvider& settings, const NullOr<URL>& parent)
    : target_(target), settings_(settings), parent_(parent) {
  ++*this;
}

URL DownloadSourceLoop::MirrorURL(const URL& parent, const DownloadRequestTarget& target) {
  URLBuilder builder(parent);
  URLPathBuilder path = builder.Path();
  path.Add(U8("kvmirror")).Add(U8("downloads"));
  if (target.IsDynamic()) {
    const OpenSSLHashValue& hash = target.Hashes().front();
    const AutoUString<UTF8> name = hash.GetAlgorithmName();
    path.Add(name.Ref()).Add(TextView::Bytes(hash.AsHexString()));
  } else {
    const std::string action = std::to_string(target.Action()->Value());
    path.Add(Decimal(action));
    if (target.IsIndexed())
      path.Add(Decimal(std::to_string(*target.Index())));
    else
      path.Add(Decimal("dl_" + action));
  }
  path.End();
  return builder.Finish();
}

DownloadSourceLoop& DownloadSourceLoop::operator++() {
  if (done_)
    return *this;
  if (target_.IsURLRequest())
    NextURLRequest();
  else
    NextIndexedOrDynamic();
  return *this;
}

void DownloadSourceLoop::NextIndexedOrDynamic() {
  if (step_ == 0) {
    step_ = ParentMirror;
    if (parent_ && settings_.DownloadFromParent()) {
      current_ = MirrorURL(*parent_, target_);
      return;
    }
  }
  if (step_ == ParentMirror && target_.Url() && settings_.DownloadFromInternet()) {
    step_ = OwnURL;
    current_ = *target_.Url();
    return;
  }
  done_ = true;
}

void DownloadSourceLoop::NextURLRequest() {
  if (step_ == 0 && parent_) {
    step_ = ParentMirror;
    current_ = MirrorURL(*parent_, target_);
    return;
  }
  done_ = true;
}
