/*
 * Turns a verification code into the exception class for that number, by table for 2 to 32 and
 * directly for 50; any other code becomes the generic error carrying it.
 */
#include "crypto/X509VerifyErrors.h"

#include <array>
#include <cstddef>
#include <utility>

namespace {

template <int N>
[[noreturn]] void Throw() {
  throw X509VerifyError<N>();
}

template <int... I>
constexpr auto MakeThrowers(std::integer_sequence<int, I...>) {
  // Index 0 throws code 2 and index 30 code 32, so the sequence length, this offset and the range
  // check must change together.
  return std::array<void (*)(), sizeof...(I)>{&Throw<I + 2>...};
}

} // namespace

void ThrowX509VerifyError(int code) {
  static constexpr auto throwers = MakeThrowers(std::make_integer_sequence<int, 31>());
  if (code >= 2 && code <= 32)
    throwers[static_cast<std::size_t>(code - 2)]();
  if (code == 50)
    Throw<50>();
  throw X509VerifyGenericError(code);
}
