#include "relay/ParentRequestSettings.h"

ThrottleSettingsSource::~ThrottleSettingsSource() = default;
