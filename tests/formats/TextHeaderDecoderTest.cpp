#include "formats/TextHeaderDecoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "formats/HeaderTranscoder.h"
#include "support/TextTestSupport.h"

namespace {

// Writes each run as [charset:text], "*" naming the default set, between "<" and ">" for Start and End.
class RunRecorder : public MulticharsetTextReceiver {
public:
  void Start() override { log += "<"; }
  DataReceiver& UseDefaultCharacterSet() override {
    run_.Open(log, "*");
    return run_;
  }
  DataReceiver& UseCharacterSet(ConstData name) override {
    if (name.Length() > 0 && name.Start()[0] == '!')
      throw std::runtime_error("refused");
    run_.Open(log, std::string(reinterpret_cast<const char*>(name.Start()), name.Length()));
    return run_;
  }
  void ReceiveEnd() override { log += ">"; }
  std::string log;

private:
  class Run : public DataReceiver {
  public:
    void Open(std::string& log, const std::string& name) {
      log_ = &log;
      name_ = name;
    }
    void Start() override { *log_ += "[" + name_ + ":"; }
    void Receive(ConstData bytes) override {
      log_->append(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
    }
    void ReceiveEnd() override { *log_ += "]"; }
    using DataReceiver::Receive;

  private:
    std::string* log_ = nullptr;
    std::string name_;
  } run_;
};

std::string Decode(const std::string& header, const std::vector<std::size_t>& cuts = {}) {
  RunRecorder recorder;
  TextHeaderDecoder decoder;
  DataReceiver& input = decoder(recorder);
  input.Start();
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    input.Receive(ConstData(header.data() + from, header.data() + cut));
    from = cut;
  }
  input.Receive(ConstData(header.data() + from, header.data() + header.size()));
  input.ReceiveEnd();
  return recorder.log;
}

const struct HeaderCase {
  std::string header;
  std::string runs;
} kCases[] = {
    {"plain text", "<[*:plain text]>"},
    {"", "<>"},
    {"=?utf-8?Q?a_b?=", "<[utf-8:a b]>"},
    {"=?iso-8859-1?B?Y2Fm6Q==?=", "<[iso-8859-1:caf\xe9]>"},
    {"=?x?b?TWFu?=", "<[x:Man]>"},
    {"=?a?Q?one?= \t =?b?Q?two?=", "<[a:one][b:two]>"},
    {"=?a?Q?one?=  plain", "<[a:one][*:  plain]>"},
    {"before =?a?q?w?= after", "<[*:before ][a:w][*: after]>"},
    {"=?a?QQ?x?= =?b?Q?y?=", "<[*:=?a?QQ?x?= ][b:y]>"},
    {"=?a?X?x?= =?b?Q?y?=", "<[*:=?a?X?x?= ][b:y]>"},
    {"=?a?Q?open", "<[a:open]>"},
    {"=?a?Q?x?y?=", "<[a:x?y]>"},
    {"=?a?Q?x?\?=", "<[a:x?]>"},
    {"a=b =?c", "<[*:a=b =?c]>"},
    {"==?a?Q?x?=", "<[*:=][a:x]>"},
    {"=?!bad?Q?x?= =?ok?Q?y?=", "<[*:=?!bad?Q?x?= ][ok:y]>"},
    {"=?a?Q?x?= =b", "<[a:x][*: =b]>"},
    {"=?a?Q?x?==?b?Q?y?=", "<[a:x][b:y]>"},
};

TEST(TextHeaderDecoderTest, EncodedWordsAndPlainRuns) {
  for (const auto& c : kCases)
    EXPECT_EQ(Decode(c.header), c.runs) << c.header;
}

TEST(TextHeaderDecoderTest, PiecesGiveTheSameRuns) {
  // Cuts may split a run in two at the receiver, so compare the runs' contents joined per character set.
  std::mt19937 random(3);
  for (const auto& c : kCases) {
    for (std::size_t cut = 0; cut <= c.header.size(); ++cut) {
      std::string log = Decode(c.header, {cut});
      EXPECT_EQ(log, c.runs) << c.header << " cut " << cut;
    }
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < c.header.size(); at += random() % 3)
      cuts.push_back(at);
    EXPECT_EQ(Decode(c.header, cuts), c.runs) << c.header;
  }
}

TEST(TextHeaderDecoderTest, HeadLongerThanTheHoldBufferStaysPlain) {
  // "=?" + name + "?Q?": 85 bytes of head fit, one more does not.
  const std::string fits(80, 'n');
  EXPECT_EQ(Decode("=?" + fits + "?Q?x?="), "<[" + fits + ":x]>");
  const std::string tooLong(81, 'n');
  const std::string header = "=?" + tooLong + "?Q?x?=";
  EXPECT_EQ(Decode(header), "<[*:" + header + "]>");
  EXPECT_EQ(Decode(header, {40, 83}), "<[*:" + header + "]>");
}

// ----------------------------------------------------------------------------------------------------------

class Collector : public UTextReceiver<UTF8> {
public:
  void Start(const UTF8&) override { ++starts; }
  void Receive(ConstArrayOf<unsigned char> units) override {
    pieces.emplace_back(reinterpret_cast<const char*>(units.begin()), units.Size());
  }
  void ReceiveEnd() override { ++ends; }
  std::string Text() const {
    std::string all;
    for (const auto& p : pieces)
      all += p;
    return all;
  }
  int starts = 0, ends = 0;
  std::vector<std::string> pieces;
};

void Transcode(HeaderTranscoder<UTF8>& transcoder, Collector& collector, const std::string& header) {
  StartReceiveAndEnd(transcoder(UTF8(), collector), ConstData(header.data(), header.data() + header.size()));
}

TEST(HeaderTranscoderTest, OneUTF8StreamFromAllRuns) {
  HeaderTranscoder<UTF8> transcoder;
  Collector plain;
  Transcode(transcoder, plain, "caf\xe9");
  EXPECT_EQ(plain.Text(), "caf\xc3\xa9");
  EXPECT_EQ(plain.starts, 1);
  EXPECT_EQ(plain.ends, 1);

  // The same object serves the next field.
  Collector mixed;
  Transcode(transcoder, mixed, "a\xe9 =?UTF-8?B?4oKs?= b");
  EXPECT_EQ(mixed.pieces, (std::vector<std::string>{"a\xc3\xa9 ", "\xe2\x82\xac", " b"}));
  EXPECT_EQ(mixed.starts, 1);
  EXPECT_EQ(mixed.ends, 1);

  Collector latin;
  Transcode(transcoder, latin, "=?iso-8859-1?Q?=E9?=");
  EXPECT_EQ(latin.Text(), "\xc3\xa9");
}

TEST(HeaderTranscoderTest, FailuresStopTheField) {
  HeaderTranscoder<UTF8> transcoder;
  Collector other;
  EXPECT_THROW(Transcode(transcoder, other, "first =?windows-1252?Q?x?= last"),
               EncodingUnknownToSimpleIANATranscoder);
  EXPECT_EQ(other.Text(), "first ");
  EXPECT_EQ(other.ends, 0);

  Collector ascii;
  EXPECT_THROW(Transcode(transcoder, ascii, "=?us-ascii?Q?=80?="), InvalidTextEncoding);

  // A name longer than an encoding name may be is a head the receiver refuses: plain text.
  Collector longName;
  const std::string header = "=?" + std::string(49, 'u') + "?Q?x?=";
  Transcode(transcoder, longName, header);
  EXPECT_EQ(longName.Text(), header);
}

} // namespace
