// Random request paths through the download path reader. Every kind's parts are within their limits and
// only its own parts are present; a path read as a download writes back (in the form the source loop
// writes) to a path read the same. The first byte chooses whether the input follows the base, so that
// most inputs reach past it.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/TextView.h"
#include "crypto/HashAlgorithm.h"
#include "downloads/DownloadURLInfo.h"

namespace {

const std::string kBase = "/kvmirror/downloads";

template <class F>
bool Throws(F f) {
  try {
    f();
  } catch (const NoSuchDownloadURLComponent&) {
    return true;
  }
  return false;
}

DownloadURLInfo Read(const std::string& path) {
  return DownloadURLInfo(URLPath(TextView::Ref(path)), URLPath(TextView::Ref(kBase)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzSupport::InitializeCrypto();
  using FuzzSupport::Check;
  if (size == 0)
    return 0;
  std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 4 != 0)
    path = kBase + "/" + path;
  const DownloadURLInfo info = Read(path);
  switch (info.GetKind()) {
  case DownloadURLInfo::NotADownload:
    Check(Throws([&] { info.Action(); }) && Throws([&] { info.Index(); }) && Throws([&] { info.Hash(); }));
    break;
  case DownloadURLInfo::URLRequest: {
    Check(info.Action().Value() != 0);
    Check(Throws([&] { info.Index(); }) && Throws([&] { info.Hash(); }));
    const std::string a = std::to_string(info.Action().Value());
    const DownloadURLInfo again = Read(kBase + "/" + a + "/dl_" + a);
    Check(again.GetKind() == DownloadURLInfo::URLRequest && again.Action() == info.Action());
    break;
  }
  case DownloadURLInfo::IndexedDownload: {
    Check(info.Action().Value() != 0);
    Check(Throws([&] { info.Hash(); }));
    const DownloadURLInfo again =
        Read(kBase + "/" + std::to_string(info.Action().Value()) + "/" + std::to_string(info.Index()));
    Check(again.GetKind() == DownloadURLInfo::IndexedDownload && again.Action() == info.Action() &&
          again.Index() == info.Index());
    break;
  }
  case DownloadURLInfo::DynamicDownload: {
    Check(Throws([&] { info.Action(); }) && Throws([&] { info.Index(); }));
    const OpenSSLHashValue& hash = info.Hash();
    Check(!hash.IsEmpty() && hash.Length() <= OpenSSLHashValue::kMaxLength);
    const long nid = hash.GetAlgorithm();
    Check(IsValidHashAlgorithmNID(nid));
    if (nid == HashAlgorithmNID::kSHA1)
      Check(hash.Length() == 20);
    if (nid == HashAlgorithmNID::kSHA256)
      Check(hash.Length() == 32);
    const std::string written = kBase + "/" + std::string(TextView::StdView(hash.GetAlgorithmName().Ref())) +
                                "/" + hash.AsHexString();
    const DownloadURLInfo again = Read(written);
    Check(again.GetKind() == DownloadURLInfo::DynamicDownload && again.Hash() == hash &&
          again.Hash().GetAlgorithm() == nid);
    break;
  }
  default:
    Check(false);
  }
  return 0;
}
