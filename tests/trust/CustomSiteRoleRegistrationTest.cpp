/*
 * Checks that the two custom site role types are registered with OpenSSL once each when sixteen
 * threads first use them together. The main thread prepares a certificate with the user role
 * without causing a registration, then releases all threads at once and compares what each one
 * saw.
 */
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/PrivateObjects.h"
#include "trust/CustomSiteRoles.h"
#include "trust/GatheredContentTestSupport.h"

namespace {

// Alone in its program: the first use of the role types in this process is by the threads.
TEST(CustomSiteRoleRegistrationTest, ThreadsFirstUseRegistersEachTypeOnce) {
  TestSupport::TempDir dir;
  const int userNID = QRNRoleCustomSiteUserNID();
  const int ownerNID = QRNRoleCustomSiteOwnerNID();
  TestSupport::MakeECKey(dir / "key.pem");
  TestSupport::MakeCertificate(dir / "key.pem", "/CN=Operator", dir / "cert.pem",
                               "-addext '" + TestSupport::Deployment::RoleLine(userNID, "s") + "'");
  AutoX509 certificate = TestSupport::LoadCertificate(dir / "cert.pem");
  // Shows that asking for the identifiers and loading the certificate registered nothing, so the
  // first use is left to the threads.
  ASSERT_EQ(CustomSiteRolesTesting::RegistrationCount(), 0u);
  ASSERT_EQ(X509V3_EXT_get_nid(userNID), nullptr);

  constexpr int kThreads = 16;
  // Each thread counts itself down and yields until the count is zero, so none starts before all
  // sixteen are running.
  std::atomic<int> waiting{kThreads};
  // The start values differ from the expected results, which exposes a slot never written. Each
  // thread writes only its own elements, so no lock is needed.
  std::vector<int> granted(kThreads, -1), owners(kThreads, 0), users(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0)
        std::this_thread::yield();
      granted[i] = GrantsRole(certificate.Get(), QRNRole(userNID, TestSupport::TextRef("s"))) ? 1 : 0;
      owners[i] = QRNCustomSiteOwnerRoleExtension();
      users[i] = QRNCustomSiteUserRoleExtension();
    });
  for (std::thread& thread : threads)
    thread.join();

  EXPECT_EQ(CustomSiteRolesTesting::RegistrationCount(), 2u);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(granted[i], 1) << i;
    EXPECT_EQ(owners[i], ownerNID) << i;
    EXPECT_EQ(users[i], userNID) << i;
  }
  EXPECT_NE(ownerNID, userNID);
  EXPECT_NE(X509V3_EXT_get_nid(userNID), nullptr);
  EXPECT_NE(X509V3_EXT_get_nid(ownerNID), nullptr);
}

} // namespace
