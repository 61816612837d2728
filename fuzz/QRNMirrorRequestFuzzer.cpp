// Random requests of the mirror-request endpoint (method, path, query, Referer) through its command dispatch
// over a real download state holding a failed and a ready action, and random texts in a report's records
// through the XML document. Every request gets one whole answer: a status page whose Content-Length is its
// body's length and whose code is one of the four, a 401 for a retry from a foreign page, or a report that
// ends as its format ends (the deflated one inflates to the document). Only an accepted retry of the failed
// action queues anything. Whatever bytes the records hold, the document is strict UTF-8 without characters
// XML forbids, and it parses.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DownloadFuzzSupport.h"
#include "FuzzSupport.h"
#include "core/Compression.h"
#include "core/TextView.h"
#include "downloads/DownloadCache.h"
#include "downloads/DownloadState.h"
#include "downloads/QRNMirrorRequestPlugIn.h"
#include "formats/XMLTreeParser.h"
#include "formats/XercesInitialization.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"

namespace {

using FuzzSupport::Check;
using FuzzSupport::HeaderField;

// Takes the place of the download queue while one request runs and keeps the targets it is handed,
// so that Request can compare them with the answer. A call to the upstream method, or a time other
// than Immediately, is itself a failed check.
class CountingIntake : public DownloadIntake {
public:
  void QueueUpstreamRequests(const std::vector<DownloadRequestTarget>&) override { Check(false); }
  void QueueDownloads(const std::vector<DownloadRequestTarget>& targets, DownloadWhen when) override {
    Check(when == DownloadWhen::Immediately);
    queued.insert(queued.end(), targets.begin(), targets.end());
  }
  std::vector<DownloadRequestTarget> queued;
};

// Joins the pieces of a written document in the order they arrive. Overriding one Receive would
// hide the base's other overloads from callers of this type, hence the using declaration.
class StringSink : public DataReceiver {
public:
  void Start() override {}
  void Receive(ConstData data) override { bytes.append(data.begin(), data.end()); }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  std::string bytes;
};

// Request's "id=7&" prefix spells this same number; change both together, or the prefixed queries
// stop naming the failed action.
const ActionID kFailed(7);

// Member order matters: settings is built from root, and cache, opened on settings, is destroyed
// before it.
struct World {
  World() : root(FuzzSupport::ScratchDirectory("QRNMirrorRequestFuzzer")), settings(root) {
    InitializeDownloadState(settings, false);
    cache = FuzzSupport::OpenDownloadCache(settings);
    DownloadState state(settings);
    const DownloadRequestTarget failed =
        DownloadRequestTarget::Indexed(kFailed, 1, URL(U8("http://files/a?x=1&y=<2>")), {}, 10);
    state.SetIndexedDownloads(kFailed, {failed});
    state.MarkCompleted(DownloadRequestTarget::URLRequest(kFailed));
    // Each part of this text is hard on an XML writer: "]]>" may not stand in character data, "<"
    // and "&" need escaping, 0x01 is forbidden in XML 1.0, and 0xC3 begins a two-byte sequence
    // that never ends.
    state.MarkFailed(failed, DownloadError(DownloadError::Generic, U8("refused ]]> <here> & \x01 \xC3")));
    const DownloadRequestTarget pending =
        DownloadRequestTarget::Indexed(ActionID(3), 1, URL(U8("http://files/b")), {}, 10);
    // This action gets a download but no completed or failed mark, so it differs from action 7 and
    // a retry of it must queue nothing.
    state.SetIndexedDownloads(ActionID(3), {pending});
  }
  std::string root;
  FuzzSupport::ScratchDownloadSettings settings;
  std::unique_ptr<DownloadCache> cache;
};

// The size test comes first because the subtraction would otherwise wrap around and compare would
// throw.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Strict UTF-8 of the characters XML 1.0 allows.
bool XMLCharactersOnly(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        return false;
      ++p;
      continue;
    }
    // The length is taken from the lead byte before that byte is known to be valid: 0x80 to 0xC1
    // also give 2, and the next test refuses them. That test also keeps p[i] below within the text
    // when a sequence is cut off.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0xC2 || c > 0xF4 || static_cast<std::size_t>(end - p) < n)
      return false;
    // Keeps the lead byte's payload bits, then adds six per following byte. E2 82 AC starts as
    // 0x2, becomes 0x82, and ends as 0x20AC.
    uint32_t v = c & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
    for (std::size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0u) != 0x80u)
        return false;
      v = (v << 6) | (p[i] & 0x3Fu);
    }
    // The smallest value that needs n bytes. E0 80 80 decodes to 0, below 0x800, and is refused as
    // overlong; ED A0 80 decodes to 0xD800 and is refused as a surrogate.
    const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) || v == 0xFFFE || v == 0xFFFF)
      return false;
    p += n;
  }
  return true;
}

// Both the reports of the endpoint and the directly written ones come through here. The fixed
// start and end catch a cut document, and the byte scan does not depend on how lenient the parser
// is.
void CheckDocument(const std::string& document) {
  Check(document.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DownloadReport>", 0) == 0);
  Check(EndsWith(document, "</DownloadReport>"));
  Check(XMLCharactersOnly(document));
  Check(ParseXMLToTree(TextView::Ref(document), NullOr<FileLocation>(), U8("")) != nullptr);
}

void Request(World& world, FuzzedDataProvider& in) {
  // The last two entries vary the spelling, one in letter case and one with a percent-encoded
  // hyphen.
  static const char* const kCommands[] = {"",       "-report",  "-textreport", "-compressedtextreport",
                                          "-retry", "-version", "-REPORT",     "%2dretry"};
  std::string target = in.ConsumeBool() ? "/QRNMirrorRequest" : "/cgi-bin/kventerprise/QRNMirrorRequest.exe";
  if (in.ConsumeBool()) {
    target += "/";
    // The range includes both ends, so 7 is the index of the last command and must grow with the
    // table.
    target +=
        in.ConsumeBool() ? kCommands[in.ConsumeIntegralInRange<int>(0, 7)] : in.ConsumeRandomLengthString(48);
  }
  if (in.ConsumeBool()) {
    target += "?";
    if (in.ConsumeBool())
      target += "id=7&";
    target += in.ConsumeRandomLengthString(64);
  }
  const char* method = in.ConsumeBool() ? "GET" : "POST";
  HTTPHeaders headers;
  if (in.ConsumeBool())
    headers.Add(U8("Host"), U8("relay:52311"));
  if (in.ConsumeBool())
    headers.Add(U8("Referer"), TextView::Ref(in.ConsumeRandomLengthString(40)));

  // New for each request, so queued holds only what this request asked for, although the world is
  // shared by all runs.
  CountingIntake intake;
  FuzzSupport::AnswerCapture out;
  GenericFunctor log;
  URL url;
  // Text that does not form a URL never reaches the endpoint and is skipped. The call below stands
  // outside the try, so an exception leaving the endpoint ends the run as a crash.
  try {
    url = URL(TextView::Ref(target));
  } catch (...) {
    return;
  }
  RunMirrorRequest(out, method, url, headers, {world.settings, *world.cache, intake}, log);

  const std::string& answer = out.bytes;
  const std::size_t head = answer.find("\r\n\r\n");
  Check(head != std::string::npos);
  // Two bytes past the match keep the CR LF of the last header line, so every line in fields is
  // terminated; the body starts after all four.
  const std::string fields = answer.substr(0, head + 2);
  const std::string body = answer.substr(head + 4);
  Check(answer.rfind("HTTP/1.1 500", 0) != 0);
  if (answer.rfind("HTTP/1.1 401 ", 0) == 0) {
    Check(intake.queued.empty());
    return;
  }
  Check(answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
  const std::string length = HeaderField(fields, "Content-Length");
  // The length tells the two kinds of 200 answer apart: a status page states it, while a report is
  // ended by closing the connection and must queue nothing.
  if (length.empty()) {
    Check(HeaderField(fields, "Connection") == "close");
    Check(intake.queued.empty());
    const std::string type = HeaderField(fields, "Content-Type");
    if (type == "text/html") {
      Check(EndsWith(body, "</BODY></HTML>"));
    } else {
      Check(type == "text/xml");
      // A deflated report is inflated first, so both forms must meet the same document rules.
      CheckDocument(HeaderField(fields, "Content-Encoding") == "deflate"
                        ? Decompress(TextView::Bytes(body), 1 << 24)
                        : body);
    }
    return;
  }
  Check(length == std::to_string(body.size()));
  const std::string code = HeaderField(fields, "x-qrn-download-mirror-status");
  Check(code == "1" || code == "9" || code == "11" || code == "14");
  // The page's own sentence decides what is expected: with it, exactly one target of the failed
  // action; without it, none. The size is tested before the first element is read, and Action()
  // before it is dereferenced.
  if (body.find("Request retry started.") != std::string::npos) {
    Check(intake.queued.size() == 1 && intake.queued[0].Action() && *intake.queued[0].Action() == kFailed);
  } else {
    Check(intake.queued.empty());
  }
}

// Writes a report straight from random texts, without the world or the endpoint. The same error
// text goes into both the download's record and the action's, so both places must cope with it.
void Records(FuzzedDataProvider& in) {
  const std::string error = in.ConsumeRandomLengthString(256);
  const std::string url = in.ConsumeRandomLengthString(128);
  std::vector<DownloadMirrorDownload> downloads;
  // When the URL is refused, downloads stays empty and the report is still written and checked,
  // with an action that has no downloads.
  try {
    const DownloadRequestTarget target =
        DownloadRequestTarget::Indexed(ActionID(5), 1, URL(TextView::Ref("http://h/" + url)), {}, {});
    downloads.emplace_back(target,
                           DownloadStatus(DownloadStatus::FAILED, Instant::Now(), 1,
                                          DownloadError(DownloadError::Generic, TextView::Ref(error))),
                           false, NullOr<unsigned long long>(), NullOr<unsigned long long>(), 3u, 5);
  } catch (...) {
    // A URL text its type refuses is no record.
  }
  const std::vector<DownloadMirrorActionStatus> report = {
      DownloadMirrorActionStatus(ActionID(5), DownloadMirrorActionStatus::Failed, TextView::Ref(error), false,
                                 Instant::Now(), downloads)};
  StringSink document;
  WriteDownloadReportDocument(document, report);
  CheckDocument(document.bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzSupport::InitializeCrypto();
  SetNamedLogLineWriter(&FuzzSupport::DropNamedLine);
  // Static, so that it lives across runs. It is built before world and therefore destroyed after
  // it.
  static OwnedFunctionInvocation<DisposeByTerminate> xerces = InitializeXerces();
  static World world;
  if (size > 4096)
    return 0;
  FuzzedDataProvider in(data, size);
  // The first choice drawn from the input picks the half to test; the rest of the bytes feed that
  // half.
  if (in.ConsumeBool())
    Request(world, in);
  else
    Records(in);
  return 0;
}
