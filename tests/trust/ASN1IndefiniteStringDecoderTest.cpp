/*
 * Runs hand-written BER messages through a decoder that strips an A0 80 wrapper, joins the 04
 * chunks inside it and stops at the 00 00 pair. Calling the decoder with a source binds it and
 * yields the reader that the content is then pulled from until Finished() is true. Good messages
 * are tried over a grid of source steps and buffer sizes, and bad ones are sorted by the exception
 * they raise.
 */
#include "trust/ASN1IndefiniteStringDecoder.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Hex.h"
#include "crypto/ASN1Reading.h"
#include "formats/FormatError.h"
#include "support/StreamTestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::TrickleReader;

using TestSupport::FromHex;
using TestSupport::ReadRest;
// Everything the decoder gives, read into buffers of `room` bytes.
std::string Content(DataReader& decoder, uint32_t room) {
  std::string content;
  std::string buffer(room, '\0');
  // Finished() has to be true as soon as no content is left, even before a first read. For A080
  // 0000 the loop body must not run at all, since a read there would deliver nothing and fail the
  // length check.
  while (!decoder.Finished()) {
    Buffer b(Data(reinterpret_cast<unsigned char*>(buffer.data()), room));
    decoder >> b;
    EXPECT_GT(b.WrittenLength(), 0u);
    content += MakeString(b.Written());
  }
  return content;
}

TEST(ASN1IndefiniteStringDecoderTest, ChunksWhateverTheBufferAndSourceSizes) {
  // 1024 is 0x0400, which is why the chunk header below is 04 82 04 00: two length bytes follow.
  // With the one-byte "X" chunk after it the content is 1025 bytes, so a 1024-byte buffer cannot
  // take it in one read.
  const std::string big(1024, 'q');
  struct Case {
    std::string message;
    std::string content;
  };
  const Case cases[] = {
      {FromHex("A080 0403 616263 0000"), "abc"},
      {FromHex("A080 048204 00") + big + FromHex("0401 58 0000"), big + "X"},
      {FromHex("A080 0000"), ""},
      // A long-form length of a short chunk.
      {FromHex("A080 048400000002 6869 0000"), "hi"},
      // BER's empty segments are skipped wherever they stand: only 00 00 ends the content.
      {FromHex("A080 0400 0403 616263 0000"), "abc"},
      {FromHex("A080 0401 61 0400 048100 0401 62 0000"), "ab"},
      {FromHex("A080 0400 0400 0000"), ""},
  };
  for (const Case& c : cases) {
    for (uint32_t step : {1u, 3u, 65536u}) {
      // A room of 1 forces chunks to be split over many reads, while 65536 is larger than any
      // content here. Combined with a step of 1, tags, lengths and the closing pair also arrive in
      // pieces.
      for (uint32_t room : {1u, 7u, 1024u, 65536u}) {
        SCOPED_TRACE(TestSupport::Hex(c.message.substr(0, 12)) + " step " + std::to_string(step) + " room " +
                     std::to_string(room));
        // The trailing "after" is outside the message; it shows whether the decoder has taken more
        // from the source than its own bytes.
        TrickleReader source(c.message + "after", step);
        ASN1IndefiniteStringDecoder decoder;
        DataReader& reader = decoder(source);
        EXPECT_EQ(Content(reader, room), c.content);
        EXPECT_TRUE(decoder.Finished());
        // Left right behind the closing pair.
        EXPECT_EQ(ReadRest(source), "after");
      }
    }
  }
}

TEST(ASN1IndefiniteStringDecoderTest, Refusals) {
  struct Case {
    const char* in;
    // Format stands for a wrong tag, a definite outer length or a broken closing pair; End for a
    // source that runs dry; Length for a chunk length that is refused.
    enum { Format, End, Length } error;
  };
  // Length cases turn on the form, not the value: 04 80 is a chunk of indefinite length, and 04 85
  // uses five length bytes and is refused though they spell 1. Four length bytes, as in 04 84
  // 00000002, are accepted above.
  const Case cases[] = {
      {"3080 0403 616263 0000", Case::Format},
      {"A000", Case::Format},
      {"A080 0501 00", Case::Format},
      {"A080 0001", Case::Format},
      {"A080 0401 61 0500", Case::Format},
      {"A080 0401 61 0001", Case::Format},
      {"A080 0480", Case::Length},
      {"A080 0485 0000000001", Case::Length},
      {"", Case::End},
      {"A0", Case::End},
      {"A080", Case::End},
      {"A080 04", Case::End},
      {"A080 0482 01", Case::End},
      {"A080 0403 6162", Case::End},
      {"A080 0403 616263", Case::End},
      {"A080 0403 616263 00", Case::End},
      // An empty segment does not end the content: the closing pair is still missing.
      {"A080 0400", Case::End},
      {"A080 0403 616263 0400", Case::End},
      {"A080 0400 0501", Case::Format},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    TrickleReader source(FromHex(c.in), 1);
    ASN1IndefiniteStringDecoder decoder;
    // Binding and reading sit in one callable because an error may surface at either step. With
    // A080 0403 6162 the source ends after two of the three promised bytes, so the reading must go
    // on until the throw.
    const auto run = [&] {
      DataReader& reader = decoder(source);
      Content(reader, 2);
    };
    switch (c.error) {
    case Case::Format:
      EXPECT_THROW(run(), FormatError);
      break;
    case Case::End:
      EXPECT_THROW(run(), NoMoreData);
      break;
    case Case::Length:
      EXPECT_THROW(run(), ASN1Decode_Failed);
      break;
    }
  }
}

// A decoder that was never given a source counts as finished, and reading from it is allowed: it
// writes nothing and does not throw.
TEST(ASN1IndefiniteStringDecoderTest, UnboundGivesNothing) {
  ASN1IndefiniteStringDecoder decoder;
  EXPECT_TRUE(decoder.Finished());
  BufferOfSize<8> b;
  decoder >> b;
  EXPECT_EQ(b.WrittenLength(), 0u);
}

} // namespace
