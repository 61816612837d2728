/*
 * Checks the helpers that put one whole header field, or an empty body, into a message receiver.
 * Each call is logged with its positions and with brackets around each piece of data, so the tests
 * see how a value was cut up as well as its bytes. The same log is used to check that a filter is
 * applied to the value, and that values in a named encoding go out unconverted. The last test
 * needs another locale and therefore runs in a child process.
 */
#include "formats/PutField.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "core/Ascii.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace {

// Logs every call: F<position>:<name> then the value's stream, E<position>; B<position> and the body's lines.
class MessageLog : public MessageReceiver {
public:
  class Value : public DataReceiver {
  public:
    explicit Value(std::string& log) : log_(log) {}
    void Start() override { log_ += "("; }
    // The brackets mark one call each, so an empty piece shows as "[]" and two pieces are not
    // mistaken for one.
    void Receive(ConstData bytes) override { log_ += "[" + MakeString(bytes) + "]"; }
    void ReceiveEnd() override { log_ += ")"; }
    using DataReceiver::Receive;

  private:
    std::string& log_;
  };
  class Body : public LineReceiver {
  public:
    explicit Body(std::string& log) : log_(log) {}
    void Start(unsigned long long p) override { log_ += "S" + std::to_string(p); }
    void Receive(ConstData piece) override { log_ += "[" + MakeString(piece) + "]"; }
    void ReceiveLineBreak(Range<unsigned long long>) override { log_ += "/"; }
    void ReceiveEnd(unsigned long long p) override { log_ += "E" + std::to_string(p); }

  private:
    std::string& log_;
  };

  // Start and ReceiveEnd log nothing: the helpers under test put a field or a body into a message,
  // and the expected strings cover just that.
  void Start(unsigned long long) override {}
  DataReceiver& StartField(unsigned long long position, ConstData name) override {
    log += "F" + std::to_string(position) + ":" + MakeString(name);
    return value_;
  }
  void EndField(unsigned long long position) override { log += "E" + std::to_string(position) + ";"; }
  LineReceiver& StartBody(unsigned long long position) override {
    log += "B" + std::to_string(position);
    return body_;
  }
  void ReceiveEnd(unsigned long long) override {}

  // Declared before the two receivers below, which are constructed with it and append to it.
  std::string log;

private:
  Value value_{log};
  Body body_{log};
};

// Without a range the field starts and ends at 0; with FieldRange{10, 25} it logs F10 and E25. An
// unfiltered rope gives one call per piece, the empty one included, as "[ab][][Cd]". Through the
// filter no call for the empty piece shows, leaving "[ab][cd]".
TEST(PutFieldTest, NameAndValueForms) {
  const FieldRange range{10, 25};
  const std::string name = "X-Name", value = "Mixed Case";
  const ConstData n(name.data(), static_cast<uint32_t>(name.size()));
  const ConstData v(value.data(), static_cast<uint32_t>(value.size()));
  const auto rope = MakeRope(ConstData("ab"), ConstData(""), ConstData("Cd"));
  DataFilter& lower = Ascii::LowerCase();
  // The lambdas hold references to the locals above, so they must be run within this test.
  const struct {
    std::function<void(MessageReceiver&)> put;
    const char* log;
  } cases[] = {
      {[&](MessageReceiver& r) { PutEntireField(r, n, v); }, "F0:X-Name([Mixed Case])E0;"},
      {[&](MessageReceiver& r) { PutEntireField(r, range, n, v); }, "F10:X-Name([Mixed Case])E25;"},
      {[&](MessageReceiver& r) { PutEntireField(r, n, v, lower); }, "F0:X-Name([mixed case])E0;"},
      {[&](MessageReceiver& r) { PutEntireField(r, range, n, v, lower); }, "F10:X-Name([mixed case])E25;"},
      {[&](MessageReceiver& r) { PutEntireField(r, n, rope); }, "F0:X-Name([ab][][Cd])E0;"},
      {[&](MessageReceiver& r) { PutEntireField(r, range, n, rope); }, "F10:X-Name([ab][][Cd])E25;"},
      {[&](MessageReceiver& r) { PutEntireField(r, n, rope, lower); }, "F0:X-Name([ab][cd])E0;"},
      {[&](MessageReceiver& r) { PutEntireField(r, range, n, rope, lower); }, "F10:X-Name([ab][cd])E25;"},
      {[&](MessageReceiver& r) { PutEntireField(r, "c-name", v); }, "F0:c-name([Mixed Case])E0;"},
      {[&](MessageReceiver& r) { PutEntireField(r, range, "c-name", v, lower); },
       "F10:c-name([mixed case])E25;"},
      {[&](MessageReceiver& r) { PutEntireField(r, "c-name", rope); }, "F0:c-name([ab][][Cd])E0;"},
      {[&](MessageReceiver& r) { PutEntireField(r, range, "c-name", rope); }, "F10:c-name([ab][][Cd])E25;"},
      {[&](MessageReceiver& r) { PutEntireField(r, U8("u-name"), U8("\xc3\xa9X")); },
       "F0:u-name([\xc3\xa9X])E0;"},
      {[&](MessageReceiver& r) { PutEntireField(r, range, U8("u-name"), U8("AB"), lower); },
       "F10:u-name([ab])E25;"},
  };
  for (const auto& c : cases) {
    MessageLog log;
    c.put(log);
    EXPECT_EQ(log.log, c.log);
  }
}

TEST(PutFieldTest, NamedEncodingValuesAreSentUnconverted) {
  const IANANamedTextEncoding latin1 = TestSupport::Encoding("ISO-8859-1");
  // 0xE9 on its own is not valid UTF-8, so any attempt to treat the value as UTF-8 or convert it
  // would show in the log.
  const uint8_t bytes[] = {'c', 0xE9, 'A'};
  const UStringRef<IANANamedTextEncoding> value(bytes, bytes + 3, latin1);
  MessageLog a, b, c;
  PutEntireField(a, "n", value);
  PutEntireField(b, U8("n"), value, Ascii::LowerCase());
  PutEntireField(c, FieldRange{1, 2}, U8("n"), value);
  // The literal is split because a hex escape takes in all hex digits that follow: "\xe9A" would
  // be read as one number.
  EXPECT_EQ(a.log, "F0:n([c\xe9"
                   "A])E0;");
  // Lower-casing changes the ASCII letter A and leaves the byte 0xE9 as it is.
  EXPECT_EQ(b.log, "F0:n([c\xe9"
                   "a])E0;");
  EXPECT_EQ(c.log, "F1:n([c\xe9"
                   "A])E2;");
}

TEST(PutFieldTest, EmptyBody) {
  MessageLog log;
  PutEmptyBody(log, 42);
  // The body starts and ends at the same position, with no text or break between.
  EXPECT_EQ(log.log, "B42S42E42");
}

// In a child whose locale is ISO-8859-1: a C-string name sends the local bytes, a UTF-8 name the UTF-8 ones.
int PutInLatin1Locale(void*) {
  // Takes the locale from the environment that the parent test sets for the child. Null means that
  // it could not be loaded, and each failure returns its own code, so the parent's message tells
  // which step went wrong.
  if (std::setlocale(LC_ALL, "") == nullptr)
    return 2;
  MessageLog local, utf8;
  PutEntireField(local, "n", U8("caf\xc3\xa9"));
  PutEntireField(utf8, U8("n"), U8("caf\xc3\xa9"));
  // The two UTF-8 bytes c3 a9 become the single byte e9, though the value is the same as in the
  // call below; only the type of the name differs.
  if (local.log != "F0:n([caf\xe9])E0;")
    return 3;
  if (utf8.log != "F0:n([caf\xc3\xa9])E0;")
    return 4;
  return 0;
}

// The switch of locale happens in a child process, so the other tests keep theirs.
TEST(PutFieldTest, CStringNameSendsLocalBytes) {
  TestSupport::TempDir dir;
  const std::string make =
      "localedef -i fr_FR -f ISO-8859-1 '" + (dir / "fr_FR.ISO-8859-1") + "' >/dev/null 2>&1";
  // The exit status is not used, as localedef may report a failure over mere warnings. Whether
  // LC_CTYPE was written decides instead.
  std::system(make.c_str());
  if (!TestSupport::Exists(dir / "fr_FR.ISO-8859-1/LC_CTYPE"))
    GTEST_SKIP() << "localedef could not build fr_FR.ISO-8859-1";
  // LOCPATH makes the C library look for the locale in the temporary directory, so nothing needs
  // to be installed on the machine.
  EXPECT_EQ(TestSupport::RunInChild({"LC_ALL=fr_FR.ISO-8859-1", "LOCPATH=" + dir.Path()}, PutInLatin1Locale,
                                    nullptr),
            0);
}

} // namespace
