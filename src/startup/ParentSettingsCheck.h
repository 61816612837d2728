#pragma once

// A child relay names its parent in five settings of three shapes: the registration endpoint, the report
// and gather endpoints, and the parent's base URL (downloads, mirror fetches, uploads go below it). A relay
// where some are set and others not, or whose base URL names an endpoint, passes only part of its traffic
// up; the start says so in one line.

#include <string>
#include <vector>

struct ParentSetting {
  std::string name;  // as the log names it: group and setting
  std::string value; // for the log: without user information, escaped
  bool set = false;
  bool namesEndpoint = false; // a base URL whose path ends in ".exe"
};

// The five settings as the configuration holds them now.
std::vector<ParentSetting> ReadParentSettings();
// The line naming each setting and what it holds when they disagree, else the empty text.
std::string ParentSettingsDisagreement(const std::vector<ParentSetting>& settings);
// Logs that line (level "critical") when there is one.
void LogParentSettingsDisagreement();
