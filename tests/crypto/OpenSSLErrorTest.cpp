#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <clocale>
#include <string>
#include <thread>

#include "crypto/OpenSSLInitialization.h"
#include "crypto/SecureRandom.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

[[maybe_unused]] ::testing::Environment* const locale =
    ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale);
std::string Reason(unsigned long code) {
  return ERR_reason_error_string(code);
}

// Queues one error on the calling thread and returns its packed code.
unsigned long Raise(int library, int reason) {
  ERR_raise(library, reason);
  return ERR_peek_last_error();
}

class OpenSSLErrorTest : public ::testing::Test {
protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(OpenSSLErrorTest, JoinsTheQueuedReasonsOnceAndDrainsTheQueue) {
  const unsigned long first = Raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
  const unsigned long second = Raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  QRN_FIPS_mode_set_Failed error;
  const std::string expected = Reason(first) + "; " + Reason(second) + " (QRN_FIPS_mode_set_Failed)";
  EXPECT_EQ(std::string(error.what()), expected);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // Read again after new errors were queued: the same text, and the new errors stay queued.
  const unsigned long later = Raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
  EXPECT_EQ(std::string(error.what()), expected);
  EXPECT_EQ(Str(error.uwhat()), expected);
  EXPECT_EQ(ERR_peek_error(), later);
}

TEST_F(OpenSSLErrorTest, EmptyQueueGivesTheClassName) {
  RAND_bytesFailed error;
  EXPECT_STREQ(error.what(), "RAND_bytesFailed");
  EXPECT_EQ(Str(error.uwhat()), "RAND_bytesFailed");
  // Read once, it stays the class name even when errors are queued later.
  Raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
  EXPECT_STREQ(error.what(), "RAND_bytesFailed");
  // A family member can be caught as OpenSSLError.
  try {
    throw RAND_bytesFailed();
  } catch (const OpenSSLError& e) {
    EXPECT_EQ(std::string(e.what()),
              Reason(ERR_PACK(ERR_LIB_ASN1, 0, ASN1_R_TOO_LONG)) + " (RAND_bytesFailed)");
  }
}

TEST_F(OpenSSLErrorTest, CodeWithoutReasonText) {
  const unsigned long code = Raise(ERR_LIB_USER, 1);
  ASSERT_EQ(code, 1073741825u);
  ASSERT_EQ(ERR_reason_error_string(code), nullptr);
  EXPECT_EQ(reasonErrorString(code), "Error reason string is null, code = 1073741825.\n");
  QRN_FIPS_mode_set_Failed error;
  EXPECT_EQ(std::string(error.what()),
            "Error reason string is null, code = 1073741825.\n (QRN_FIPS_mode_set_Failed)");
}

TEST_F(OpenSSLErrorTest, CopyReadsTheQueueOfTheThreadThatAsks) {
  const unsigned long mine = Raise(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
  RAND_bytesFailed unread;
  std::string there;
  unsigned long theirs = 0;
  std::thread([copy = unread, &there, &theirs] {
    theirs = Raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    there = copy.what();
  }).join();
  EXPECT_EQ(there, Reason(theirs) + " (RAND_bytesFailed)");
  // This thread's queue was not touched.
  EXPECT_EQ(ERR_peek_error(), mine);

  // A copy of a read exception carries its text and reads no queue.
  RAND_bytesFailed read;
  const std::string text = read.what();
  EXPECT_EQ(text, Reason(mine) + " (RAND_bytesFailed)");
  std::string copied;
  unsigned long left = 0;
  std::thread([copy = read, &copied, &left] {
    Raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    copied = copy.what();
    left = ERR_peek_error();
  }).join();
  EXPECT_EQ(copied, text);
  EXPECT_NE(left, 0u);
}

int UnconvertibleTextInChild(void*) {
  // In the C locale a byte above 0x7F is not local text; a UTF-8 locale would pass it through unchecked.
  if (std::setlocale(LC_CTYPE, "C") == nullptr)
    return 2;
  const int library = ERR_get_next_error_library();
  static ERR_STRING_DATA strings[] = {{0, "bad \xff byte"}, {0, nullptr}};
  strings[0].error = ERR_PACK(library, 0, 1);
  ERR_load_strings(library, strings);
  Raise(library, 1);
  QRN_FIPS_mode_set_Failed error;
  if (Str(error.uwhat()) != "QRN_FIPS_mode_set_Failed")
    return 3;
  if (std::string(error.what()) != "bad \xff byte (QRN_FIPS_mode_set_Failed)")
    return 4;
  return 0;
}

TEST_F(OpenSSLErrorTest, UnconvertibleTextGivesTheClassNameInUTF8) {
  EXPECT_EQ(TestSupport::RunInChild({}, &UnconvertibleTextInChild, nullptr), 0);
}

} // namespace
