// Random "Authorization" values, configured passwords and one-time password files through the manual key
// exchange's credential check. Nothing may escape; the answer is what an independent reading of the input
// gives (user "rover" after "Basic ", the configured password or a non-empty line of the file); a refused
// request and one admitted by the configured password leave the file byte for byte, and a request admitted
// by the file takes exactly the lines equal to its password out of it, the others kept in order.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/TextView.h"
#include "diagnostics/OneTimePasswords.h"
#include "net/BasicAuthentication.h"

namespace {

using FuzzSupport::Check;

std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(content);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::string directory = FuzzSupport::ScratchDirectory("keyexchangefuzz.", true);
  static const std::string path = directory + "/KeyExchangePasswords";
  static std::mutex mutex;
  if (size > 65536)
    return 0;
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  const std::string configured = input.ConsumeRandomLengthString(32);
  std::string authorization = input.ConsumeRandomLengthString(512);
  // Often a well-formed value, so that the file is reached.
  if ((flags & 1) != 0) {
    const std::string credentials = ((flags & 2) != 0 ? "rover:" : "") + authorization;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < credentials.size(); i += 3) {
      const uint32_t n =
          static_cast<uint32_t>(static_cast<unsigned char>(credentials[i])) << 16 |
          (i + 1 < credentials.size() ? static_cast<unsigned char>(credentials[i + 1]) << 8 : 0) |
          (i + 2 < credentials.size() ? static_cast<unsigned char>(credentials[i + 2]) : 0);
      encoded += kAlphabet[n >> 18 & 63];
      encoded += kAlphabet[n >> 12 & 63];
      encoded += i + 1 < credentials.size() ? kAlphabet[n >> 6 & 63] : '=';
      encoded += i + 2 < credentials.size() ? kAlphabet[n & 63] : '=';
    }
    authorization = "Basic " + encoded;
  }
  const std::string content = input.ConsumeRemainingBytesAsString();
  const bool withFile = (flags & 4) == 0;
  ::unlink(path.c_str());
  if (withFile) {
    std::ofstream(path, std::ios::binary) << content;
  }

  bool admitted = false;
  try {
    admitted = VerifyManualKeyExchangeCredentials(authorization, configured,
                                                  FileLocation(TextView::Ref(path)), mutex);
  } catch (...) {
    Check(false);
  }

  // The expected answer, read independently of the check.
  std::string user;
  std::string password;
  bool parsed = false;
  if (authorization.size() <= kMaximumAuthorizationField && authorization.rfind("Basic ", 0) == 0) {
    const NullOr<BasicAuthCredentials> c =
        ParseBasicAuth(TextView::Ref(std::string_view(authorization).substr(6)));
    if (!c.IsNull()) {
      parsed = true;
      user = std::string(TextView::StdView(c.Value().user.Ref()));
      password = std::string(TextView::StdView(c.Value().password.Ref()));
    }
  }
  const bool rover = parsed && user == "rover";
  const bool byConfigured = rover && !configured.empty() && password == configured;
  bool listed = false;
  std::string kept;
  for (const std::string& line : Lines(content)) {
    if (!password.empty() && line == password)
      listed = true;
    else
      kept += line + "\n";
  }
  const bool byFile = rover && !byConfigured && withFile && listed;
  Check(admitted == (byConfigured || byFile));
  if (!withFile)
    Check(::access(path.c_str(), F_OK) != 0);
  else if (byFile)
    Check(Read(path) == kept);
  else
    Check(Read(path) == content);
  return 0;
}
