// Random bytes as the request fields and the path of a file request: the Range value must read as one
// range or fail with one of its three errors; the throttle fields must read as std::from_chars reads
// them (0 where it does not take the whole value) with the percentage capped; and the path, mapped over a
// small tree in UTF-8 and with an ISO-8859-1 fall-back, must give 400, 404 or a location at or below the
// root, made of plain names only. The input is split at newlines: the Range value, the URL path, then the
// values of the six throttle fields.
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Numerals.h"
#include "httpserver/ByteRange.h"
#include "httpserver/URLPathToFile.h"
#include "httpserver/WritingHTTPConnectionPool.h"
#include "text/ProcessEncodings.h"

namespace {

using FuzzSupport::Check;

UStringRef<UTF8> View(const std::string& s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  return UStringRef<UTF8>(b, b + s.size());
}

void Write(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr);
  std::fputs("x", f);
  std::fclose(f);
}

// A root with files, directories and non-ASCII names, beside a file that a climb would reach.
const std::string& Root() {
  static const std::string root = [] {
    const std::string& b = FuzzSupport::ScratchDirectory("servedfilefuzz.");
    Write(b + "/secret");
    const std::string r = b + "/root";
    Check(::mkdir(r.c_str(), 0755) == 0);
    Check(::mkdir((r + "/dir").c_str(), 0755) == 0);
    Check(::mkdir((r + "/\xC3\xBC").c_str(), 0755) == 0);
    Write(r + "/a");
    Write(r + "/dir/b");
    Write(r + "/\xC3\xA9");
    Write(r + "/\xC3\xBC/x");
    return r;
  }();
  return root;
}

void CheckRange(const std::string& value) {
  HTTPHeaders headers;
  try {
    headers.Add(U8("Range"), View(value));
  } catch (...) {
    return; // over the header limit
  }
  try {
    const ByteRange range = ByteRangeFromRequest(headers);
    Check(range.first <= range.second);
  } catch (const NotANumeral&) {
  } catch (const NumeralTooLarge&) {
  } catch (const InvalidRange&) {
  }
  const ByteRange usable = UsableByteRange(headers);
  Check(usable.first <= usable.second);
}

void CheckPath(const std::string& path, const IANANamedTextEncoding& encoding) {
  const std::string& root = Root();
  const URLPathToFileResult r = MapURLPathToFile(FileLocation(View(root)), URLPath(View(path)), encoding);
  if (r.status != 0) {
    Check(r.status == 400 || r.status == 404);
    return;
  }
  const std::string location = EncodingCast<std::string>(r.location.PathRef());
  Check(location.compare(0, root.size(), root) == 0);
  const std::string rest = location.substr(root.size()) + "/";
  Check(rest[0] == '/');
  for (std::size_t at = 1, next; at < rest.size(); at = next + 1) {
    next = rest.find('/', at);
    const std::string name = rest.substr(at, next - at);
    Check(!name.empty() && name != "." && name != "..");
    Check(name.find('\\') == std::string::npos && name.find('\0') == std::string::npos);
  }
}

uint64_t FromChars(const std::string& value) {
  uint64_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  return error == std::errc() && end == value.data() + value.size() && !value.empty() ? n : 0;
}

void CheckThrottle(const std::vector<std::string>& values) {
  static const char* const names[] = {"x-qrn-download-bytespersecond",   "X-QRN-Download-ThrottleGroup",
                                      "x-qrn-dynamic-enabled",           "x-qrn-dynamic-maxbytespersecond",
                                      "x-qrn-dynamic-minbytespersecond", "x-qrn-dynamic-percentage"};
  HTTPHeaders headers;
  std::vector<std::string> given(6);
  for (std::size_t i = 0; i < 6 && i < values.size(); ++i) {
    try {
      headers.Add(EncodingCast<UStringRef<UTF8>>(names[i]), View(values[i]));
      given[i] = values[i];
    } catch (...) {
    }
  }
  const IPAddressUnified client = TryUTextToIPAddress(U8("127.0.0.2"));
  const HTTPThrottleSettings t = WritingHTTPConnectionPool::ThrottleSettingsFromHeaders(headers, client);
  Check(t.bytesPerSecond == FromChars(given[0]));
  std::string lower = given[1];
  for (char& c : lower)
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  Check(EncodingCast<std::string>(t.throttleGroup.Ref()) == (lower == "ipaddress" ? "127.0.0.2" : given[1]));
  Check(t.dynamic.enabled == (FromChars(given[2]) != 0));
  Check(t.dynamic.maximumBytesPerSecond == FromChars(given[3]));
  Check(t.dynamic.minimumBytesPerSecond == FromChars(given[4]));
  Check(t.dynamic.percentage == std::min<uint64_t>(FromChars(given[5]), 100));
}

} // namespace

// Paths are UTF-8, as the daemon runs them.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setlocale(LC_CTYPE, "C.UTF-8");
  Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t nl = input.find('\n', at);
    pieces.push_back(input.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos)
      break;
    at = nl + 1;
  }
  CheckRange(pieces[0]);
  const std::string path = pieces.size() > 1 ? pieces[1] : pieces[0];
  CheckThrottle(
      std::vector<std::string>(pieces.begin() + std::min<std::size_t>(2, pieces.size()), pieces.end()));
  static const IANANamedTextEncoding latin1(ConstData("ISO-8859-1"));
  CheckPath(path, GetUTF8Encoding());
  CheckPath(path, latin1);
  return 0;
}
