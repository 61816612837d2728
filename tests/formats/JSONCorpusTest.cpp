// Documents written by python3's json module are read by JSONParser, written again through JSONWriter, and
// python3 checks that they load to equal values.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "formats/JSONEventLog.h"
#include "formats/JSONParser.h"
#include "formats/JSONWriter.h"
#include "support/TestSupport.h"

namespace {

// Gathers what JSONWriter puts out. Each Receive appends, so the text comes out whole however many
// pieces the writer sends.
class FileText : public UTextReceiver<UTF8> {
public:
  void Receive(ConstArrayOf<uint8_t> units) override {
    text.append(reinterpret_cast<const char*>(units.begin()), units.Size());
  }
  std::string text;
};

const char kMakeCorpus[] = R"(
import json, os, random, sys
random.seed(int(sys.argv[2]))
letters = ['a', 'Z', ' ', '"', '\\', '/', "'", '\t', '\n', '\b', '\x00', '\x1f', '\x7f', '\xe9', '\u20ac',
           '\U0001f600', '\u2028', '\ufeff', '\u4e2d', '\U0010ffff', '\ud7ff', '\ue000']
def text():
    return ''.join(random.choice(letters) for _ in range(random.randint(0, 12)))
def number():
    kind = random.randint(0, 5)
    if kind == 0: return random.randint(-2**63, 2**64 - 1)
    if kind == 1: return random.choice([0, -1, 2**63 - 1, -2**63, 2**63, 2**64 - 1])
    if kind == 2: return random.uniform(-1e6, 1e6)
    if kind == 3: return random.choice([1e30, 1e-30, 5e-324, 1.7976931348623157e308, -0.0, 0.1, 1e15, 1e16,
                                        2.2250738585072014e-308, 123456789012345.6, 1.5e3, 100000.0])
    if kind == 4: return random.random() * 10.0 ** random.randint(-300, 300)
    return random.randint(-1000, 1000)
def value(depth):
    kind = random.randint(0, 6 if depth < 6 else 3)
    if kind == 0: return text()
    if kind == 1: return number()
    if kind == 2: return random.choice([True, False, None])
    if kind == 3: return number()
    if kind == 4: return [value(depth + 1) for _ in range(random.randint(0, 5))]
    return {text(): value(depth + 1) for _ in range(random.randint(0, 5))}
for i in range(int(sys.argv[3])):
    v = value(0)
    s = json.dumps(v, ensure_ascii=(i % 2 == 0), indent=(2 if i % 3 == 0 else None))
    with open(os.path.join(sys.argv[1], '%d.json' % i), 'w', encoding='utf-8') as f:
        f.write(s)
)";

// Compares loaded values, not text, so other escapes, spacing or number spellings pass as long as
// they mean the same. The first difference ends the script with status 1, which std::system
// reports as nonzero.
const char kCompare[] = R"(
import json, os, sys
for i in range(int(sys.argv[2])):
    with open(os.path.join(sys.argv[1], '%d.json' % i), encoding='utf-8') as f:
        a = json.load(f)
    with open(os.path.join(sys.argv[1], '%d.out' % i), encoding='utf-8') as f:
        b = json.load(f)
    if a != b:
        print('document %d differs' % i, repr(a)[:300], repr(b)[:300])
        sys.exit(1)
)";

TEST(JSONCorpusTest, PythonDocumentsRoundTrip) {
  TestSupport::TempDir dir;
  const int count = 300;
  TestSupport::WriteFileBytes(dir / "make.py", kMakeCorpus);
  TestSupport::WriteFileBytes(dir / "compare.py", kCompare);
  // The seed is fixed at 18, so a failing document number names the same document on the next run
  // with the same python3.
  const std::string make = "python3 " + (dir / "make.py") + " " + dir.Path() + " 18 " + std::to_string(count);
  ASSERT_EQ(std::system(make.c_str()), 0);

  for (int i = 0; i < count; ++i) {
    const std::string document = TestSupport::ReadFileBytes(dir / (std::to_string(i) + ".json"));
    FileText out;
    JSONWriter writer(out);
    // The events run parser, rewriter, writer, out. A new chain is built for every document, so no
    // state is carried from one to the next.
    TestSupport::JSONRewriter rewriter(writer);
    JSONParser parser;
    UTextReceiver<UTF8>& in = parser(rewriter);
    const auto* bytes = reinterpret_cast<const uint8_t*>(document.data());
    // Whole documents and documents cut into small pieces.
    const size_t step = i % 4 == 0 ? document.size() + 1 : static_cast<size_t>(i % 13 + 1);
    in.Start(UTF8());
    // Document 4 has a step larger than its size and goes in at once; document 5 goes in pieces of
    // 6 bytes, which may cut through escapes, numbers and multi-byte characters.
    for (size_t at = 0; at < document.size(); at += step)
      in.Receive(ConstArrayOf<uint8_t>(bytes + at, bytes + std::min(document.size(), at + step)));
    // A number at the top level has no closing character, so it is complete only once the end is
    // announced; out.text must not be used before this call.
    ASSERT_NO_THROW(in.ReceiveEnd()) << document;
    TestSupport::WriteFileBytes(dir / (std::to_string(i) + ".out"), out.text);
  }
  const std::string compare =
      "python3 " + (dir / "compare.py") + " " + dir.Path() + " " + std::to_string(count);
  EXPECT_EQ(std::system(compare.c_str()), 0);
}

} // namespace
