/*
 * Checks the receiver that builds a response object from streamed events, and the tee that passes
 * one stream to two receivers. Tests feed a described response in pieces of a chosen size and
 * compare the resulting object, the log of a recording target, or both. Binding comes first, by
 * calling the maker or tee with its targets. The start, the fields, the body and the final end
 * then follow in that order, and the body is in the response only after the final end.
 */
#include "net/HTTPResponseMaker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ResponseReceiversTestSupport.h"

namespace {

using namespace ReceiverTesting;
using TestSupport::Ref;
using TestSupport::Str;

std::size_t FieldCount(const HTTPResponse& response) {
  std::size_t n = 0;
  // Written with a negated equality, so the iterator needs to offer no other comparison.
  for (auto it = response.Headers().begin(); !(it == response.Headers().end()); ++it)
    ++n;
  return n;
}

// An empty body is still opened and closed, so the target sees the data start and end with no
// piece between them.
TEST(HTTPResponseMaker, NoFieldsAndAnEmptyBody) {
  Log log;
  RecordingReceiver target(log, "");
  HTTPResponse response;
  HTTPResponseMaker maker;
  Feed(maker(target, response), {204, "No Content", {}, ""});
  EXPECT_EQ(response.GetStatus(), 204);
  EXPECT_TRUE(response.Headers().IsEmpty());
  EXPECT_EQ(Str(response.GetBody()), "");
  EXPECT_EQ(log, (Log{"Start 204 No Content", "StartBody", "data Start", "data End", "ReceiveEnd"}));
}

TEST(HTTPResponseMaker, RepeatedFieldsInOrderAndTheReasonUntilTheEnd) {
  Log log;
  RecordingReceiver target(log, "");
  HTTPResponse response;
  HTTPResponseMaker maker;
  maker(target, response).Start(200, U8("OK"));
  // Pieces of two bytes: "one" arrives as "on" and "e", "three" as "th", "re" and "e". The empty
  // value has a start and an end but no piece, and must still count as a field.
  for (const char* value : {"one", "", "three"}) {
    FeedData(maker.StartField(U8("X-Multi")), value, 2);
    maker.EndField();
  }
  FeedData(maker.StartField(U8("Server")), "x", 1);
  maker.EndField();
  DataReceiver& body = maker.StartBody();
  body.Start();
  body.Receive(ConstData("hello ", 6));
  EXPECT_EQ(Str(response.GetBody()), "OK") << "the reason phrase until the end";
  body.Receive(ConstData("world", 5));
  body.ReceiveEnd();
  // The end of the body data alone changes nothing; the collected text replaces the reason phrase
  // at the maker's own ReceiveEnd.
  EXPECT_EQ(Str(response.GetBody()), "OK");
  maker.ReceiveEnd();

  EXPECT_EQ(Str(response.GetBody()), "hello world");
  // Looked up in lower case although sent as X-Multi: names match without regard to case, and
  // repeated values keep their order.
  EXPECT_EQ(Values(response, "x-multi"), (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(Values(response, "Server"), (std::vector<std::string>{"x"}));
  // The target saw every piece as it came.
  const Log expected = {
      "Start 200 OK", "StartField X-Multi", "data Start",         "data on",           "data e",
      "data End",     "EndField",           "StartField X-Multi", "data Start",        "data End",
      "EndField",     "StartField X-Multi", "data Start",         "data th",           "data re",
      "data e",       "data End",           "EndField",           "StartField Server", "data Start",
      "data x",       "data End",           "EndField",           "StartBody",         "data Start",
      "data hello ",  "data world",         "data End",           "ReceiveEnd"};
  EXPECT_EQ(log, expected);
}

TEST(HTTPResponseMaker, BoundToAResponseOnlyItStillFillsIt) {
  HTTPResponse response;
  HTTPResponseMaker maker;
  // With pieces of three the body comes as "mis", "sin" and "g" and has to be joined again.
  Feed(maker(response), {404, "Not Found", {{"Content-Type", "text/plain"}}, "missing"}, 3);
  EXPECT_EQ(response.GetStatus(), 404);
  EXPECT_EQ(Values(response, "content-type"), (std::vector<std::string>{"text/plain"}));
  EXPECT_EQ(Str(response.GetBody()), "missing");

  // Unbound: nothing to fill, the events are dropped.
  HTTPResponseMaker unbound;
  // Nothing to compare here: the test passes if the calls return normally.
  Feed(unbound, {200, "OK", {{"A", "b"}}, "body"});
}

// A retried request streams into the same receiver: only the last attempt remains, whether the one before
// ended or broke off in its body; fields the response held before binding stay.
TEST(HTTPResponseMaker, StartsOverAtEachStart) {
  for (const bool firstComplete : {true, false}) {
    SCOPED_TRACE(firstComplete);
    Log log;
    RecordingReceiver target(log, "");
    HTTPResponse response;
    response.Header(U8("Pre"), U8("kept"));
    HTTPResponseMaker maker;
    // Bound once for both attempts, so the second Start alone has to discard what the first one
    // left.
    maker(target, response);
    // The first attempt also sends a field named like the one already held. Only that added value
    // may go, so removing by name would lose "kept" as well.
    Feed(maker, {404, "Not Found", {{"X-First", "1"}, {"Pre", "again"}}, "not here"}, 7, firstComplete);
    Feed(maker, {200, "OK", {{"X-Second", "2"}}, "found"});
    EXPECT_EQ(response.GetStatus(), 200);
    EXPECT_EQ(Str(response.GetBody()), "found");
    EXPECT_EQ(Values(response, "X-First"), std::vector<std::string>());
    EXPECT_EQ(Values(response, "X-Second"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(Values(response, "Pre"), (std::vector<std::string>{"kept"}));
    // The field held before binding plus the one of the second attempt.
    EXPECT_EQ(FieldCount(response), 2u);
  }
}

// A single receiver first records the stream. Doubling each entry, once per side, gives the order
// the tee must produce, so no event may run ahead on one side. In pieces of 7 the 20-byte body
// travels as 7, 7 and 6 bytes.
TEST(HTTPResponseTee2, TheFirstBeforeTheSecondForEveryEventAndPiece) {
  const Response r = {
      206, "Partial Content", {{"Content-Range", "bytes 0-19/40"}, {"X-Empty", ""}}, "twenty bytes of body"};
  for (const std::size_t piece : {1u, 7u}) {
    SCOPED_TRACE(piece);
    Log alone;
    RecordingReceiver single(alone, "");
    Feed(single, r, piece);

    Log log;
    RecordingReceiver first(log, "1 "), second(log, "2 ");
    HTTPResponseTee2 tee;
    Feed(tee(first, second), r, piece);
    Log expected;
    for (const std::string& entry : alone) {
      expected.push_back("1 " + entry);
      expected.push_back("2 " + entry);
    }
    EXPECT_EQ(log, expected);
  }
}

TEST(HTTPResponseTee2, AMakerOnEachSideFillsBoth) {
  HTTPResponse a, b;
  HTTPResponseMaker left, right;
  // Here the tee is bound in its constructor to the receivers the makers return, so the makers
  // must outlive the tee's use.
  HTTPResponseTee2 tee(left(a), right(b));
  Feed(tee, {200, "OK", {{"X", "1"}, {"X", "2"}}, "body"}, 1);
  for (const HTTPResponse* r : {&a, &b}) {
    EXPECT_EQ(r->GetStatus(), 200);
    EXPECT_EQ(Values(*r, "x"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Str(r->GetBody()), "body");
  }
}

} // namespace
