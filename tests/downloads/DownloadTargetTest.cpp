#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/Streams.h"
#include "core/TextView.h"
#include "crypto/Digest.h"
#include "downloads/DownloadRequestTarget.h"
#include "downloads/DownloadSettingsProvider.h"
#include "downloads/DownloadTargetText.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

const std::string kSha1Hex = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha256Hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kMd5Hex = "900150983cd24fb0d6963f7d28e17f72";

OpenSSLHashValue Hash(const std::string& hex, const char* name) {
  return MakeOpenSSLHashValueFromHex(TextView::Bytes(hex), TextView::Ref(name));
}
OpenSSLHashValue Sha1() {
  return Hash(kSha1Hex, "sha1");
}
OpenSSLHashValue Sha256() {
  return Hash(kSha256Hex, "sha256");
}
OpenSSLHashValue Md5() {
  return Hash(kMd5Hex, "md5");
}
URL Url(const std::string& text) {
  return URL(TextView::Ref(text));
}
std::string Line(const DownloadRequestTarget& target) {
  return Str(DownloadRequestTargetToText(target).Ref());
}
DownloadRequestTarget Read(const std::string& line) {
  return TextToDownloadRequestTarget(TextView::Ref(line));
}

TEST(DownloadRequestTargetTest, KindsAreDecidedByTheFiveFields) {
  using T = DownloadRequestTarget;
  const NullOr<ActionID> a(ActionID(7));
  const NullOr<uint32_t> i(3u);
  const NullOr<unsigned long long> s(10ull);
  const NullOr<URL> u(Url("http://h/f"));
  const std::vector<OpenSSLHashValue> none;
  const std::vector<OpenSSLHashValue> one{Sha1()};
  struct Case {
    const char* name;
    std::function<T()> make;
    int kind; // 0 URL request, 1 indexed, 2 dynamic, -1 refused
  };
  const Case cases[] = {
      {"action alone", [&] { return T(a, {}, none, {}, {}); }, 0},
      {"action, index, url", [&] { return T(a, i, none, {}, u); }, 1},
      {"indexed with hash and size", [&] { return T(a, i, one, s, u); }, 1},
      {"action and url without index", [&] { return T(a, {}, none, {}, u); }, -1},
      {"dynamic", [&] { return T(a, {}, one, s, u); }, 2},
      {"dynamic without size", [&] { return T(a, {}, one, {}, u); }, -1},
      {"dynamic without url", [&] { return T(a, {}, one, s, {}); }, -1},
      {"no action", [&] { return T({}, i, one, s, u); }, -1},
      {"action and index without url", [&] { return T(a, i, none, {}, {}); }, -1},
      {"action with a size", [&] { return T(a, {}, none, s, {}); }, -1},
      {"dynamic factory without hashes", [&] { return T::Dynamic(ActionID(1), none, 5, Url("u")); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind < 0) {
      EXPECT_THROW(c.make(), NotADownloadRequestTarget);
      continue;
    }
    const T t = c.make();
    EXPECT_EQ(t.IsURLRequest(), c.kind == 0);
    EXPECT_EQ(t.IsIndexed(), c.kind == 1);
    EXPECT_EQ(t.IsDynamic(), c.kind == 2);
  }
}

TEST(DownloadRequestTargetTest, OrderAndEquality) {
  using T = DownloadRequestTarget;
  const T urlRequest = T::URLRequest(ActionID(5));
  const T indexed = T::Indexed(ActionID(5), 1, Url("http://h/a"), {}, {});
  // A present index sorts before an absent one.
  EXPECT_TRUE(indexed < urlRequest);
  EXPECT_FALSE(urlRequest < indexed);
  // Only the url differs: url order.
  const T indexedB = T::Indexed(ActionID(5), 1, Url("http://h/b"), {}, {});
  EXPECT_TRUE(indexed < indexedB);
  EXPECT_FALSE(indexed == indexedB);
  // Action first.
  EXPECT_TRUE(T::URLRequest(ActionID(4)) < indexed);
  // Same digests, other order: unequal, ordered by the first differing digest.
  const T sha1First = T::Dynamic(ActionID(5), {Sha1(), Sha256()}, 9, Url("u"));
  const T sha256First = T::Dynamic(ActionID(5), {Sha256(), Sha1()}, 9, Url("u"));
  EXPECT_FALSE(sha1First == sha256First);
  EXPECT_EQ(sha1First < sha256First, Sha1() < Sha256());
  EXPECT_NE(sha1First < sha256First, sha256First < sha1First);
  EXPECT_TRUE(sha1First == T::Dynamic(ActionID(5), {Sha1(), Sha256()}, 9, Url("u")));
  // An ordered set keeps one of equal targets.
  const std::set<T> set{urlRequest, indexed, indexedB, T::URLRequest(ActionID(5)), sha1First, sha256First};
  EXPECT_EQ(set.size(), 5u);
}

TEST(DownloadResponseTest, CarriesTheFirstHashAndCompares) {
  const auto target = DownloadRequestTarget::Dynamic(ActionID(3), {Sha256(), Sha1()}, 1, Url("u"));
  const DownloadResponse response(target, DownloadResponse::InProcess);
  ASSERT_TRUE(response.Hash());
  EXPECT_TRUE(*response.Hash() == Sha256());
  EXPECT_EQ(response.Action()->Value(), 3u);
  EXPECT_TRUE(response.Index().IsNull());
  const DownloadResponse plain(DownloadRequestTarget::URLRequest(ActionID(3)), DownloadResponse::Available);
  EXPECT_TRUE(plain.Hash().IsNull());
  // A present hash before an absent one; then action, index, status.
  EXPECT_TRUE(response < plain);
  EXPECT_TRUE(DownloadResponse(ActionID(3), {}, {}, DownloadResponse::Available) <
              DownloadResponse(ActionID(3), {}, {}, DownloadResponse::InProcess));
  EXPECT_TRUE(DownloadResponse(ActionID(3), {}, {}, DownloadResponse::Available) == plain);
}

TEST(DownloadTargetTextTest, LinesAsWritten) {
  using T = DownloadRequestTarget;
  struct Case {
    const char* name;
    T target;
    std::string line;
  };
  const Case cases[] = {
      {"URL request", T::URLRequest(ActionID(42)), "aid=42,index=null,sha1=null,size=null,url=null"},
      {"zero id and index", T::Indexed(ActionID(0), 0, Url("x"), {}, {}),
       "aid=0,index=0,sha1=null,size=null,url=x"},
      {"SHA-256 only", T::Indexed(ActionID(5), 2, Url("a"), Sha256(), 1024ull),
       "aid=5,index=2,sha1=null,size=1024,url=a,sha256=" + kSha256Hex},
      {"SHA-256 then SHA-1 in the list",
       T::Dynamic(ActionID(12), {Sha256(), Sha1()}, 18446744073709551615ull, Url("a/b,c")),
       "aid=12,index=null,sha1=" + kSha1Hex +
           ",size=18446744073709551615,url=a%2fb%2cc,sha256=" + kSha256Hex},
      {"escapes in lower case",
       T::Indexed(ActionID(1), 4294967295u, Url("http://h:8/p=q,r~s-t.u_v w\xC3\xA9"), {}, {}),
       "aid=1,index=4294967295,sha1=null,size=null,url=http%3a%2f%2fh%3a8%2fp%3dq%2cr~s-t.u_v%20w%c3%a9"},
      {"a url that is the word null", T::Indexed(ActionID(1), 1, Url("null"), {}, {}),
       "aid=1,index=1,sha1=null,size=null,url=%6eull"},
      {"empty url", T::Indexed(ActionID(1), 1, Url(""), Md5(), {}),
       "aid=1,index=1,sha1=null,size=null,url=,md5=" + kMd5Hex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line(c.target), c.line);
    EXPECT_TRUE(Read(c.line) == c.target ||
                (c.target.Hashes().size() > 1 && Read(Line(Read(c.line))) == Read(c.line)));
  }
  // Written with SHA-1 third whatever the list order: read back SHA-1 first.
  const T md5First = T::Dynamic(ActionID(2), {Md5(), Sha1()}, 1, Url("u"));
  const T back = Read(Line(md5First));
  ASSERT_EQ(back.Hashes().size(), 2u);
  EXPECT_TRUE(back.Hashes()[0] == Sha1());
  EXPECT_TRUE(back.Hashes()[1] == Md5());
}

// The request line sent upward keeps the url whole; a log line names the download without the password.
TEST(DownloadTargetTextTest, TheLogLineLeavesOutUserInformation) {
  using T = DownloadRequestTarget;
  const struct {
    T target;
    std::string sent, logged;
  } cases[] = {
      {T::Indexed(ActionID(3), 1, Url("http://u:secret@h:8/f"), Sha1(), 5ull),
       "aid=3,index=1,sha1=" + kSha1Hex + ",size=5,url=http%3a%2f%2fu%3asecret%40h%3a8%2ff",
       "aid=3,index=1,sha1=" + kSha1Hex + ",size=5,url=http%3a%2f%2fh%3a8%2ff"},
      {T::Dynamic(ActionID(4), Sha256(), 6, Url("https://secret@h/f")),
       "aid=4,index=null,sha1=null,size=6,url=https%3a%2f%2fsecret%40h%2ff,sha256=" + kSha256Hex,
       "aid=4,index=null,sha1=null,size=6,url=https%3a%2f%2fh%2ff,sha256=" + kSha256Hex},
      {T::Indexed(ActionID(5), 2, Url("u:secret@h/f"), {}, {}),
       "aid=5,index=2,sha1=null,size=null,url=u%3asecret%40h%2ff",
       "aid=5,index=2,sha1=null,size=null,url=%28unreadable%20URL%29"},
      {T::URLRequest(ActionID(6)), "aid=6,index=null,sha1=null,size=null,url=null",
       "aid=6,index=null,sha1=null,size=null,url=null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.target), c.sent);
    EXPECT_EQ(Str(DownloadRequestTargetToLogText(c.target).Ref()), c.logged) << c.sent;
  }
}

TEST(DownloadTargetTextTest, ReadingAcceptsAndRefuses) {
  struct Case {
    std::string line;
    bool accepted;
  };
  const std::string sha1 = "sha1=" + kSha1Hex;
  const Case cases[] = {
      {"id=5,index=2,sha1=null,size=null,url=x", true}, // the keys before "=" are not compared
      {"aid=5,index=2,SHA-1=" + kSha1Hex + ",size=null,url=x", true},
      {"aid=5,index=null," + sha1 + ",size=3,url=x,sha256=" + kSha256Hex, true},
      {"aid=5,index=2," + sha1 + ",size=null,url=x," + sha1, false}, // the same algorithm twice
      {"aid=5,index=2," + sha1 + ",size=null,url=x,SHA-1=" + kSha1Hex, false},
      {"aid=5,index=2,sha1=null,size=null,url=x,", false}, // a trailing comma: no "=" after it
      {"aid=5,index=2,sha2=" + kSha1Hex + ",size=null,url=x", false},
      {"aid=5,index=2,sha1=abc,size=null,url=x", false},
      {"aid=4294967296,index=2,sha1=null,size=null,url=x", false},
      {"aid=5,index=4294967296,sha1=null,size=null,url=x", false},
      {"aid=5,index=2,sha1=null,size=18446744073709551616,url=x", false},
      {"aid=5,index=2,sha1=null,size=-1,url=x", false},
      {"aid=5,index=null,sha1=null,size=null,url=x", false}, // of no kind
      {"aid=5,index=2,sha1=null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.accepted)
      EXPECT_NO_THROW(Read(c.line));
    else
      EXPECT_THROW(Read(c.line), NotADownloadRequestTarget);
  }
  EXPECT_EQ(Read("id=5,index=2,sha1=null,size=null,url=x").Action()->Value(), 5u);
  EXPECT_EQ(Str(Read("aid=1,index=1,sha1=null,size=null,url=a%2Cb%3d").Url()->UTextWithFragment()), "a,b=");
}

TEST(DownloadTargetTextTest, StateNames) {
  const char* names[] = {"NEW",    "REQUEST_SUBMITTED", "DOWNLOADING", "COMPLETED", "FAILED",
                         "QUEUED", "SUSPENDED"};
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(Str(DownloadStatusToText(static_cast<DownloadStatus::State>(i)).Ref()), names[i]);
    EXPECT_EQ(TextToDownloadStatus(TextView::Ref(names[i])), i);
  }
  EXPECT_THROW(DownloadStatusToText(static_cast<DownloadStatus::State>(7)), InvalidDownloadStateStatus);
  EXPECT_THROW(TextToDownloadStatus(U8("queued")), InvalidDownloadStateStatus);
  EXPECT_THROW(TextToDownloadStatus(U8("QUEUED ")), InvalidDownloadStateStatus);
}

TEST(DownloadTargetTextTest, DecimalCollector) {
  struct Case {
    std::vector<std::string> pieces;
    unsigned long long expected;
  };
  const Case cases[] = {
      {{"1", " ", "2"}, 12},
      {{" 1\t2 "}, 12},
      {{"12a"}, 99},
      {{}, 99},
      {{"18446744073709551616"}, 99},
      {{"18446744073709551615"}, 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    unsigned long long value = 99;
    Uint64Maker maker;
    DataReceiver& receiver = maker(value);
    receiver.Start();
    for (const std::string& piece : c.pieces)
      receiver.Receive(TextView::Bytes(piece));
    receiver.ReceiveEnd();
    EXPECT_EQ(value, c.expected);
  }
}

TEST(ProgressFileNameTest, DistinctForEveryTarget) {
  using T = DownloadRequestTarget;
  EXPECT_EQ(Str(ProgressFileName(T::URLRequest(ActionID(42))).Ref()), "urlrequest_42");
  EXPECT_EQ(Str(ProgressFileName(T::Indexed(ActionID(42), 3, Url("u"), {}, {})).Ref()), "indexed_42_3");
  EXPECT_EQ(Str(ProgressFileName(T::Dynamic(ActionID(42), Sha256(), 1, Url("u"))).Ref()),
            "dynamic_" + kSha256Hex);
  EXPECT_NE(Str(ProgressFileName(T::Indexed(ActionID(42), 4, Url("u"), {}, {})).Ref()), "indexed_42_3");
}

} // namespace
