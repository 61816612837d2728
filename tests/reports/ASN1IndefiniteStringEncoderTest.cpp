/*
 * Drives an encoder that wraps streamed bytes as an indefinite-length string: the header A0 80,
 * then chunks of up to 1024 bytes, each behind tag 04 and its length, then the end marker 00 00.
 * Content goes in as Start, any number of Receive calls, then ReceiveEnd, and the output gathers
 * in a receiver that the encoder is bound to first. The tests compare exact bytes for sizes around
 * each change of length form, then cover reuse, a failing output and a round trip through the
 * matching decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "reports/forward/PKCS7Encryptor.h"
#include "support/StreamTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"
#include "trust/ASN1IndefiniteStringDecoder.h"

namespace {

using TestSupport::CollectingReceiver;
using TestSupport::FromHex;
using TestSupport::Hex;
using TestSupport::ReadRest;
using TestSupport::TrickleReader;

ConstData View(const std::string& s) {
  return ConstData(s.data(), static_cast<uint32_t>(s.size()));
}

// The content given in pieces of `piece` bytes (0: in one call).
std::string Encode(const std::string& content, std::size_t piece) {
  CollectingReceiver out;
  // The encoder must be bound to its output before Start; the call returns the receiver that the
  // content goes into.
  ASN1IndefiniteStringEncoder encoder;
  DataReceiver& in = encoder(out);
  in.Start();
  if (piece == 0) {
    in.Receive(View(content));
  } else {
    // With empty content this loop makes no Receive call, while the branch above makes one with
    // zero bytes; both must encode to A080 0000. The substring temporary lives until the full
    // expression ends, so its bytes stay valid during the call.
    for (std::size_t at = 0; at < content.size(); at += piece)
      in.Receive(View(content.substr(at, piece)));
  }
  in.ReceiveEnd();
  EXPECT_EQ(out.starts, 1);
  EXPECT_EQ(out.ends, 1);
  return out.data;
}

TEST(ASN1IndefiniteStringEncoderTest, ExactBytes) {
  const std::string x200 = TestSupport::PatternBytes(200, 1);
  const std::string x100 = TestSupport::PatternBytes(100, 2);
  const std::string x1024 = TestSupport::PatternBytes(1024, 3);
  const std::string x2049 = TestSupport::PatternBytes(2049, 4);
  struct Case {
    std::string content;
    std::string encoded;
  };
  // Lengths below 128 take one byte (127 is 7F). From 128 on, a first byte 81 or 82 tells how many
  // length bytes follow: 200 is 81 C8, 256 is 82 01 00, 1024 is 82 04 00.
  const Case cases[] = {
      {x200, FromHex("A080 0481C8") + x200 + FromHex("0000")},
      {x100, FromHex("A080 0464") + x100 + FromHex("0000")},
      {"", FromHex("A080 0000")},
      {"a", FromHex("A080 0401 61 0000")},
      {x200.substr(0, 127), FromHex("A080 047F") + x200.substr(0, 127) + FromHex("0000")},
      {x200.substr(0, 128), FromHex("A080 048180") + x200.substr(0, 128) + FromHex("0000")},
      {x1024.substr(0, 255), FromHex("A080 0481FF") + x1024.substr(0, 255) + FromHex("0000")},
      {x1024.substr(0, 256), FromHex("A080 04820100") + x1024.substr(0, 256) + FromHex("0000")},
      {x1024, FromHex("A080 04820400") + x1024 + FromHex("0000")},
      // Every chunk but the last is full.
      {x2049, FromHex("A080 04820400") + x2049.substr(0, 1024) + FromHex("04820400") +
                  x2049.substr(1024, 1024) + FromHex("0401") + x2049.substr(2048) + FromHex("0000")},
  };
  for (const Case& c : cases) {
    // The pieces must not show in the output. With 7, the first 1024-byte chunk ends two bytes
    // into a piece (146 * 7 = 1022); with 1500, the 2049 bytes arrive as 1500 and 549, and the
    // first piece alone spans a chunk end.
    for (const std::size_t piece :
         {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{1024}, std::size_t{1500}}) {
      SCOPED_TRACE("size " + std::to_string(c.content.size()) + " piece " + std::to_string(piece));
      const std::string encoded = Encode(c.content, piece);
      EXPECT_EQ(Hex(encoded), Hex(c.encoded));
    }
  }
}

TEST(ASN1IndefiniteStringEncoderTest, StartsAgainAfterItsEnd) {
  CollectingReceiver out;
  ASN1IndefiniteStringEncoder encoder;
  encoder(out);
  encoder.Start();
  encoder.Receive(ConstData("abc"));
  encoder.ReceiveEnd();
  // Started again with bytes left over from nowhere: nothing of the first content remains.
  encoder.Start();
  encoder.Receive(ConstData("de"));
  encoder.ReceiveEnd();
  EXPECT_EQ(Hex(out.data), Hex(FromHex("A080 0403 616263 0000 A080 0402 6465 0000")));
  EXPECT_EQ(out.starts, 2);
  EXPECT_EQ(out.ends, 2);
}

// A failing output does not get the same chunk twice, and no stale bytes follow.
class FailingOnce : public DataReceiver {
public:
  void Start() override {}
  void Receive(ConstData bytes) override {
    // The flag is cleared before the throw, so just one call fails, and its bytes are not
    // recorded.
    if (fail) {
      fail = false;
      throw std::runtime_error("full");
    }
    data += MakeString(bytes);
  }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  bool fail = false;
  std::string data;
};

TEST(ASN1IndefiniteStringEncoderTest, AFailedChunkIsNotSentAgain) {
  FailingOnce out;
  ASN1IndefiniteStringEncoder encoder;
  encoder(out);
  encoder.Start();
  const std::string content(1024, 'z');
  // Armed after Start, so the failing call is one made while the content is being delivered.
  out.fail = true;
  // 1024 bytes fill a chunk exactly, so it goes out from within Receive and the exception surfaces
  // here, not in ReceiveEnd.
  EXPECT_THROW(encoder.Receive(View(content)), std::runtime_error);
  encoder.ReceiveEnd();
  EXPECT_EQ(Hex(out.data), "a0800000");
}

TEST(ASN1IndefiniteStringEncoderTest, TheDecoderReadsBackWhatItWrote) {
  // Sizes on both sides of one full chunk, and 70001, which makes 68 full chunks and one of 369
  // bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024},
                                 std::size_t{1025}, std::size_t{70001}}) {
    const std::string content = TestSupport::PatternBytes(size, static_cast<uint32_t>(size));
    const std::string encoded = Encode(content, 333);
    for (const uint32_t step : {1u, 1000u, 65536u}) {
      SCOPED_TRACE("size " + std::to_string(size) + " step " + std::to_string(step));
      // The trailing "rest" shows that the decoder takes nothing from the source beyond the end
      // marker.
      TrickleReader source(encoded + "rest", step);
      ASN1IndefiniteStringDecoder decoder;
      std::string decoded;
      DataReader& reader = decoder(source);
      while (!reader.Finished()) {
        // 777 does not divide 1024, so reads end in the middle of chunks; the last one may be
        // short, hence Written.
        BufferOfSize<777> b;
        reader >> b;
        decoded += MakeString(b.Written());
      }
      EXPECT_TRUE(decoded == content);
      EXPECT_EQ(ReadRest(source), "rest");
    }
  }
}

} // namespace
