#pragma once

// The checksum of a many-part site version, used where a single number must stand for the version (mirror
// folder names, gather requests), and the test whether two site versions are the same.

#include <cstdint>

#include "core/ManyVersion.h"

// CRC-32 (core/Checksum.h) of the parts without trailing zeroes, each as 4 bytes least significant first;
// the zero version gives 0.
uint32_t CRC(ConstManyVersionRef version) noexcept;

// A site version is a plain number and a many-part version that may be the zero version. When both
// many-part versions are the zero version the plain numbers decide; otherwise only the many-part versions.
bool SameVersions(uint32_t a, ConstManyVersionRef manyA, uint32_t b, ConstManyVersionRef manyB) noexcept;
