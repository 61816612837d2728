// A request of the older gather-mirror endpoint made of random bytes (method, path, query and the seven
// headers it reads) through QRNGatherOut over a real gather state that knows one site. Every outcome is
// either one whole HTTP answer (status line, head, a Content-Length equal to the body's bytes) or an
// exception with a name, thrown before any byte was written: a half answer would reach a child relay as
// a broken site. The parent is a loopback port that refuses, and is also this "relay's" own port, so no
// question leaves the process or waits.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "GatherFuzzSupport.h"
#include "core/Numerals.h"
#include "gather/QRNGatherMirrorPlugInCommands.h"
#include "text/Exceptions.h"

namespace {

using FuzzSupport::Check;
using FuzzSupport::kGatherSite;
using TextView::Ref;

// One committed site, so that the version queries reach the gather state's records.
struct World : FuzzSupport::GatherEndpointWorld {
  World() : GatherEndpointWorld("gatherout") { CommitSite(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"GET", "get", "POST", "PUT", "DELETE", ""};
  const std::string method = kMethods[in.ConsumeIntegralInRange<int>(0, 5)];
  static const char* const kCommands[] = {"-version", "-siteversion", "-rootversion", "-qrngather",
                                          "-VERSION"};
  const bool known = in.ConsumeBool();
  const std::string command =
      known ? kCommands[in.ConsumeIntegralInRange<int>(0, 4)] : in.ConsumeRandomLengthString(64);
  const std::string path = in.ConsumeRandomLengthString(64);
  const bool query = in.ConsumeBool();
  std::string queryText = in.ConsumeBool() ? std::string("url=") + kGatherSite + "&" : "";
  queryText += in.ConsumeRandomLengthString(128);
  HTTPHeaders fields;
  static const char* const kNames[] = {"x-kelvar-client-site-version", "x_kelvar_client_site_many_version",
                                       "x-kelvar-child-site-version",  "x-kelvar-client-valid",
                                       "x_kelvar_directory",           "User-Agent",
                                       "x-kelvar-last-server-date"};
  for (const char* name : kNames)
    if (in.ConsumeBool())
      fields.Add(Ref(std::string(name)), Ref(in.ConsumeRandomLengthString(32)));
  const std::string target = "/QRNGatherMirror/" + path + (query ? "?" + queryText : "");

  QRNGatherServices services{world.options, *world.state, *world.requester, FuzzSupport::RefusingPort()};
  FuzzSupport::AnswerCapture out;
  GenericFunctor log;
  try {
    const URL url(Ref(target));
    const QRNGatherHeaders headers(fields);
    const AutoUString<UTF8> word =
        known ? MakeUString(Ref(command)) : QRNGatherCommandOf(URL(Ref("/x/" + command)));
    QRNGatherOut(out, word.Ref(), headers, url, Ref(method), log, services, IPAddressUnified());
  } catch (...) {
    // Named, and nothing of an answer written.
    Check(!MakeDiagnosticMessage().IsEmpty());
    Check(out.bytes.empty());
    return 0;
  }
  FuzzSupport::CheckWholeAnswer(out.bytes);
  return 0;
}
