/*
 * Pins down the texts and the state of ICUResult and of CharacterSetResult, which derives from it
 * and adds a context and the offending units. Messages are compared in full, through what(),
 * uwhat() and MakeErrorMessage(), so a change of wording or order shows up here. Other tests cover
 * writing through the status pointer, copying, and throwing and catching through a base class.
 */
#include "text/ICUResult.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/Text.h"

namespace {

// One status with its expected rendering. A null operation and an empty one give the same message,
// without the " in ..." part.
struct MessageCase {
  UErrorCode status;
  const char* operation;
  const char* message;
  bool success;
};

class ICUResultMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ICUResultMessage, RendersStatusNameAndOperation) {
  const MessageCase& c = GetParam();
  const ICUResult result(c.status, c.operation);
  EXPECT_EQ(result.IsSuccess(), c.success);
  EXPECT_EQ(result.ErrorCode(), c.status);
  EXPECT_EQ(result.MakeErrorMessage(), c.message);
  // what() must agree with MakeErrorMessage(), and uwhat() below carries the same text in another
  // string type.
  EXPECT_STREQ(result.what(), c.message);
  EXPECT_EQ(EncodingCast<std::string>(result.uwhat()), c.message);
}

// As a worked number, the first warning is -124, and 4294967296 - 124 = 4294967172 is what the
// message shows. Success follows ICU's own rule that zero and negative codes are no failure.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ICUResultMessage,
    ::testing::Values(
        MessageCase{U_ZERO_ERROR, nullptr, "UErrorCode=0 [U_ZERO_ERROR]", true},
        MessageCase{U_ZERO_ERROR, "", "UErrorCode=0 [U_ZERO_ERROR]", true},
        // Warnings are negative and count as success; the status is shown as an unsigned 32-bit value.
        MessageCase{U_STRING_NOT_TERMINATED_WARNING, nullptr,
                    "UErrorCode=4294967172 [U_STRING_NOT_TERMINATED_WARNING]", true},
        MessageCase{U_AMBIGUOUS_ALIAS_WARNING, "ucnv_open",
                    "UErrorCode=4294967174 [U_AMBIGUOUS_ALIAS_WARNING] in ucnv_open", true},
        MessageCase{U_ILLEGAL_ARGUMENT_ERROR, "InvalidCharacterAction",
                    "UErrorCode=1 [U_ILLEGAL_ARGUMENT_ERROR] in InvalidCharacterAction", false},
        MessageCase{U_INVALID_CHAR_FOUND, "ucnv_fromUChars",
                    "UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_fromUChars", false},
        MessageCase{U_ILLEGAL_CHAR_FOUND, "ucnv_toUChars",
                    "UErrorCode=12 [U_ILLEGAL_CHAR_FOUND] in ucnv_toUChars", false},
        MessageCase{U_BUFFER_OVERFLOW_ERROR, "u_init", "UErrorCode=15 [U_BUFFER_OVERFLOW_ERROR] in u_init",
                    false}));

TEST(ICUResult, StatusPointerIsWhereICUWrites) {
  // The pointer must lead to the object's own status, so that a code written by an ICU call is
  // seen by ErrorCode() and IsSuccess() without a further step.
  ICUResult result(U_ZERO_ERROR, "ucnv_open");
  *result.StatusPointer() = U_FILE_ACCESS_ERROR;
  EXPECT_EQ(result.ErrorCode(), U_FILE_ACCESS_ERROR);
  EXPECT_FALSE(result.IsSuccess());
  // ICU functions return at once when handed a status that already holds a failure, so an object
  // used for a second call has to be reset first. The operation name outlives the reset.
  result.ResetStatus();
  EXPECT_TRUE(result.IsSuccess());
  EXPECT_EQ(result.Operation(), "ucnv_open");
}

TEST(ICUResult, IsThrownAndCaughtAsAStandardException) {
  try {
    throw ICUResult(U_FILE_ACCESS_ERROR, "ucnv_open");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "UErrorCode=4 [U_FILE_ACCESS_ERROR] in ucnv_open");
  }
}

TEST(CharacterSetResult, MessageWithContextAndOffendingUnit) {
  const char16_t e9[] = {0x00E9};
  CharacterSetResult result(ICUResult(U_INVALID_CHAR_FOUND, "ucnv_fromUChars"), e9, 1);
  result.SetContext("FileLineLoop::TranscodeHelper");
  // The parts come in a fixed order: class name, context, ICU message, then the offending units in
  // brackets and quotes. The single unit 0x00E9 is padded to four digits.
  EXPECT_STREQ(result.what(),
               "CharacterSetResult: FileLineLoop::TranscodeHelper: UErrorCode=10 [U_INVALID_CHAR_FOUND] "
               "in ucnv_fromUChars [\"\\x00E9\"]");
  EXPECT_FALSE(result.IsSuccess());
  EXPECT_EQ(result.ErrorName(), "U_INVALID_CHAR_FOUND");
}

TEST(CharacterSetResult, WithoutContextOrItemsIsPrefixAndICUMessage) {
  const CharacterSetResult result{ICUResult(U_ZERO_ERROR, nullptr)};
  EXPECT_STREQ(result.what(), "CharacterSetResult: UErrorCode=0 [U_ZERO_ERROR]");
  EXPECT_TRUE(result.IsSuccess());
  EXPECT_EQ(EncodingCast<std::string>(result.uwhat()), "CharacterSetResult: UErrorCode=0 [U_ZERO_ERROR]");
}

TEST(CharacterSetResult, SetContextReplacesAndNullRemoves) {
  CharacterSetResult result{ICUResult(U_ILLEGAL_CHAR_FOUND, "ucnv_toUChars")};
  // Kept as a copy, to be compared once the context has been set and removed again.
  const std::string first = result.what();
  EXPECT_EQ(first, result.what()); // stable across calls
  // SetContext returns the object itself, which allows it to be chained in a throw expression.
  EXPECT_EQ(&result.SetContext("Reading"), &result);
  EXPECT_STREQ(result.what(),
               "CharacterSetResult: Reading: UErrorCode=12 [U_ILLEGAL_CHAR_FOUND] in ucnv_toUChars");
  // Null takes the context and its separator out of the message, which is then the first text
  // again.
  result.SetContext(nullptr);
  EXPECT_EQ(result.what(), first);
  EXPECT_EQ(result.Context(), "");
}

// Input bytes and their listing. The strings are built with an explicit length, so a zero byte
// counts as an item instead of ending the input.
struct ItemsCase {
  std::string bytes;
  const char* listed;
};

TEST(CharacterSetResult, ListsBytesAsTwoUpperCaseDigits) {
  const ItemsCase cases[] = {
      {std::string("\x80\x41", 2), "\\x80\\x41"},
      {std::string("\xE9", 1), "\\xE9"},
      {std::string("\x00\x0F\xFF", 3), "\\x00\\x0F\\xFF"},
  };
  for (const ItemsCase& c : cases) {
    const CharacterSetResult result(ICUResult(U_ILLEGAL_CHAR_FOUND, "ucnv_toUChars"), c.bytes.data(),
                                    static_cast<int>(c.bytes.size()));
    EXPECT_EQ(result.Offending(), c.listed);
    EXPECT_EQ(std::string(result.what()),
              std::string("CharacterSetResult: UErrorCode=12 [U_ILLEGAL_CHAR_FOUND] in ucnv_toUChars [\"") +
                  c.listed + "\"]");
  }
}

TEST(CharacterSetResult, ListsUTF16UnitsAsFourDigitsEachSurrogateSeparately) {
  // The type of the unit sets the width: 0x0041 is listed as \x0041 here, while the byte 0x41 is
  // listed as \x41. The first two units are one character, U+1F600, but are not joined.
  const unsigned short units[] = {0xD83D, 0xDE00, 0x0041};
  const CharacterSetResult result(ICUResult(U_INVALID_CHAR_FOUND, "ucnv_fromUChars"), units, 3);
  EXPECT_EQ(result.Offending(), "\\xD83D\\xDE00\\x0041");
}

TEST(CharacterSetResult, NonPositiveCountListsNothing) {
  const char bytes[] = "ab";
  EXPECT_EQ(CharacterSetResult(ICUResult(U_INVALID_CHAR_FOUND, nullptr), bytes, 0).Offending(), "");
  // A negative count is treated like zero and must not be turned into a huge unsigned length.
  EXPECT_EQ(CharacterSetResult(ICUResult(U_INVALID_CHAR_FOUND, nullptr), bytes, -3).Offending(), "");
}

TEST(CharacterSetResult, CountIsBoundedByICUsItemBuffer) {
  const std::string bytes(200, 'A');
  const CharacterSetResult result(ICUResult(U_INVALID_CHAR_FOUND, nullptr), bytes.data(), 200);
  // Of the 200 bytes 127 are listed, each as four characters such as \x41, which makes 508. The
  // rest are dropped without an error.
  EXPECT_EQ(result.Offending().size(), 127u * 4u);
}

TEST(CharacterSetResult, CopyAndAssignmentKeepEveryField) {
  const char bytes[] = "\xC3";
  CharacterSetResult original(ICUResult(U_TRUNCATED_CHAR_FOUND, "ucnv_toUChars"), bytes, 1);
  original.SetContext("Here");
  const std::string text = original.what();

  const CharacterSetResult copy(original);
  EXPECT_EQ(copy.what(), text);
  EXPECT_EQ(copy.ErrorCode(), U_TRUNCATED_CHAR_FOUND);

  // The braces matter: with parentheses this line would declare a function instead of an object.
  CharacterSetResult assigned{ICUResult()};
  assigned = original;
  EXPECT_EQ(assigned.what(), text);
  // Self-assignment has to leave the text intact.
  assigned = assigned;
  EXPECT_EQ(assigned.what(), text);

  // From a plain ICUResult: status and operation kept, own fields empty.
  const CharacterSetResult fromBase{ICUResult(U_INVALID_CHAR_FOUND, "ucnv_fromAlgorithmic")};
  EXPECT_EQ(fromBase.Operation(), "ucnv_fromAlgorithmic");
  EXPECT_EQ(fromBase.Context(), "");
  EXPECT_EQ(fromBase.Offending(), "");
}

TEST(CharacterSetResult, IsAnICUResultWhenCaught) {
  try {
    // The exception object is copied from what SetContext refers to, so context and derived type
    // have to survive that copy for the handler below to see them.
    throw CharacterSetResult(ICUResult(U_INVALID_CHAR_FOUND, "ucnv_fromUChars")).SetContext("Writing");
  } catch (const ICUResult& e) {
    // what() is virtual: the caught base reference still gives the derived text.
    EXPECT_STREQ(e.what(),
                 "CharacterSetResult: Writing: UErrorCode=10 [U_INVALID_CHAR_FOUND] in ucnv_fromUChars");
  }
}

} // namespace

// A result whose message cannot be built; what() must not let the exception out.
class UnrenderableResult : public ICUResult {
public:
  // Called by what(), which is noexcept: an exception leaving it would end the program.
  std::string MakeErrorMessage() const override { throw std::runtime_error("no text"); }
};

TEST(ICUResult, WhatFallsBackToTheClassName) {
  const UnrenderableResult result;
  // The fallback names the derived class, which ICUResult can only learn from the object at run
  // time.
  EXPECT_STREQ(result.what(), "UnrenderableResult");
}
