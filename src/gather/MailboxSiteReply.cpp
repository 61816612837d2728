/*
 * Answers a mailbox site request in one of three ways: a first-gather status when no version is
 * held, an empty 200 when the requester's hash matches, or the signed directory list. The reply is
 * assembled in memory, then a version reported by the requester may be recorded, and the response
 * is written last. MaySpeakForComputer decides whether that report counts; it has no influence on
 * what the requester is sent.
 */
#include "gather/MailboxSiteReply.h"

#include <string>
#include <vector>

#include "core/ManyVersion.h"
#include "core/Streams.h"
#include "core/TextView.h"
#include "gather/SiteURL.h"
#include "httpserver/HTTPResponseWriter.h"
#include "net/HTTPResponse.h"
#include "platform/NamedLogLine.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/ManyVersionSHA1.h"
#include "text/ProcessEncodings.h"
#include "text/TimeText.h"

namespace {

using TextView::Bytes;
using TextView::Ref;
using TextView::StdView;

// The parameters are copies, so unmapping leaves the caller's addresses alone. It lets an IPv4
// peer seen on an IPv6 socket match its plain IPv4 registration.
bool SameAddress(IPAddressUnified a, IPAddressUnified b) {
  a.unmapToIPV4();
  b.unmapToIPV4();
  return a.isIPV6() == b.isIPV6() && a.FamilyBytes() == b.FamilyBytes();
}

// Either proof is enough: a matching certificate, or failing that the registered address. A
// computer without a registered address can match by certificate only.
bool IsComputer(const MailboxSiteRequester& requester, const std::optional<uint64_t>& certified,
                uint64_t computerID) {
  if (certified && *certified == computerID)
    return true;
  IPAddressUnified registered;
  return requester.registrations.TryIPAddress(computerID, registered) &&
         SameAddress(registered, requester.address);
}

// The result points into the string, which must stay alive and unchanged while it is used.
UStringRef<UTF8> BodyText(const std::string& bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  return UStringRef<UTF8>(b, b + bytes.size());
}

} // namespace

bool MaySpeakForComputer(const MailboxSiteRequester& requester, uint64_t computerID) {
  IPAddressUnified peer = requester.address;
  peer.unmapToIPV4();
  if (peer.isLoopbackAddress())
    return true;
  // Calling an empty std::function would throw, hence the test. The answer is fetched once and
  // serves both the computer and its relay.
  const std::optional<uint64_t> certified =
      requester.certifiedComputer ? requester.certifiedComputer() : std::nullopt;
  if (IsComputer(requester, certified, computerID))
    return true;
  // With computer 7 registered through relay 3, a requester proven to be 3 is accepted, provided 3
  // is itself registered as a relay. A route naming the computer as its own relay adds nothing and
  // is refused.
  const ClientRoute route = requester.registrations.FirstHopTo(computerID);
  return route.Type == ClientRoute::ViaRelay && route.ComputerID != computerID &&
         requester.registrations.IsRelay(route.ComputerID) &&
         IsComputer(requester, certified, route.ComputerID);
}

void WriteMailboxSiteReply(ClientWriter& out, uint64_t siteNumber, const UStringRef<UTF8>& manyVersionSHA1,
                           MailboxState& mailbox, GatherOptionsManager& options,
                           const QRNGatherHeaders& headers, const MailboxSiteRequester& requester) {
  // This one snapshot decides whether a list is sent and is the version a reported one is compared
  // with.
  const ManyVersionOfSize<128u> local = mailbox.LocalVersion(siteNumber);
  if (ConstManyVersionRef(local) == ManyVersionZero()) {
    mailbox.QueueGather(siteNumber);
    // Always as to an agent: the requester of a mailbox site is one.
    WriteGatherStatusReply(out, true, QRNGatherStatus::kFirstGather,
                           U8("Site not yet available: initiating first gather of site."));
    return;
  }

  // The text is made once, so the two date headers below agree.
  const auto date = TimeToText(Instant::Now(), TimeZone());
  const CopiedUString<UTF8> dateText(UStringRef<UTF8>(date.Start(), date.Start() + date.Length()));
  const FileLocation files =
      options.GetWWWRootLocation().Child(FileName(U8("mailbox"))).Child(FileName(U8("files")));
  // Hex digits may come in either case.
  const bool upToDate = EqualIgnoringCase<UTF8>(ManyVersionToSHA1(local).Ref(), manyVersionSHA1);

  // When the hash matches, the body stays empty and the reply is still a 200, with Content-Length
  // 0 and type text/plain.
  std::string body;
  bool compressed = false;
  if (!upToDate) {
    // The comparison is exact: any other directory value, "Signed" included, gets the plain list.
    compressed = StdView(headers.directory.Ref()) == "signed";
    StringReceiver collected(body);
    CompressedFileWriter wrapper;
    // The writer starts and ends its receiver; the wrapper passes both on.
    mailbox.WriteSignedDirList(compressed ? wrapper(collected) : collected, siteNumber,
                               GetVDFNamedTextEncoding());
  }

  HTTPResponse response(200, BodyText(body));
  response.Header(U8("Date"), dateText.Ref());
  response.Header(U8("MIME-Version"), U8("1.0"));
  response.Header(U8("Expires"), U8("0"));
  response.Header(U8("Pragma"), U8("no-cache"));
  response.Header(U8("Cache-Control"), std::vector<CopiedUString<UTF8>>{CopiedUString<UTF8>(U8("private")),
                                                                        CopiedUString<UTF8>(U8("no-cache"))});
  response.Header(U8("Content-type"), compressed ? U8("application/octet-stream") : U8("text/plain"));
  response.Header(U8("Strict-Transport-Security"), U8("max-age=31536000; includeSubDomains"));
  response.Header(U8("x-kelvar-directory-server-date"), dateText.Ref());
  response.Header(U8("x-qrn-gather-mirror-status"), U8("1,0"));
  response.Header(U8("x-qrn-http-local-addr"), BuildSiteURL(options.GetWWWRootLocation(), files, true).Ref());
  // Taken from the finished body, so for a compressed list it is the compressed size.
  response.Header(U8("Content-Length"), Ref(std::to_string(body.size())));

  // Handled before anything is written, so an exception from parsing or recording the version
  // still leaves out untouched. A requester whose hash matched has its reported version ignored.
  if (!upToDate) {
    const ManyVersionOfSize<128u> reported =
        TextToManyVersion(Bytes(StdView(headers.clientSiteManyVersion.Ref())));
    // A report equal to the local version goes no further. One that is ahead but comes from a host
    // that may not speak for the computer is dropped with at most a debug line, and the list is
    // sent all the same.
    if (StrictlyDominates(reported, local)) {
      if (MaySpeakForComputer(requester, siteNumber))
        mailbox.SetClientVersion(reported, local, siteNumber);
      else if (IsNamedLogLineWanted(U8("debug")))
        WriteNamedLogLine(U8("debug"), Ref("QRNGather: mailbox version reported for computer " +
                                           std::to_string(siteNumber) +
                                           " by a host that is neither it nor its relay; not recorded"));
    }
  }

  HTTPResponseWriter writer;
  StartReceiveAndEnd(writer(out), response);
}
