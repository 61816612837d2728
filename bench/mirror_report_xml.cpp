// The mirror-request endpoint's XML download report of 5,000 actions (two downloads each, some failed with
// error texts that need escaping) written into memory, against python3's xml.sax.saxutils XMLGenerator
// writing the same records, already loaded, into memory in the same layout. Prints the ratio of the best
// times.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/TextView.h"
#include "downloads/QRNMirrorRequestPlugIn.h"
#include "platform/NamedLogLine.h"
#include "text/TimeText.h"

namespace {

// Times WriteDownloadReportDocument on made-up records, then has a python3 script write the same
// records and time itself. Both benchmarks call Records, which gives the same result each time;
// the python side receives it as a JSON file that the script loads before its clock starts. Best
// times and document sizes go into globals, and main prints them once both sides have run. The
// documents themselves are not compared, only their sizes are shown side by side.
constexpr uint32_t kActions = 5000;

// Counts the bytes and drops them, so our time covers producing the document but not storing it.
// Start sets the count back to zero, so after one document it holds that document's size.
class Sink : public DataReceiver {
public:
  void Start() override { bytes = 0; }
  void Receive(ConstData data) override { bytes += data.Length(); }
  void ReceiveEnd() override {}
  using DataReceiver::Receive;
  std::size_t bytes = 0;
};

std::vector<DownloadMirrorActionStatus> Records() {
  std::vector<DownloadMirrorActionStatus> report;
  const Instant base = Instant::FromSeconds(1767225600);
  for (uint32_t id = 1; id <= kActions; ++id) {
    // Every fifth action fails, and of its two downloads only the second. That makes 1,000 failed
    // downloads among 10,000.
    const bool failed = id % 5 == 0;
    std::vector<DownloadMirrorDownload> downloads;
    std::string error;
    for (uint32_t index = 1; index <= 2; ++index) {
      std::string digest(20, '\0');
      for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<char>(id * 31 + index * 7 + i);
      const OpenSSLHashValue hash(TextView::Bytes(digest), TextView::Ref("sha1"));
      // The second file's URL has a query with '&', so even a successful action has text that the
      // writers must escape.
      const std::string url = "http://files.example/actions/" + std::to_string(id) + "/file" +
                              std::to_string(index) + ".bin" + (index == 2 ? "?x=1&y=2" : "");
      // The size is 1000 * id + index, so download 2 of action 10 has 10002 bytes. The action,
      // index, URL, hash and size are all set here, and RecordsAsJson reads them without checking.
      const DownloadRequestTarget target = DownloadRequestTarget::Indexed(
          ActionID(id), index, URL(TextView::Ref(url)), hash, 1000ULL * id + index);
      const bool thisFailed = failed && index == 2;
      NullOr<DownloadError> downloadError;
      if (thisFailed) {
        downloadError =
            DownloadError(DownloadError::Generic, TextView::Ref("http failure code 404 <not found> & gone"));
        // The action's own error text repeats the URL and the message of the failed download and
        // ends in CR LF, so the JSON has to escape line ends. For the other actions it stays
        // empty.
        error += "Error downloading {" + url + "}: http failure code 404 <not found> & gone\r\n";
      }
      const DownloadStatus status(thisFailed ? DownloadStatus::FAILED : DownloadStatus::COMPLETED,
                                  base + TimeInterval(1000000LL * (id + index)), id % 3, downloadError);
      // A failed download leaves out the bytes fetched and carries a retry delay of 3; a completed
      // one has its full size and no delay. The report thus meets these optional values both
      // present and absent.
      downloads.emplace_back(target, status, !thisFailed,
                             thisFailed ? NullOr<unsigned long long>() : 1000ULL * id + index,
                             1000ULL * id + index, thisFailed ? NullOr<uint32_t>(3u) : NullOr<uint32_t>(), 5);
    }
    // id + 2 is the same offset as that of the second download's status, so an action is dated by
    // its last download.
    report.emplace_back(ActionID(id),
                        failed ? DownloadMirrorActionStatus::Failed : DownloadMirrorActionStatus::Ready,
                        TextView::Ref(error), false, base + TimeInterval(1000000LL * (id + 2)), downloads);
  }
  return report;
}

// Escapes quotes, backslashes, CR and LF, the only characters in these records that need it. Other
// control characters would pass through unchanged, and python's json module rejects them inside
// strings.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

std::string N(unsigned long long n) {
  return std::to_string(n);
}

// The records as python3 loads them: times as Unix seconds, every other value as the report holds it.
std::string RecordsAsJson(const std::vector<DownloadMirrorActionStatus>& report) {
  // Indexed by the numeric value of the action's state, so the order must follow that enumeration.
  // Records itself produces only Failed and Ready.
  static const char* const kStates[] = {"Failed", "Ready", "InProgress", "Pending"};
  std::string out = "[";
  for (const DownloadMirrorActionStatus& a : report) {
    // A length of 1 means that only the opening bracket is there, so the first record gets no
    // comma before it.
    if (out.size() > 1)
      out += ",";
    out += "{\"id\":" + N(a.action.Value()) + ",\"state\":\"" + kStates[a.state] +
           "\",\"error\":" + Json(std::string(TextView::StdView(a.error.Ref()))) +
           ",\"active\":" + (a.isActive ? "true" : "false") +
           ",\"date\":" + N(a.date.Microseconds() / 1000000) + ",\"downloads\":[";
    bool first = true;
    for (const DownloadMirrorDownload& d : a.downloads) {
      out += first ? "" : ",";
      first = false;
      // Covers just what Records produces: one hash per target, the states FAILED and COMPLETED,
      // and "Generic" as the only error kind. The optional target values are dereferenced
      // unchecked, so a record without an index, size or URL would need handling here first. Times
      // are divided down to whole seconds, the form that the script's gmtime call takes.
      out += "{\"action\":" + N(d.target.Action()->Value()) + ",\"index\":" + N(*d.target.Index()) +
             ",\"hashes\":[[\"" +
             std::string(TextView::StdView(d.target.Hashes()[0].GetAlgorithmName().Ref())) + "\",\"" +
             d.target.Hashes()[0].AsHexString() + "\"]],\"size\":" + N(*d.target.Size()) +
             ",\"url\":" + Json(std::string(TextView::StdView(d.target.Url()->UTextWithFragment()))) +
             ",\"state\":\"" + (d.status.GetState() == DownloadStatus::FAILED ? "FAILED" : "COMPLETED") +
             "\",\"ts\":" + N(d.status.timestamp.Microseconds() / 1000000) +
             ",\"retry\":" + N(d.status.retryCount) + ",\"err\":" +
             (d.status.error
                  ? "[\"Generic\"," + Json(std::string(TextView::StdView(d.status.error->Text()))) + "]"
                  : std::string("null")) +
             ",\"available\":" + (d.available ? "true" : "false") +
             ",\"bytes\":" + (d.bytesDownloaded ? N(*d.bytesDownloaded) : "null") +
             ",\"total\":" + (d.totalBytes ? N(*d.totalBytes) : "null") +
             ",\"minutes\":" + (d.minutesToNextRetry ? N(*d.minutesToNextRetry) : "null") +
             ",\"limit\":" + N(d.retryLimit) + "}";
    }
    out += "]}";
  }
  return out + "]";
}

// The same document with XMLGenerator: the declaration, tab indentation, text escaped.
const char kPython[] = R"(
import io, json, sys, time
from xml.sax.saxutils import XMLGenerator
records = json.load(open(sys.argv[1]))
def when(t):
    return time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime(t))
def report():
    out = io.StringIO()
    g = XMLGenerator(out, 'UTF-8', short_empty_elements=False)
    g.startDocument()
    def text(name, value, depth):
        g.ignorableWhitespace('\n' + '\t' * depth)
        g.startElement(name, {})
        g.characters(value)
        g.endElement(name)
    def open_(name, depth, attrs={}):
        g.ignorableWhitespace('\n' + '\t' * depth)
        g.startElement(name, attrs)
    def close(name, depth):
        g.ignorableWhitespace('\n' + '\t' * depth)
        g.endElement(name)
    open_('DownloadReport', 0)
    for a in records:
        open_('ActionDownload', 1)
        text('ActionID', str(a['id']), 2)
        text('State', a['state'], 2)
        text('Error', a['error'], 2)
        text('IsActive', 'true' if a['active'] else 'false', 2)
        text('Date', when(a['date']), 2)
        for d in a['downloads']:
            open_('Downloads', 2)
            open_('DownloadRequestTarget', 3)
            text('ActionID', str(d['action']), 4)
            text('Index', str(d['index']), 4)
            for alg, hexa in d['hashes']:
                g.ignorableWhitespace('\n\t\t\t\t')
                g.startElement('Hashes', {'hashAlgorithm': alg})
                g.characters(hexa)
                g.endElement('Hashes')
            text('Size', str(d['size']), 4)
            text('URL', d['url'], 4)
            close('DownloadRequestTarget', 3)
            open_('Status', 3)
            text('State', d['state'], 4)
            text('Timestamp', when(d['ts']), 4)
            text('RetryCount', str(d['retry']), 4)
            if d['err'] is not None:
                open_('Error', 4)
                text('ErrorCode', d['err'][0], 5)
                text('ErrorString', d['err'][1], 5)
                close('Error', 4)
            close('Status', 3)
            text('Available', 'true' if d['available'] else 'false', 3)
            for key, name in (('bytes', 'BytesDownloaded'), ('total', 'TotalBytes'),
                              ('minutes', 'MinutesToNextRetry')):
                if d[key] is not None:
                    text(name, str(d[key]), 3)
            text('RetryLimit', str(d['limit']), 3)
            close('Downloads', 2)
        close('ActionDownload', 1)
    close('DownloadReport', 0)
    g.endDocument()
    return out.getvalue().encode('utf-8')
best = 1e9
size = 0
for _ in range(5):
    t = time.perf_counter()
    size = len(report())
    best = min(best, time.perf_counter() - t)
print(best, size)
)";

// Zero means that the side has not been timed yet; both the minimum searches and main rely on it.
double gOurs = 0, gPython = 0;
std::size_t gOurBytes = 0, gPythonBytes = 0;

void BM_MirrorReportXML(benchmark::State& state) {
  const std::vector<DownloadMirrorActionStatus> report = Records();
  for (auto _ : state) {
    Sink sink;
    // The records and the sink exist before the clock starts, so only the writing of the document
    // is timed.
    const auto start = std::chrono::steady_clock::now();
    WriteDownloadReportDocument(sink, report);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gOurBytes = sink.bytes;
    if (gOurs == 0 || seconds < gOurs)
      gOurs = seconds;
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_MirrorReportXML)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PythonSaxutils(benchmark::State& state) {
  BenchSupport::TempDir dir("qrn-bench-mirror-report");
  const std::string records = dir.Path() + "/records.json";
  const std::string script = dir.Path() + "/report.py";
  {
    FILE* f = std::fopen(records.c_str(), "w");
    FILE* s = std::fopen(script.c_str(), "w");
    if (f == nullptr || s == nullptr) {
      state.SkipWithError("no scratch files");
      return;
    }
    std::fputs(RecordsAsJson(Records()).c_str(), f);
    std::fputs(kPython, s);
    // Both files must be closed, and so flushed, before the loop starts python3 on them.
    std::fclose(f);
    std::fclose(s);
  }
  for (auto _ : state) {
    double seconds = 0;
    std::size_t bytes = 0;
    if (FILE* pipe = ::popen(("python3 " + script + " " + records).c_str(), "r")) {
      // The script prints its best time and the document size on one line. If python3 is missing
      // or the script stops with an error, the two numbers don't arrive, and seconds is set to 0
      // for the check below.
      if (std::fscanf(pipe, "%lf %zu", &seconds, &bytes) != 2)
        seconds = 0;
      ::pclose(pipe);
    }
    if (seconds <= 0) {
      state.SkipWithError("python3 could not run the script");
      return;
    }
    gPythonBytes = bytes;
    if (gPython == 0 || seconds < gPython)
      gPython = seconds;
    // Reports the script's own best of five, not the length of the process run, so interpreter
    // start and JSON loading don't count. That is also why one iteration is enough for this
    // benchmark.
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PythonSaxutils)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
  // Installs a log line writer that drops its arguments, before any benchmark runs, so that
  // logging neither mixes with the results nor adds output time.
  SetNamedLogLineWriter([](const UStringRef<UTF8>&, const UStringRef<UTF8>&) noexcept {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With a filter that selects only one of the benchmarks the other time stays 0, and no ratio is
  // printed.
  if (gOurs > 0 && gPython > 0)
    std::printf("best: %.1f ms (%zu bytes) vs python3 saxutils %.1f ms (%zu bytes), ratio %.2f\n",
                gOurs * 1e3, gOurBytes, gPython * 1e3, gPythonBytes, gPython / gOurs);
  return 0;
}
