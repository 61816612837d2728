/*
 * Converts download states and error codes to and from the text of an XML element. States go
 * through the DownloadTargetText functions, while error codes use the name table here.
 */
#include "downloads/DownloadXML.h"

#include <array>
#include <string_view>

#include "core/TextView.h"
#include "downloads/DownloadTargetText.h"
#include "formats/XMLElement.h"
#include "formats/XMLMapping.h"
#include "formats/XMLWriter.h"
#include "log/RequirementFailure.h"

namespace {

// A name's position is its code's numeric value: saving indexes the table and loading casts the
// position back, so "RemovedFromCache" is code 1. Reordering entries would change what saved
// documents mean.
constexpr std::array<const char*, 3> kCodeNames = {"DownloadWhitelistFailure", "RemovedFromCache", "Generic"};

} // namespace

void XMLSave(XMLWriter& writer, DownloadStatus::State state) {
  XMLSave(writer, DownloadStatusToText(state).Ref());
}

void XMLLoad(const XMLElement& element, DownloadStatus::State& state) {
  CopiedUString<UTF8> text;
  XMLLoad(element, text);
  state = TextToDownloadStatus(text.Ref());
}

void XMLSave(XMLWriter& writer, DownloadError::DownloadErrorCode code) {
  // Checked before the table is indexed, since an enum variable can hold a value beyond the last
  // name.
  if (code >= kCodeNames.size())
    ShowRequirementFailure("DownloadError", __LINE__, "false");
  XMLSave(writer, kCodeNames[code]);
}

void XMLLoad(const XMLElement& element, DownloadError::DownloadErrorCode& code) {
  CopiedUString<UTF8> text;
  XMLLoad(element, text);
  const std::string_view value = TextView::StdView(text.Ref());
  for (uint32_t i = 0; i < kCodeNames.size(); ++i) {
    if (value == kCodeNames[i]) {
      code = static_cast<DownloadError::DownloadErrorCode>(i);
      return;
    }
  }
  ShowRequirementFailure("DownloadError", __LINE__, "false");
}
