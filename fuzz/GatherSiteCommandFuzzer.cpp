// A site request of the gather-mirror endpoint made of random bytes (method, query, the headers it reads)
// through QRNGatherOut over a real gather state holding one mirrored site, its folder and many-version
// files on disk, and a real mailbox store holding computer 7's mailbox (computer 8 has none), asked from
// a few peer addresses with or without a certified computer. Every outcome is either one whole HTTP answer
// (status line, head, a content length equal to the body's bytes) or an exception with a name, thrown before
// any byte was written. The parent is a loopback port that refuses, so no question leaves the process or
// waits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "GatherFuzzSupport.h"
#include "core/Numerals.h"
#include "crypto/Digest.h"
#include "gather/QRNGatherMirrorPlugInCommands.h"
#include "mailbox/MailboxLocations.h"
#include "mailbox/MailboxRecords.h"
#include "mailbox/MailboxResponse.h"
#include "mailbox/MailboxState.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "net/IPAddress.h"
#include "platform/FileHelpers.h"
#include "platform/FileOperations.h"
#include "text/Exceptions.h"

namespace {

using FuzzSupport::Check;
using FuzzSupport::kGatherSite;
using TextView::Ref;

struct World : FuzzSupport::GatherEndpointWorld {
  World() : GatherEndpointWorld("gatherout") {
    // One mirrored site: committed at 5 with a many-part version, its lists and archives written.
    const URL site(U8(kGatherSite));
    ManyVersionOfSize<128u> many;
    many[0] = 3;
    many[1] = 4;
    CommitSite(many);
    const FileLocation folder = SiteFolder();
    CreateDirectoryTree(folder);
    WriteStringToFile("plain list\r\n", state->GetCurrentSingleVersionFileListLocation(site, false));
    WriteStringToFile("signed list\r\n", state->GetCurrentSingleVersionFileListLocation(site, true));
    WriteStringToFile("single", state->GetSingleFullSiteLocation(site));
    WriteStringToFile("full", state->GetFullSiteLocation(site));
    WriteStringToFile("many list", state->GetCurrentManyVersionFileListLocation(site, false));
    WriteStringToFile("many signed list", state->GetCurrentManyVersionFileListLocation(site, true));
    WriteStringToFile("alldiffs", state->GetCurrentManyVersionAllDiffsLocation(site));
    WriteStringToFile("diff",
                      state->GetDiffSiteLocation(site, U8("0123456789abcdef0123456789abcdef01234567")));

    // Computer 7's mailbox at (1,4), its record kept as a gather keeps it, under certificate 9.
    const FileLocation mailboxBase = FuzzSupport::PathLocation(root + "/mailbox");
    mailboxStore = std::make_unique<RelayMailboxDatabase>(mailboxBase);
    mailbox = std::make_unique<MailboxState>(mailboxBase, *mailboxStore, true, *list, *notifications,
                                             *requester, 52311);
    const FileLocation certificateLocation = MailboxCertificateLocation(mailboxBase, 9);
    const UStringRef<UTF8> certificatePath = certificateLocation.PathRef();
    const std::string certificate(reinterpret_cast<const char*>(certificatePath.begin()),
                                  certificatePath.SizeInBytes());
    CreateDirectoryTree(certificateLocation.Parent());
    Check(std::system(("openssl req -x509 -newkey ec -pkeyopt "
                       "ec_paramgen_curve:P-256 -nodes -subj /CN=signer "
                       "-days 2 -keyout " +
                       root + "/files/key.pem -out '" + certificate + "' >/dev/null 2>&1")
                          .c_str()) == 0);
    MailboxResponse stored(Instant::FromSeconds(1600000000));
    OpenSSLHashReceiver hasher;
    StartReceiveAndEnd(hasher(64L), ConstData("one"));
    MailboxFile file(1, hasher.Value(), {});
    file.AddAttribute(U8("Name"), U8("f1"));
    stored.Files[1] = file;
    ManyVersionOfSize<128u> version;
    version[0] = 1;
    version[1] = 4;
    stored.Computers.emplace_back(7, version, Instant::FromSeconds(1700000000),
                                  std::vector<unsigned char>{1, 2}, 64, 9,
                                  std::vector<MailboxFileReference>{{1, ConstData("data")}});
    mailboxStore->Commit(stored);
  }

  std::unique_ptr<RelayMailboxDatabase> mailboxStore;
  std::unique_ptr<MailboxState> mailbox;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"GET", "get", "POST", ""};
  const std::string method = kMethods[in.ConsumeIntegralInRange<int>(0, 3)];
  const bool query = in.ConsumeBool();
  static const char* const kSites[] = {kGatherSite, "http://sites.example:80/cgi-bin/kvgather/mailboxsite7",
                                       "http://sites.example:80/cgi-bin/kvgather/mailboxsite8"};
  std::string queryText =
      in.ConsumeBool() ? std::string("url=") + kSites[in.ConsumeIntegralInRange<int>(0, 2)] + "&" : "";
  queryText += in.ConsumeRandomLengthString(160);
  HTTPHeaders fields;
  static const char* const kNames[] = {"x-kelvar-client-site-version", "x_kelvar_client_site_many_version",
                                       "x-kelvar-child-site-version",  "x-kelvar-client-valid",
                                       "x_kelvar_directory",           "User-Agent"};
  for (const char* name : kNames)
    if (in.ConsumeBool())
      fields.Add(Ref(std::string(name)), Ref(in.ConsumeRandomLengthString(48)));
  const std::string target = "/QRNGatherMirror/-qrngather" + (query ? "?" + queryText : std::string());

  static const char* const kPeers[] = {"127.0.0.1", "10.0.0.5", "127.0.0.2"};
  const IPAddressUnified peer =
      UTextToIPAddress(Ref(std::string(kPeers[in.ConsumeIntegralInRange<int>(0, 2)])));
  const std::optional<uint64_t> certified =
      in.ConsumeBool() ? std::optional<uint64_t>(in.ConsumeIntegralInRange<uint64_t>(6, 9)) : std::nullopt;
  QRNGatherServices services{world.options,
                             *world.state,
                             *world.requester,
                             FuzzSupport::RefusingPort(),
                             world.mailbox.get(),
                             world.list.get(),
                             [certified] { return certified; }};
  FuzzSupport::AnswerCapture out;
  GenericFunctor log;
  bool answered = true;
  try {
    const URL url(Ref(target));
    const QRNGatherHeaders headers(fields);
    QRNGatherOut(out, U8("-qrngather"), headers, url, Ref(method), log, services, peer);
  } catch (...) {
    // Named, and nothing of an answer written.
    Check(!MakeDiagnosticMessage().IsEmpty());
    Check(out.bytes.empty());
    answered = false;
  }
  if (answered)
    FuzzSupport::CheckWholeAnswer(out.bytes);
  // What the requests queued is dropped, so that the queue does not grow over the run.
  while (world.state->PopSiteGatherRequest())
    ;
  (void)world.mailbox->TakeQueue();
  return 0;
}
