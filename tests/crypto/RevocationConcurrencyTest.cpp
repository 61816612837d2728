/*
 * Stresses the saving and first use of revocation stores from several threads and from a killed
 * process. One test saves, reloads and adds to a shared store at once, another kills a saving
 * child after growing delays, and the last has sixteen threads make the first offers to the
 * process-wide store. A saved file is judged by loading it back, and where its content matters by
 * comparing Write() forms, so a mixed file matches neither store. The fixture supplies two
 * authorities whose certificates serve as signers.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CRLTestSupport.h"
#include "crypto/IndirectRevocation.h"
#include "crypto/RevocationFile.h"
#include "crypto/X509CRL.h"
#include "crypto/X509RevocationStore.h"
#include "crypto/X509Stack.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::LoadCertificate;
using TestSupport::LoadCRL;
using TestSupport::TestCA;

class RevocationConcurrencyTest : public ::testing::Test {
protected:
  void SetUp() override {
    caX = std::make_unique<TestCA>(dir / "x", "/CN=CA-X");
    caY = std::make_unique<TestCA>(dir / "y", "/CN=CA-Y");
    x = LoadCertificate(caX->CertFile());
    y = LoadCertificate(caY->CertFile());
    signers = CreateX509Stack();
    PushX509(signers, x.Get());
    PushX509(signers, y.Get());
  }

  // Lists of both authorities with later and later last updates, each revoking one more serial.
  std::vector<std::string> MakeLists(int count) {
    // The serials are not cleared between lists, so list i revokes 1000 to 1000 + i.
    std::vector<std::string> files, serials;
    for (int i = 0; i < count; ++i) {
      serials.push_back(std::to_string(1000 + i));
      // The index becomes the day of January 2024: i = 8 gives 20240109000000Z and i = 9 gives
      // 20240110000000Z. The count must therefore stay at 31 or less.
      const std::string when =
          "202401" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1) + "000000Z";
      files.push_back((i % 2 == 0 ? caX : caY)->GenCRL(serials, when));
    }
    return files;
  }

  // Whatever a save left, it loads whole.
  static bool Loads(const FileLocation& file) {
    X509RevocationStore loaded;
    try {
      LoadRevocations(file, loaded);
    } catch (...) {
      return false;
    }
    return !loaded.IsEmpty();
  }

  // Declared ahead of the authorities, which work in its subdirectories, so it is destroyed after
  // them.
  TestSupport::TempDir dir;
  std::unique_ptr<TestCA> caX, caY;
  AutoX509 x, y;
  AutoX509Stack signers;
};

TEST_F(RevocationConcurrencyTest, SavesWhileAddingAlwaysLeaveAWholeFile) {
  const std::vector<std::string> files = MakeLists(12);
  std::vector<AutoX509_CRL> lists;
  for (const std::string& f : files)
    lists.push_back(LoadCRL(f));
  const FileLocation file((dir / "RevocationList.pem").c_str());
  X509RevocationStore store;
  store.Add(lists[0].Get(), signers.Get());
  StoreRevocations(file, store);

  std::atomic<bool> adding{true};
  std::atomic<int> failures{0}, saves{0};
  auto saver = [&] {
    // Goes on until the adder is done and the two savers together have made at least 40 saves, so
    // a fast adder does not end the test early.
    while (adding.load() || saves.load() < 40) {
      StoreRevocations(file, store);
      ++saves;
      if (!Loads(file))
        ++failures;
    }
  };
  std::thread a(saver), b(saver);
  // From the second round on, old lists are offered after newer ones, and the store must not fall
  // back to them.
  std::thread c([&] {
    for (int round = 0; round < 5; ++round)
      for (AutoX509_CRL& list : lists)
        store.Add(list.Get(), signers.Get());
    adding = false;
  });
  c.join();
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  StoreRevocations(file, store);
  X509RevocationStore loaded;
  LoadRevocations(file, loaded);
  EXPECT_EQ(loaded.Write(), store.Write());
  // The newest of each authority: the last two lists.
  AutoX509_CRLStack kept = loaded.GetRevocationStack();
  EXPECT_EQ(X509_CRLStackCount(kept.Get()), 2);
  // Exit status 1 from test -e means that no temporary file remains.
  EXPECT_EQ(TestSupport::RunTool("test -e " + (dir / "RevocationList.pem.tmp")).status, 1);
}

TEST_F(RevocationConcurrencyTest, ASaverKilledMidwayLeavesAWholeFile) {
  const std::vector<std::string> files = MakeLists(10);
  const FileLocation file((dir / "RevocationList.pem").c_str());
  X509RevocationStore small, large;
  AutoX509_CRL first = LoadCRL(files[0]);
  small.Add(first.Get(), signers.Get());
  for (const std::string& f : files) {
    AutoX509_CRL list = LoadCRL(f);
    large.Add(list.Get(), signers.Get());
  }
  StoreRevocations(file, small);

  for (int round = 0; round < 20; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must not return into the test runner, so it saves until the kill ends it.
      // Switching between two contents makes a mix of them detectable.
      for (;;) {
        StoreRevocations(file, large);
        StoreRevocations(file, small);
      }
    }
    // The wait grows from 1,000 to 14,300 microseconds over the 20 rounds, so the kill can land at
    // different points of a save.
    usleep(static_cast<useconds_t>(1000 + 700 * round));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Shows that the signal ended the child and that it had not stopped by itself, for example
    // through an exception.
    ASSERT_TRUE(WIFSIGNALED(status));
    X509RevocationStore loaded;
    LoadRevocations(file, loaded);
    const std::string form = loaded.Write();
    EXPECT_TRUE(form == small.Write() || form == large.Write()) << "round " << round;
  }
  // A later save in a whole process still replaces what a killed one left.
  StoreRevocations(file, large);
  X509RevocationStore loaded;
  LoadRevocations(file, loaded);
  EXPECT_EQ(loaded.Write(), large.Write());
}

// The pointers are borrowed: the test keeps the owning objects alive until the child has finished.
struct FirstOffers {
  std::vector<std::string> ders;
  X509* x = nullptr;
  X509* leaf = nullptr;
};

// In a fresh process, so the extension types are registered by the racing threads themselves.
int SixteenThreadsOfferFirst(void* arg) {
  const FirstOffers& offers = *static_cast<FirstOffers*>(arg);
  std::atomic<bool> go{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Spins until the last thread has been created, so that the offers start as close together
      // as possible.
      while (!go.load()) {
      }
      try {
        const std::string& der = offers.ders[static_cast<size_t>(i) % offers.ders.size()];
        AutoX509_CRL crl = CreateX509_CRL();
        ConstBuffer in(ConstData(der.data(), static_cast<uint32_t>(der.size())));
        ReadX509_CRL(in, crl.Get());
        AutoX509Stack stack = CreateX509Stack();
        PushX509(stack, offers.x);
        X509RevocationStore::The().Add(crl.Get(), stack.Get());
      } catch (...) {
        // An exception leaving the thread function would end the process, so it is counted
        // instead.
        ++errors;
      }
    });
  go = true;
  for (std::thread& t : threads)
    t.join();
  if (errors.load() != 0)
    return 1;
  AutoX509_CRLStack all = X509RevocationStore::The().GetRevocationStack();
  // The lists offered all come from one authority, so one survives whatever order they arrive in.
  if (X509_CRLStackCount(all.Get()) != 1)
    return 2;
  if (!X509RevocationStore::The().IsRevoked(offers.leaf, offers.x))
    return 3;
  if (SupportingCertificatesExtension() <= 0 || QRNIndirectRevocationExtension() <= 0)
    return 4;
  return 0;
}

TEST_F(RevocationConcurrencyTest, SixteenThreadsRaceTheFirstOffer) {
  // The serial matches the "1234" in the lists below, which is what makes the leaf count as
  // revoked.
  const std::string leafFile = caX->Issue("/CN=leaf", 0x1234);
  FirstOffers offers;
  for (const char* when : {"20240101000000Z", "20240102000000Z", "20240103000000Z"})
    offers.ders.push_back(TestSupport::ReadWholeFile(caX->GenCRL({"1234"}, when)));
  AutoX509 leaf = LoadCertificate(leafFile);
  offers.x = x.Get();
  offers.leaf = leaf.Get();
  EXPECT_EQ(TestSupport::RunInChild({}, SixteenThreadsOfferFirst, &offers), 0);
}

} // namespace
