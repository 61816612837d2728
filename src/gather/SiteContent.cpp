#include "gather/SiteGatherContext.h"

void SiteGatherContext::ProcessSingleSite(const STDFileList& list, const FileListHeaderSet& headers) const {
  static_cast<void>(list);
  static_cast<void>(headers);
}

void SiteGatherContext::ProcessManySite(const STDFileList& list, const FileListHeaderSet& headers) const {
  static_cast<void>(list);
  static_cast<void>(headers);
}
