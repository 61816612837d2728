#pragma once

// Typed reading of the library's untyped stacks (its STACK_OF lists) through the resolved entry points.

#include "crypto/CryptoFunctions.h"

namespace CryptoStacks {

// The number of elements; 0 for a null stack.
template <class T>
int Count(T* stack) {
  return stack == nullptr ? 0 : CryptoLib::OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(stack));
}

// The element at the index, as the element type E.
template <class E, class T>
E* At(T* stack, int index) {
  return static_cast<E*>(CryptoLib::OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(stack), index));
}

} // namespace CryptoStacks
