#pragma once

// The heartbeat task's walk over the keys it took, apart from the table that serves each key: no real
// connection can be made to throw on a heartbeat, so the test of the walk's failure handling gives it a
// serve that does.

#include <functional>
#include <set>

#include "notify/PersistentConnectionTable.h"
#include "platform/Event.h"

namespace PersistentConnectionPasses {

// Serves the keys in order until the stop event is set. A key whose serve throws costs only itself: at
// "debug" "Persistent connection keep alive ping failed for client <id>", and the walk goes on.
void HeartbeatPass(const std::set<ConnectionKey>& keys, const UnixPlatform::Event& stop,
                   const std::function<void(const ConnectionKey&)>& serve);

} // namespace PersistentConnectionPasses
