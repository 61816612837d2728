#pragma once

// The contents octets (no tag, no length) of the deployment's private object-identifier arcs. These values
// are part of the file formats: every certificate, CRL and signed message of the deployment that carries one
// of the private objects uses them, so they never change.

#include <cstdint>

namespace PrivateArcs {

// 1.3.6.1.4.1.51473, the main arc.
inline constexpr uint8_t kRightKelvarPath[8] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0x92, 0x11};
// 1.3.6.1.4.1.51474: a second arc under which some of the same components were issued.
inline constexpr uint8_t kWrongKelvarPath[8] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x83, 0x92, 0x12};
// 1.3.6.1.3.51, the experimental arc.
inline constexpr uint8_t kExperimentalKelvarPath[5] = {0x2B, 0x06, 0x01, 0x03, 0x33};

} // namespace PrivateArcs
