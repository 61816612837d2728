#include "net/TLSCipherList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Text;

const char* const kDefault = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP";

std::string Local(const AutoUString<Local8Bit>& text) {
  return std::string(text.begin(), text.end());
}

UStringRef<UTF8> View(const std::string& text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text.data());
  return UStringRef<UTF8>(b, b + text.size());
}

// Read while this file's statics are initialised, in whatever order the files' initialisers run.
const std::string kReadAtStaticInitialisation = Text(TLSCipherList::gTLSCipherList.GetCipherList().Ref());

class TLSCipherListTest : public ::testing::Test {
protected:
  void TearDown() override { TLSCipherList::gTLSCipherList.SetCipherList(U8("")); }
};

TEST_F(TLSCipherListTest, StartsAsTheDefaultAndEmptyTextRestoresIt) {
  EXPECT_EQ(kReadAtStaticInitialisation, kDefault);
  TLSCipherList& list = TLSCipherList::gTLSCipherList;
  EXPECT_EQ(Text(list.GetCipherList().Ref()), kDefault);
  list.SetCipherList(U8("ECDHE+AESGCM:!aNULL"));
  EXPECT_EQ(Text(list.GetCipherList().Ref()), "ECDHE+AESGCM:!aNULL");
  EXPECT_EQ(Local(list.GetLocalCipherList()), "ECDHE+AESGCM:!aNULL");
  list.SetCipherList(U8(""));
  EXPECT_EQ(Text(list.GetCipherList().Ref()), kDefault);
  EXPECT_EQ(Local(list.GetLocalCipherList()), kDefault);
}

TEST_F(TLSCipherListTest, ANewObjectHoldsTheDefaultOfItsOwn) {
  TLSCipherList own;
  TLSCipherList::gTLSCipherList.SetCipherList(U8("ECDHE+AESGCM"));
  EXPECT_EQ(Text(own.GetCipherList().Ref()), kDefault);
  own.SetCipherList(U8("AES256"));
  EXPECT_EQ(Text(own.GetCipherList().Ref()), "AES256");
  EXPECT_EQ(Text(TLSCipherList::gTLSCipherList.GetCipherList().Ref()), "ECDHE+AESGCM");
}

// Readers only ever see one of the two lists whole while a writer swaps them.
TEST_F(TLSCipherListTest, ReadersSeeOneWholeListWhileAWriterAlternates) {
  // Longer than the inline room of a string, so that a torn read would mix two heap blocks.
  const std::string first = std::string(kDefault) + ":!CAMELLIA:!ARIA:!SHA1:!SHA256:!SHA384:@STRENGTH";
  const std::string second = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL:!MD5:!DSS";
  TLSCipherList& list = TLSCipherList::gTLSCipherList;
  list.SetCipherList(View(first));
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0}, writes{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        const std::string seen =
            i % 2 == 0 ? Text(list.GetCipherList().Ref()) : Local(list.GetLocalCipherList());
        if (seen != first && seen != second)
          ++torn;
        ++reads;
      }
    });
  std::thread writer([&] {
    for (bool flip = false; !stop.load(); flip = !flip) {
      list.SetCipherList(View(flip ? first : second));
      ++writes;
    }
  });
  // Until enough of both have happened: the lock lets readers in first, so on a loaded machine the writer's
  // turns come late.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((writes.load() < 100 || reads.load() < 1000) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  writer.join();
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(writes.load(), 1);
}

} // namespace
