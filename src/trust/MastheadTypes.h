#pragma once

// The kinds of masthead, told apart by the registrar certificate of the signer's chain.

#include <cstdint>

// A set of masthead types (the bits below), and one type (one bit, or 0 for none recognised).
using MastheadTypeSet = uint32_t;
using MastheadType = uint32_t;

// Bits of a MastheadTypeSet.
namespace MastheadTypes {
constexpr uint32_t Enterprise = 1;
constexpr uint32_t ActionSite = 2;
constexpr uint32_t EvaluationActionSite = 4;
constexpr uint32_t Consumer = 8;
} // namespace MastheadTypes
