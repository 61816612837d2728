#include "downloads/DownloadMirrorStatus.h"

#include <sys/stat.h>

#include <array>
#include <string>
#include <string_view>

#include "core/TextView.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadState.h"
#include "downloads/DownloadTargetText.h"
#include "downloads/DownloadVerification.h"
#include "downloads/DownloadXML.h"
#include "formats/XMLElement.h"
#include "formats/XMLMapping.h"
#include "formats/XMLWriter.h"
#include "log/RequirementFailure.h"
#include "text/TimeText.h"

namespace {

constexpr std::array<const char*, 4> kStateNames = {"Failed", "Ready", "InProgress", "Pending"};
constexpr int64_t kMinute = 60000000;

NullOr<unsigned long long> ProgressFileSize(const FileLocation& file) {
  struct stat info {};
  if (::stat(std::string(TextView::StdView(file.PathRef())).c_str(), &info) != 0)
    return 0ULL;
  return static_cast<unsigned long long>(info.st_size);
}

// One report line of a target, or nothing when the state holds no status for it.
NullOr<DownloadMirrorDownload> ReportDownload(const DownloadRequestTarget& target,
                                              const DownloadSettingsProvider& settings,
                                              const DownloadCache& cache, const DownloadState& state,
                                              Instant now) {
  const NullOr<DownloadStatus> status = state.GetStatus(target);
  if (!status)
    return {};
  NullOr<unsigned long long> total;
  if (target.IsIndexed() && target.Size().IsNull())
    total = state.GetContentLength(*target.Action(), *target.Index());
  else if (!target.IsURLRequest())
    total = target.Size();
  const uint32_t retryLimit = settings.RetryLimit();
  const bool available = IsDownloadAvailable(target, state, cache);
  NullOr<unsigned long long> bytes;
  NullOr<uint32_t> minutes;
  if (available) {
    bytes = total;
  } else if (status->GetState() == DownloadStatus::FAILED && status->retryCount < retryLimit) {
    const int64_t left = (settings.RetryInterval() - (now - status->timestamp)).Microseconds();
    minutes = static_cast<uint32_t>((left > 0 ? left / kMinute : 0) + 1);
  } else if (status->GetState() == DownloadStatus::DOWNLOADING) {
    bytes = ProgressFileSize(settings.ProgressFileLocation(target));
  }
  return DownloadMirrorDownload(target, *status, available, bytes, total, minutes, retryLimit);
}

// The text as XML 1.0 takes it: each byte that does not start a strict UTF-8 sequence of an allowed
// character (tab, LF, CR, from U+0020 on, without U+FFFE and U+FFFF) becomes U+FFFD. A state written by
// any program may hold such bytes, and one of them would make the whole document unreadable.
std::string XMLCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
        out += static_cast<char>(c);
      else
        out += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    std::size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, value = c & 0x1Fu, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, value = c & 0x0Fu, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, value = c & 0x07u, least = 0x10000;
    }
    bool good = length != 0 && static_cast<std::size_t>(end - p) >= length;
    for (std::size_t i = 1; good && i < length; ++i) {
      good = (p[i] & 0xC0u) == 0x80u;
      value = (value << 6) | (p[i] & 0x3Fu);
    }
    good = good && value >= least && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF) &&
           value != 0xFFFE && value != 0xFFFF;
    if (good) {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  return out;
}

void SaveText(XMLWriter& writer, const UStringRef<UTF8>& text) {
  const std::string_view view = TextView::StdView(text);
  bool plain = true;
  for (const char c : view)
    plain = plain && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
  if (plain)
    XMLSave(writer, text);
  else
    XMLSave(writer, TextView::Ref(XMLCharacters(view)));
}

template <class Save>
void Element(XMLWriter& writer, const char* name, Save save) {
  writer.BeginElement(name);
  save();
  writer.EndElement();
}

template <std::unsigned_integral N>
void IntegerElement(XMLWriter& writer, const char* name, N value) {
  Element(writer, name, [&] { XMLSaveInteger(writer, value); });
}

template <std::unsigned_integral N>
void IntegerElement(XMLWriter& writer, const char* name, const NullOr<N>& value) {
  if (value)
    IntegerElement(writer, name, *value);
}

} // namespace

DownloadMirrorDownload::DownloadMirrorDownload()
    : target(DownloadRequestTarget::URLRequest(ActionID(0))),
      status(DownloadStatus::NEW, Instant::Now(), 0, NullOr<DownloadError>()) {}

DownloadMirrorDownload::DownloadMirrorDownload(const DownloadRequestTarget& target,
                                               const DownloadStatus& status, bool available,
                                               const NullOr<unsigned long long>& bytesDownloaded,
                                               const NullOr<unsigned long long>& totalBytes,
                                               const NullOr<uint32_t>& minutesToNextRetry,
                                               uint32_t retryLimit)
    : target(target), status(status), available(available), bytesDownloaded(bytesDownloaded),
      totalBytes(totalBytes), minutesToNextRetry(minutesToNextRetry), retryLimit(retryLimit) {}

DownloadMirrorActionStatus::DownloadMirrorActionStatus() : action(0), date(Instant::Jan_1_1904_GMT()) {}

DownloadMirrorActionStatus::DownloadMirrorActionStatus(ActionID action, EnumState state,
                                                       const UStringRef<UTF8>& error, bool isActive,
                                                       Instant date,
                                                       std::vector<DownloadMirrorDownload> downloads)
    : action(action), state(state), error(error), isActive(isActive), date(date),
      downloads(std::move(downloads)) {}

DownloadMirrorActionStatus GetActionStatus(ActionID action, const DownloadSettingsProvider& settings,
                                           const DownloadCache& cache, const DownloadState& state) {
  const Instant now = Instant::Now();
  const std::vector<DownloadRequestTarget> indexed = state.GetIndexedDownloads(action);
  std::vector<DownloadMirrorDownload> downloads;
  for (const DownloadRequestTarget& target : indexed)
    if (NullOr<DownloadMirrorDownload> one = ReportDownload(target, settings, cache, state, now))
      downloads.push_back(std::move(*one));
  for (const DownloadRequestTarget& target : state.GetLast20DynamicDownloads(action))
    if (NullOr<DownloadMirrorDownload> one = ReportDownload(target, settings, cache, state, now))
      downloads.push_back(std::move(*one));

  Instant date = Instant::Jan_1_1970_GMT();
  std::string error;
  bool failed = false;
  bool active = false;
  for (const DownloadMirrorDownload& download : downloads) {
    if (download.status.timestamp > date)
      date = download.status.timestamp;
    if (download.status.GetState() == DownloadStatus::FAILED) {
      error += "Error downloading {";
      error += TextView::StdView(DownloadRequestTargetToText(download.target).Ref());
      error += "}: ";
      error += download.status.error ? TextView::StdView(download.status.error->Text()) : "(unspecified)";
      error += "\r\n";
      failed = true;
    } else if (download.status.GetState() == DownloadStatus::DOWNLOADING) {
      active = true;
    }
  }
  DownloadMirrorActionStatus::EnumState overall = DownloadMirrorActionStatus::Pending;
  if (active)
    overall = DownloadMirrorActionStatus::InProgress;
  else if (failed)
    overall = DownloadMirrorActionStatus::Failed;
  else if (AllIndexedDownloadsAvailable(action, state, indexed, cache))
    overall = DownloadMirrorActionStatus::Ready;
  return {action, overall, TextView::Ref(error), active, date, std::move(downloads)};
}

void CreateDownloadReport(std::vector<DownloadMirrorActionStatus>& report,
                          const DownloadSettingsProvider& settings, const DownloadCache& cache,
                          const DownloadState& state) {
  for (const ActionID action : state.GetAllActionIDs())
    report.push_back(GetActionStatus(action, settings, cache, state));
}

void XMLSave(XMLWriter& writer, DownloadMirrorActionStatus::EnumState state) {
  if (state >= kStateNames.size())
    ShowRequirementFailure("DownloadMirrorActionStatus", __LINE__, "false");
  XMLSave(writer, kStateNames[state]);
}

void XMLLoad(const XMLElement& element, DownloadMirrorActionStatus::EnumState& state) {
  const std::string_view text = TextView::StdView(element.GetValue());
  for (uint32_t i = 0; i < kStateNames.size(); ++i) {
    if (text == kStateNames[i]) {
      state = static_cast<DownloadMirrorActionStatus::EnumState>(i);
      return;
    }
  }
  ShowRequirementFailure("DownloadMirrorActionStatus", __LINE__, "false");
}

void XMLSave(XMLWriter& writer, const Instant& when) {
  const auto text = TimeToText(when, TimeZone());
  writer.WriteString(UStringRef<UTF8>(text.Start(), text.Start() + text.Length()));
}

void XMLSave(XMLWriter& writer, const DownloadError& error) {
  Element(writer, "ErrorCode", [&] { XMLSave(writer, error.Code()); });
  Element(writer, "ErrorString", [&] { SaveText(writer, error.Text()); });
}

void XMLSave(XMLWriter& writer, const DownloadStatus& status) {
  Element(writer, "State", [&] { XMLSave(writer, status.GetState()); });
  Element(writer, "Timestamp", [&] { XMLSave(writer, status.timestamp); });
  IntegerElement(writer, "RetryCount", status.retryCount);
  if (status.error)
    Element(writer, "Error", [&] { XMLSave(writer, *status.error); });
}

void XMLSave(XMLWriter& writer, const DownloadRequestTarget& target) {
  if (target.Action())
    IntegerElement(writer, "ActionID", target.Action()->Value());
  IntegerElement(writer, "Index", target.Index());
  for (const OpenSSLHashValue& hash : target.Hashes())
    Element(writer, "Hashes", [&] { XMLSave(writer, hash); });
  IntegerElement(writer, "Size", target.Size());
  if (target.Url())
    Element(writer, "URL", [&] { SaveText(writer, target.Url()->UTextWithFragment()); });
}

void XMLSave(XMLWriter& writer, const DownloadMirrorDownload& download) {
  Element(writer, "DownloadRequestTarget", [&] { XMLSave(writer, download.target); });
  Element(writer, "Status", [&] { XMLSave(writer, download.status); });
  Element(writer, "Available", [&] { XMLSave(writer, download.available); });
  IntegerElement(writer, "BytesDownloaded", download.bytesDownloaded);
  IntegerElement(writer, "TotalBytes", download.totalBytes);
  IntegerElement(writer, "MinutesToNextRetry", download.minutesToNextRetry);
  IntegerElement(writer, "RetryLimit", download.retryLimit);
}

void XMLSave(XMLWriter& writer, const DownloadMirrorActionStatus& status) {
  IntegerElement(writer, "ActionID", status.action.Value());
  Element(writer, "State", [&] { XMLSave(writer, status.state); });
  Element(writer, "Error", [&] { SaveText(writer, status.error.Ref()); });
  Element(writer, "IsActive", [&] { XMLSave(writer, status.isActive); });
  Element(writer, "Date", [&] { XMLSave(writer, status.date); });
  for (const DownloadMirrorDownload& download : status.downloads)
    Element(writer, "Downloads", [&] { XMLSave(writer, download); });
}
