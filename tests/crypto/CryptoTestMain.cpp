// The main of the test programs of the crypto library and every library above it (qrn_tests in
// cmake/QRN.cmake): the crypto library is set up once, before any environment of the program is, since some
// of those make certificates with it. The programs whose subject is the set-up itself, a state before it or
// FIPS mode keep GoogleTest's main (tests/CMakeLists.txt lists them).

#include <gtest/gtest.h>

#include <exception>
#include <iostream>

#include "crypto/CryptoTestSetUp.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (their discovery at build time) needs no library.
  if (!GTEST_FLAG_GET(list_tests)) {
    try {
      TestSupport::CryptoSetUp().SetUp();
    } catch (const std::exception& e) {
      std::cerr << "The crypto set-up failed: " << e.what() << "\n";
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
