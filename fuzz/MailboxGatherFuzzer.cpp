// A parent's answers to the mailbox gather, chosen by the input: the answer to the mailbox request (built
// from a few records whose digests, sizes and certificate IDs the input picks, or raw bytes), then for each
// file and certificate asked for a status, header fields and a body (the parent's real item, another one,
// or raw bytes), handed over in pieces. What must hold: only the exchange's own failures escape; nothing is
// ever written outside the mailbox tree; every file left in the tree is named by the SHA-1 of its content,
// every certificate reads as X.509, and no temporary file is left behind.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "crypto/Digest.h"
#include "crypto/X509Files.h"
#include "formats/FormatError.h"
#include "httpserver/CGIParameterMgr.h"
#include "mailbox/MailboxGather.h"
#include "mailbox/MailboxLocations.h"
#include "net/Curl.h"
#include "platform/NamedLogLine.h"

namespace {

using FuzzSupport::Check;
namespace fs = std::filesystem;

FileLocation Loc(const std::string& path) {
  const auto* b = reinterpret_cast<const uint8_t*>(path.data());
  return FileLocation(UStringRef<UTF8>(b, b + path.size()));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

OpenSSLHashValue SHA1Of(const std::string& content) {
  OpenSSLHashReceiver hasher;
  StartReceiveAndEnd(hasher(64L), TextView::Bytes(content));
  return hasher.Value();
}

const std::vector<std::string>& Contents() {
  static const std::vector<std::string> contents = {"alpha", "beta", std::string(3000, 'g')};
  return contents;
}

// The parent's certificate 7, made once per process.
const std::string& Certificate() {
  static const std::string pem = [] {
    const std::string dir = FuzzSupport::ScratchDirectory("mailboxgather");
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-subj /CN=signer -days 2 -keyout " +
                                dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    Check(std::system(command.c_str()) == 0);
    return ReadAll(dir + "/cert.pem");
  }();
  return pem;
}

// The parent's items by path.
const std::map<std::string, std::string>& Items() {
  static const std::map<std::string, std::string> items = [] {
    std::map<std::string, std::string> m;
    const URL parent(U8("http://parent.example/"));
    for (const std::string& c : Contents())
      m[std::string(TextView::StdView(MailboxFileURL(parent, SHA1Of(c)).UTextWithFragment()))] = c;
    m[std::string(TextView::StdView(MailboxCertificateURL(parent, 7).UTextWithFragment()))] = Certificate();
    return m;
  }();
  return items;
}

class ScriptedParent : public HTTPRequester {
public:
  explicit ScriptedParent(FuzzedDataProvider& input) : input_(input) {}

protected:
  void RequestImpl(HTTPMethod method, const URL& url, HTTPResponseReceiver& receiver, DataReader&, uint64_t,
                   const HTTPHeaders&, const Interruptor*, bool, bool,
                   const HTTPRequestOptions&) const override {
    const std::string target(TextView::StdView(url.UTextWithFragment()));
    std::string body;
    int status = 200;
    if (method == HTTPMethod::POST) {
      body = Answer();
    } else {
      switch (input_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        status = input_.ConsumeIntegralInRange<int>(100, 599);
        break;
      case 1: {
        // Another item of the parent's.
        const auto& items = Items();
        auto it = items.begin();
        std::advance(it, input_.ConsumeIntegralInRange<std::size_t>(0, items.size() - 1));
        body = it->second;
        break;
      }
      case 2:
        body = input_.ConsumeRandomLengthString(4096);
        break;
      default: {
        const auto found = Items().find(target);
        if (found == Items().end())
          status = 404;
        else
          body = found->second;
      }
      }
    }
    receiver.Start(status, U8("Scripted"));
    const int fields = input_.ConsumeIntegralInRange<int>(0, 2);
    for (int i = 0; i < fields; ++i) {
      const std::string name = input_.ConsumeBool() ? "Content-Length" : input_.ConsumeRandomLengthString(16);
      const std::string value = input_.ConsumeRandomLengthString(16);
      DataReceiver& field = receiver.StartField(TextView::Ref(name));
      StartReceiveAndEnd(field, TextView::Bytes(value));
      receiver.EndField();
    }
    FuzzSupport::FeedInPieces(receiver.StartBody(), reinterpret_cast<const uint8_t*>(body.data()),
                              body.size(), input_.ConsumeIntegral<uint32_t>(), input_.ConsumeBool(), 512);
    receiver.ReceiveEnd();
  }

private:
  // A response of records the input picks, or raw bytes.
  std::string Answer() const {
    if (input_.ConsumeIntegralInRange<int>(0, 7) == 0)
      return input_.ConsumeRandomLengthString(512);
    MailboxResponse response(Instant::FromSeconds(1600000000));
    const int files = input_.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < files; ++i) {
      MailboxFile file;
      file.FileID = input_.ConsumeIntegralInRange<uint64_t>(0, 8);
      const std::string& content =
          Contents()[input_.ConsumeIntegralInRange<std::size_t>(0, Contents().size() - 1)];
      if (input_.ConsumeIntegralInRange<int>(0, 3) == 0) {
        const std::string bytes = input_.ConsumeRandomLengthString(32);
        file.SHA1 = OpenSSLHashValue(TextView::Bytes(bytes), input_.ConsumeBool() ? 64L : 672L);
      } else {
        file.SHA1 = SHA1Of(content);
      }
      switch (input_.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        file.AddAttribute(U8("Size"), TextView::Ref(std::to_string(content.size())));
        break;
      case 1:
        file.AddAttribute(U8("Size"), TextView::Ref(input_.ConsumeRandomLengthString(8)));
        break;
      default:
        break;
      }
      response.Files[file.FileID] = file;
    }
    const int computers = input_.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < computers; ++i)
      response.Computers.emplace_back(i + 1, ManyVersionOfSize<128u>(), Instant::FromSeconds(1),
                                      std::vector<unsigned char>{1}, 64,
                                      input_.ConsumeBool() ? 7u : input_.ConsumeIntegral<uint32_t>(),
                                      std::vector<MailboxFileReference>{});
    std::string bytes;
    StringReceiver out(bytes);
    WriteMailboxResponse(out, response);
    if (input_.ConsumeIntegralInRange<int>(0, 7) == 0 && !bytes.empty())
      bytes.resize(input_.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1));
    return bytes;
  }

  FuzzedDataProvider& input_;
};

bool Expected(const std::function<void()>& gather) {
  try {
    gather();
    return true;
  } catch (const UnexpectedHTTPResponse&) {
  } catch (const MailboxFileHashMismatch&) {
  } catch (const MailboxCertificateInvalid&) {
  } catch (const HTTPBodySizeLimitReached&) {
  } catch (const UnknownMailboxResponseVersion&) {
  } catch (const NoMoreData&) {
  } catch (const FormatError&) {
  } catch (const RequiredValueWouldOverflow&) {
  } catch (const OpenSSLBadHashValueAlgorithm&) {
  }
  return false;
}

} // namespace

// Silent; the lines name digests and IDs only, never the parent's bytes.
static void CheckedLine(const UStringRef<UTF8>&, const UStringRef<UTF8>& line) noexcept {
  FuzzSupport::CheckLogLine(line.begin(), line.SizeInBytes());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::InitializeCrypto();
  SetNamedLogLineWriter(&CheckedLine);
  static const std::string root = FuzzSupport::ScratchDirectory("mailboxgather");
  Certificate();
  const std::string top = root + "/run";
  const std::string base = top + "/mailbox";
  fs::remove_all(top);
  fs::create_directories(base);

  FuzzedDataProvider input(data, size);
  const ScriptedParent parent(input);
  const UnixPlatform::Event stop;
  MailboxRequest request;
  request.MailboxVersions = {{5, ManyVersionOfSize<128u>()}};
  // An exception of any other class escapes and ends the run.
  static_cast<void>(Expected([&] {
    // Twice: the second pass finds what the first placed, checked or trusted as the input says.
    for (int pass = 0; pass < 2; ++pass) {
      ProcessMailboxGather(request, URL(U8("http://parent.example/")), Loc(base), parent, stop,
                           input.ConsumeBool());
    }
  }));

  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string path = entry.path().string();
    Check(path == base || path.rfind(base + "/", 0) == 0);
    if (!entry.is_regular_file())
      continue;
    const std::string relative = path.substr(base.size() + 1);
    Check(relative.find("kelvar") == std::string::npos);
    if (relative.rfind("files/", 0) == 0) {
      const std::string hex = SHA1Of(ReadAll(path)).AsHexString();
      Check(relative == "files/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex);
    } else {
      Check(relative.rfind("certificates/", 0) == 0);
      Check(IsValidX509File(Loc(path)));
    }
  }
  return 0;
}
