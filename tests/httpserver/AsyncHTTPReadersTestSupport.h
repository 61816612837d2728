#pragma once

// The fixture of AsyncHTTPReadersTest: a writer that takes little at a time, and python3's HTTP client as
// the parser of what the readers produce. Kept apart so that the test file opens with its tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "httpserver/AsyncHTTPReaders.h"
#include "support/FileTestSupport.h"
#include "support/ServerTestSupport.h"
#include "support/TestSupport.h"
#include "support/TextTestSupport.h"

namespace AsyncHTTPReadersTesting {

using TestSupport::Bytes;
using TestSupport::Ref;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Takes at most `limit` bytes per call, like a socket with little room, and keeps them.
class CollectingWriter : public AsyncDataWriter {
public:
  explicit CollectingWriter(uint32_t limit = std::numeric_limits<uint32_t>::max()) : limit_(limit) {}
  void Write(ConstBuffer& buffer) override {
    const uint32_t n = buffer.Remaining().BoundedLength(limit_);
    bytes.append(reinterpret_cast<const char*>(buffer.Next()), n);
    buffer.Advance(n);
  }
  std::string bytes;

private:
  uint32_t limit_;
};

// Pumps a reader until it is finished; fails the test if it stops making progress.
inline std::string Drain(AsyncDataReader& reader, uint32_t budget, uint32_t writerLimit = 0xFFFFFFFFu) {
  CollectingWriter writer(writerLimit);
  int idle = 0;
  while (!reader.Finished()) {
    const std::size_t before = writer.bytes.size();
    const uint32_t taken = reader.Write(writer, budget);
    EXPECT_LE(taken, budget);
    EXPECT_EQ(taken, writer.bytes.size() - before);
    if (taken == 0 && ++idle > 3) {
      ADD_FAILURE() << "reader stalled after " << writer.bytes.size() << " bytes";
      break;
    }
  }
  return writer.bytes;
}

// python3's HTTP client reads the message: status, reason, fields, the body by its framing, and whatever
// follows; a body shorter than announced is reported as INCOMPLETE with the bytes that came.
const char* const kParser = R"(
import sys, io, http.client
class Kept(io.BytesIO):
    def close(self): pass
class Wire:
    def __init__(self, data): self.f = Kept(data)
    def makefile(self, *a, **k): return self.f
wire = Wire(sys.stdin.buffer.read())
r = http.client.HTTPResponse(wire)
r.begin()
print('status', r.status)
print('reason', r.reason)
for k, v in r.getheaders():
    print('field', k + ': ' + v)
try:
    print('body', r.read().hex())
except http.client.IncompleteRead as e:
    print('incomplete', e.partial.hex())
print('rest', wire.f.read().hex())
)";

struct Parsed {
  int status = 0;
  std::string reason;
  std::vector<std::string> fields;
  std::string body;
  bool incomplete = false;
  std::string rest;
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& f : fields)
      n += f.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  std::string Field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.compare(0, name.size() + 2, name + ": ") == 0)
        return f.substr(name.size() + 2);
    return "<none>";
  }
};

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class AsyncReaders : public ::testing::Test {
protected:
  void SetUp() override {
    TestSupport::WriteFileBytes(dir_ / "parse.py", kParser);
    for (int i = 0; i < 1000; ++i)
      content_ += static_cast<char>((i * 7 + i / 251) & 0xFF);
    TestSupport::WriteFileBytes(dir_ / "file", content_);
    TestSupport::WriteFileBytes(dir_ / "empty", "");
  }

  Parsed Parse(const std::string& message) {
    TestSupport::WriteFileBytes(dir_ / "message", message);
    const auto r = TestSupport::RunCommand("python3 " + (dir_ / "parse.py") + " < " + (dir_ / "message"));
    EXPECT_EQ(r.status, 0) << r.output;
    Parsed p;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
      const std::size_t space = line.find(' ');
      const std::string key = line.substr(0, space),
                        value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "status")
        p.status = std::stoi(value);
      else if (key == "reason")
        p.reason = value;
      else if (key == "field")
        p.fields.push_back(value);
      else if (key == "body")
        p.body = Unhex(value);
      else if (key == "incomplete") {
        p.body = Unhex(value);
        p.incomplete = true;
      } else if (key == "rest")
        p.rest = Unhex(value);
    }
    return p;
  }

  std::unique_ptr<FileReadingPath> Open(const std::string& name) {
    return std::make_unique<FileReadingPath>(TestSupport::Loc(dir_ / name), false);
  }

  TestSupport::TempDir dir_;
  std::string content_;
};

} // namespace AsyncHTTPReadersTesting
