#pragma once

// The seven collapsible settings sections of the diagnostics page. Each row is "<li>label: value</li>";
// labels and values are HTML-escaped alike (a label may one day carry a setting's name). Rows that show
// running objects (the server configuration, the upload manager, the upload time-out) read those objects;
// the others read the settings store while the page is built, so a changed file shows at the next page.
//
// A row whose object is missing or whose setting cannot be read (a number setting holding text, a getter
// that throws) reads "unavailable"; the rest of the page is still built.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"
#include "core/UString.h"

class GatherOptionsManager;
class HTTPServerConfiguration;
class PostFileOptionsManager;
class PostResultsConfiguration;

inline constexpr std::string_view kDiagnosticsUnavailable = "unavailable";

struct DiagnosticsRow {
  std::string label;
  // Written and escaped already.
  std::string value;
};

// A list of a section: an optional caption written before its first row, then the rows.
struct DiagnosticsRowList {
  std::string caption;
  std::vector<DiagnosticsRow> rows;
};

// The value writers of the page: unsigned decimal, flags 0 and 1, escaped text, time intervals divided and
// truncated in the unit named.
std::string DiagnosticsNumber(uint64_t value);
std::string DiagnosticsFlag(bool value);
std::string DiagnosticsText(std::string_view text);
// The same, appended to the text: a page of many values builds without a string for each.
void AppendDiagnosticsText(std::string& out, std::string_view text);
std::string DiagnosticsSeconds(TimeInterval interval);
std::string DiagnosticsMinutes(TimeInterval interval);
std::string DiagnosticsMilliseconds(TimeInterval interval);

// The row of the label with the written value; "unavailable" when the writer throws.
DiagnosticsRow DiagnosticsRowOf(std::string_view label, const std::function<std::string()>& value);

// A client-style number setting: the default when absent or empty, nothing when it holds no number.
std::optional<uint32_t> DiagnosticsNumberSetting(std::string_view application, std::string_view section,
                                                 std::string_view name, uint32_t defaultValue);

// The frame: a collapsed body of lists under a toggle that calls toggle_visibility with the id.
std::string DiagnosticsSettingsSection(std::string_view id, std::string_view title,
                                       const std::vector<DiagnosticsRowList>& lists);

std::string RelayControlSettingsSection();
// Null: the rows of the server read "unavailable" (WriteMiniDumps is a setting and still shows).
std::string HTTPServerSettingsSection(const HTTPServerConfiguration* configuration);
std::string GatherSettingsSection(const GatherOptionsManager* options);
std::string PostResultsSettingsSection(const PostResultsConfiguration& configuration);
// Builds its own override-free client register configuration.
std::string ClientRegisterSettingsSection();
// The last two rows come from the running upload manager, or read "not applicable on root server".
std::string UploadManagerSettingsSection(const PostFileOptionsManager* options);
std::string QuerySettingsSection();
