#pragma once

// The throttle settings a requester to the parent is made with, as the gather options would answer them; by
// default no throttle at all. Header-only and free of GoogleTest, for the fuzz targets and benches as well.

#include <cstdint>
#include <string>

#include "relay/ParentRequestSettings.h"

namespace TestSupport {

// Like the gather options it is read again only when the settings changed: a test that changes it writes a
// setting too.
class ThrottleSettings : public ThrottleSettingsSource {
public:
  uint32_t GetDownloadLimitBytesPerSecond() const override { return limit; }
  AutoUString<UTF8> GetThrottleGroup() const override {
    return MakeUString(EncodingCast<UStringRef<UTF8>>(group));
  }
  bool GetDynamicThrottleEnabled() const override { return dynamic; }
  uint32_t GetDynamicThrottleMaxBytesPerSecond() const override { return maximum; }
  uint32_t GetDynamicThrottleMinBytesPerSecond() const override { return minimum; }
  uint32_t GetDynamicThrottlePercentage() const override { return percentage; }

  uint32_t limit = 0;
  std::string group = "ipaddress";
  bool dynamic = false;
  uint32_t maximum = 4294967295u;
  uint32_t minimum = 0;
  uint32_t percentage = 0;
};

} // namespace TestSupport
