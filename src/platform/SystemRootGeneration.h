#pragma once

// Tells readers that keep locations made below the system root (see SystemLocation in
// platform/FileOperations.h) when that root was moved.

#include <cstdint>

namespace UnixPlatform {

// Moves on whenever FileOperationsTesting::SetSystemRoot moves the root.
uint64_t SystemRootGeneration() noexcept;

} // namespace UnixPlatform
