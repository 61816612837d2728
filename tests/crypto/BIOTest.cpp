#include "crypto/BIO.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/CryptoFunctions.h"
#include "support/StreamTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Bytes;

struct StringWriter : DataWriter {
  DataWriter& operator<<(ConstData bytes) override {
    if (fail)
      throw std::runtime_error("writer refused");
    text.append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    return *this;
  }
  std::string text;
  bool fail = false;
};

struct ThrowingReader : DataReader {
  void Reset() override {}
  bool Finished() const override {
    if (throwOnFinished)
      throw std::runtime_error("reader broken");
    return false;
  }
  DataReader& operator>>(Buffer&) override { throw std::runtime_error("reader broken"); }
  using DataReader::operator>>;
  bool throwOnFinished = false;
};

TEST(BIOTest, MemoryBIOReadsInPlaceAndEndsWithAFailure) {
  const std::string text = "hello, world";
  AutoBIO bio = NewBIO(Bytes(text));
  unsigned char storage[5];
  Buffer buffer(Data(storage, storage + sizeof storage));
  bio.Get() >> buffer;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(storage), buffer.WrittenLength()), "hello");
  // A full buffer reads nothing and does not fail.
  bio.Get() >> buffer;
  EXPECT_EQ(buffer.WrittenLength(), 5u);
  std::string rest;
  for (;;) {
    buffer.Reset();
    try {
      bio.Get() >> buffer;
    } catch (const BIOReadFailed&) {
      break;
    }
    rest.append(reinterpret_cast<const char*>(storage), buffer.WrittenLength());
  }
  EXPECT_EQ(rest, ", world");

  AutoBIO empty = NewBIO(ConstData());
  buffer.Reset();
  EXPECT_THROW(empty.Get() >> buffer, BIOReadFailed);
}

TEST(BIOTest, ReadingBIOOverAReader) {
  TestSupport::TrickleReader reader("abcdefghij", 3);
  AutoBIO bio = NewReadingBIO(reader);
  EXPECT_EQ(CryptoLib::BIO_ctrl(bio.Get(), BIO_CTRL_EOF, 0L, nullptr), 0);
  EXPECT_EQ(CryptoLib::BIO_ctrl(bio.Get(), BIO_CTRL_PENDING, 0L, nullptr), 1);
  std::string got;
  char chunk[8];
  int n;
  while ((n = CryptoLib::BIO_read(bio.Get(), chunk, static_cast<int>(sizeof chunk))) > 0)
    got.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, "abcdefghij");
  EXPECT_EQ(CryptoLib::BIO_ctrl(bio.Get(), BIO_CTRL_EOF, 0L, nullptr), 1);
  EXPECT_EQ(CryptoLib::BIO_ctrl(bio.Get(), BIO_CTRL_PENDING, 0L, nullptr), 0);
  EXPECT_EQ(CryptoLib::BIO_ctrl(bio.Get(), BIO_CTRL_RESET, 0L, nullptr), 0);
}

TEST(BIOTest, ThrowingStreamsStopAtTheBIO) {
  ThrowingReader reader;
  AutoBIO in = NewReadingBIO(reader);
  char chunk[4];
  EXPECT_EQ(CryptoLib::BIO_read(in.Get(), chunk, 4), -1);
  unsigned char storage[4];
  Buffer buffer(Data(storage, storage + 4));
  EXPECT_THROW(in.Get() >> buffer, BIOReadFailed);
  reader.throwOnFinished = true;
  EXPECT_EQ(CryptoLib::BIO_ctrl(in.Get(), BIO_CTRL_EOF, 0L, nullptr), 0);
  EXPECT_EQ(CryptoLib::BIO_read(in.Get(), chunk, 4), -1);

  StringWriter writer;
  writer.fail = true;
  AutoBIO out = NewWritingBIO(writer);
  EXPECT_EQ(CryptoLib::BIO_write(out.Get(), "abc", 3), -1);
  EXPECT_EQ(CryptoLib::BIO_puts(out.Get(), "abc"), -1);
  EXPECT_THROW(out.Get() << Bytes("abc"), BIOWriteFailed);
}

TEST(BIOTest, WritingBIOPassesBytesOnAndFlushes) {
  StringWriter writer;
  AutoBIO out = NewWritingBIO(writer);
  out.Get() << Bytes("one ");
  out.Get() << ConstData();
  EXPECT_EQ(CryptoLib::BIO_puts(out.Get(), "two"), 3);
  FlushBIO(out.Get());
  EXPECT_EQ(writer.text, "one two");
  EXPECT_EQ(CryptoLib::BIO_ctrl(out.Get(), BIO_CTRL_EOF, 0L, nullptr), 0);
}

TEST(BIOTest, DequeChainsAndFreesFromTheHead) {
  // A chain of a digest filter and a writer: what is written is passed through unchanged.
  StringWriter writer;
  AutoBIODeque chain(NewDigestBIO(CryptoLib::EVP_sha256()));
  chain.PushBack(NewWritingBIO(writer));
  BIO* tail = CryptoLib::BIO_next(chain.Get());
  ASSERT_NE(tail, nullptr);
  chain.Get() << Bytes("abc");
  FlushBIO(chain.Get());
  EXPECT_EQ(writer.text, "abc");

  AutoBIO head = chain.PopFront();
  EXPECT_EQ(chain.Get(), tail);
  EXPECT_EQ(CryptoLib::BIO_next(head.Get()), nullptr);
  AutoBIO last = chain.PopFront();
  EXPECT_TRUE(chain.IsEmpty());
  EXPECT_EQ(last.Get(), tail);

  // The leak checker of the sanitised build sees a chain left behind.
  AutoBIODeque three(NewBIO(CryptoLib::BIO_s_null()));
  three.PushBack(NewBIO(CryptoLib::BIO_s_null()));
  three.PushBack(NewBIO(CryptoLib::BIO_s_null()));
  three = NewBIO(CryptoLib::BIO_s_null());
}

TEST(BIOTest, DigestBIOWithoutADigestFails) {
  EXPECT_THROW(NewDigestBIO(nullptr), NewDigestBIOFailed);
}

} // namespace
