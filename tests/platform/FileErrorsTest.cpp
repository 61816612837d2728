/*
 * Pins down the file errors: their exact message text, the code and paths they carry, and the
 * class chosen for an errno value. ExpectMessage compares the UTF-8 and the local form of a
 * message, which relies on the UTF-8 locale environment registered below. The case that needs the
 * C locale runs in a child process, because setlocale changes the whole process. The last test
 * also captures stderr, since open and lock errors write a line there before they are raised.
 */
#include "platform/FileErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

using TestSupport::BinaryRef;
using TestSupport::Str;

// Initializing this constant registers the environment before main runs, so it is set up ahead of
// the first test. googletest owns the object and deletes it.
const ::testing::Environment* const utf8Locale =
    ::testing::AddGlobalTestEnvironment(new TestSupport::Utf8Locale);

// Marks the path as UTF-8 text, which messages show as it is; a path made with BinaryRef is shown
// in hex instead.
FileLocation At(const char* path) {
  return FileLocation(EncodingCast<UStringRef<UTF8>>(path));
}

// Both forms of the message, which agree in a UTF-8 locale.
void ExpectMessage(const FileIOError& e, const std::string& message) {
  EXPECT_EQ(Str(e.uwhat()), message);
  EXPECT_EQ(std::string(e.what()), message);
}

// A message starts with the class name and adds only the parts it has: one path, or two joined by
// "and", then the code. Code 0 leaves the code part out, and an error without a path goes straight
// from the class name to the code.
TEST(FileErrorsTest, MessagesAreExact) {
  ExpectMessage(FileNotFoundError(At("/var/x"), ENOENT),
                "File error \"FileNotFoundError\" on \"/var/x\" : \"Error 0x2%: Unknown\"");
  ExpectMessage(FileIOError(0), "File error \"FileIOError\"");
  ExpectMessage(EmptyFileLocationError(), "File error \"EmptyFileLocationError\"");
  ExpectMessage(FileNotFoundError(), "File error \"FileNotFoundError\"");
  ExpectMessage(FilePermissionError(At("/etc/x"), EACCES),
                "File error \"FilePermissionError\" on \"/etc/x\" : \"Error 0x13%: Unknown\"");
  ExpectMessage(FileMoveError(At("/src"), At("/dst"), EXDEV),
                "File error \"FileMoveError\" on \"/src\" and \"/dst\" : \"Error 0x18%: Unknown\"");
  ExpectMessage(FileIOError(At("/a"), At("/b"), 0), "File error \"FileIOError\" on \"/a\" and \"/b\"");
  ExpectMessage(CreateUniqueFileLocationFailed(1),
                "File error \"CreateUniqueFileLocationFailed\" : \"Error 0x1%: Unknown\"");
  ExpectMessage(CreateUniqueFileLocationFailed(0), "File error \"CreateUniqueFileLocationFailed\"");
  ExpectMessage(EndOfFileError(At("/f"), kEndOfFileErrorCode),
                "File error \"EndOfFileError\" on \"/f\" : \"Error 0x97%: Unknown\"");
}

TEST(FileErrorsTest, PathsAreDisplayPaths) {
  // A binary path appears as hex bytes, 2f 74 6d 70 2f 78 for "/tmp/x", followed by its UTF-8
  // reading in parentheses.
  ExpectMessage(FileIOError(FileLocation(BinaryRef("/tmp/x")), EIO),
                "File error \"FileIOError\" on \"2f746d702f78 (UTF8: /tmp/x)\" : \"Error 0x5%: Unknown\"");
  // The byte ff cannot occur in UTF-8, so there is no reading to add and the hex stands alone.
  ExpectMessage(FileIOError(FileLocation(BinaryRef("/\xff")), 0), "File error \"FileIOError\" on \"2fff\"");
  // An empty location adds no path part; braces in a path are text, not format variables.
  ExpectMessage(FileIOError(FileLocation(), 0), "File error \"FileIOError\"");
  ExpectMessage(FileIOError(At("/{s}/{p}"), 0), "File error \"FileIOError\" on \"/{s}/{p}\"");
}

TEST(FileErrorsTest, CopiesCarryCodeAndPaths) {
  const FileMoveError original(At("/src"), At("/dst"), EXDEV);
  (void)original.what();
  // The original has already produced its message at this point, so the copy is taken from an
  // object whose what() has been used.
  const FileMoveError copy(original);
  EXPECT_EQ(copy.GetCode(), EXDEV);
  EXPECT_EQ(Str(copy.FirstPath()), "/src");
  EXPECT_EQ(Str(copy.SecondPath()), "/dst");
  EXPECT_STREQ(copy.what(), original.what());

  FileIOError assigned(0);
  // Assigning to the base class takes over the code and both paths but not the type, so the
  // message names FileIOError.
  assigned = original;
  EXPECT_EQ(Str(assigned.uwhat()),
            "File error \"FileIOError\" on \"/src\" and \"/dst\" : \"Error 0x18%: Unknown\"");
}

TEST(FileErrorsTest, CaughtAsTheStandardException) {
  try {
    throw FileNotFoundError(At("/var/x"), ENOENT);
  } catch (const std::exception& e) {
    // The handler knows only std::exception, yet the virtual what() gives the full message.
    EXPECT_STREQ(e.what(), "File error \"FileNotFoundError\" on \"/var/x\" : \"Error 0x2%: Unknown\"");
    EXPECT_NE(dynamic_cast<const FileIOError*>(&e), nullptr);
  }
}

// In the C locale a message with a non-ASCII path cannot be made in the local encoding: both forms fall back
// to the class name.
int NarrowFallsBackToTheClassName(void*) {
  // Each failing check returns its own number, which becomes the result of RunInChild and tells
  // which step went wrong; 0 means all passed.
  if (std::setlocale(LC_ALL, "C") == nullptr)
    return 10;
  // The two bytes are the UTF-8 form of "é", which the C locale's encoding cannot express.
  const FileNotFoundError e(At("/var/\xc3\xa9"), ENOENT);
  if (std::strcmp(e.what(), "FileNotFoundError") != 0)
    return 11;
  // The UTF-8 form could hold the path, but it falls back together with the local one so that the
  // two agree.
  if (Str(e.uwhat()) != "FileNotFoundError")
    return 12;
  // An ASCII message is unaffected.
  if (std::strcmp(FileNotFoundError(At("/var/x"), 0).what(),
                  "File error \"FileNotFoundError\" on \"/var/x\"") != 0)
    return 13;
  return 0;
}

TEST(FileErrorsTest, WhatNeverThrows) {
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=C"}, &NarrowFallsBackToTheClassName, nullptr), 0);
}

TEST(FileErrorsTest, ThrowFileErrorChoosesTheClassByErrno) {
  // Code 0 means no error, so the function simply returns.
  EXPECT_NO_THROW(ThrowFileError(At("/x"), 0));

  struct Case {
    int errnum;
    // type_index makes the type a value that can be stored in a vector and compared.
    std::type_index type;
  };
  // Values without a class of their own end as plain FileIOError. EXDEV is one of them, although
  // FileMoveError can carry that code, and ENAMETOOLONG counts as a directory that was not found.
  const std::vector<Case> cases = {{EPERM, typeid(FilePermissionError)},
                                   {EACCES, typeid(FilePermissionError)},
                                   {ENOENT, typeid(FileNotFoundError)},
                                   {EIO, typeid(FileIOError)},
                                   {EBADF, typeid(FileIOError)},
                                   {EAGAIN, typeid(FileLockError)},
                                   {ENOMEM, typeid(FileResourceError)},
                                   {ENFILE, typeid(FileResourceError)},
                                   {EMFILE, typeid(FileResourceError)},
                                   {ENOTDIR, typeid(DirectoryNotFoundError)},
                                   {ENAMETOOLONG, typeid(DirectoryNotFoundError)},
                                   {EEXIST, typeid(FileIOError)},
                                   {ENOSPC, typeid(FileIOError)},
                                   {EXDEV, typeid(FileIOError)}};
  for (const Case& c : cases) {
    try {
      ThrowFileError(At("/x"), c.errnum);
      // Reached only when the call returns without throwing.
      ADD_FAILURE() << "nothing thrown for " << c.errnum;
    } catch (const FileIOError& e) {
      // typeid on the reference gives the type actually thrown. The catch clause alone would
      // accept any class derived from FileIOError.
      EXPECT_EQ(std::type_index(typeid(e)), c.type) << c.errnum;
      EXPECT_EQ(e.GetCode(), c.errnum);
      EXPECT_EQ(Str(e.FirstPath()), "/x");
    }
  }
}

TEST(FileErrorsTest, OpenAndLockErrorsWriteThePerrorLine) {
  ::testing::internal::CaptureStderr();
  try {
    FileErrors::ThrowOpenError(At("/x.write"), ENOENT);
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.GetCode(), ENOENT);
  }
  // Fetching the text also ends the capture, which googletest requires before the next
  // CaptureStderr. The expected line is built with strerror, so it does not depend on the
  // platform's wording.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("OpenError: ") + std::strerror(ENOENT) + "\n");

  // Code 0 still raises, as a plain error.
  ::testing::internal::CaptureStderr();
  try {
    // Here ThrowOpenError differs from ThrowFileError, which returns quietly for code 0.
    FileErrors::ThrowOpenError(At("/x.write"), 0);
  } catch (const FileIOError& e) {
    EXPECT_EQ(std::type_index(typeid(e)), std::type_index(typeid(FileIOError)));
    EXPECT_EQ(e.GetCode(), 0);
  }
  (void)::testing::internal::GetCapturedStderr();

  ::testing::internal::CaptureStderr();
  try {
    FileErrors::ThrowLockError(At("/x.read"), EACCES);
  } catch (const FileIOError& e) {
    // ThrowFileError would turn EACCES into FilePermissionError; a lock error keeps the plain
    // class whatever that mapping says.
    EXPECT_EQ(std::type_index(typeid(e)), std::type_index(typeid(FileIOError)));
    EXPECT_EQ(e.GetCode(), EACCES);
    EXPECT_EQ(Str(e.FirstPath()), "/x.read");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("LockError: ") + std::strerror(EACCES) + "\n");
}

} // namespace
