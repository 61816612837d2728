// The mailbox store against the sqlite3 command-line tool running the same statements from a script on the
// same kind of file: a Commit of 1,000 computers with 3 file references each into a new store, then
// GetMailboxes of the 1,000. The tool's time is its run less that of a run of "select 1;" on the same file
// (start, open), so both sides are timed from an open file to the last row. Best of 5 each; prints the
// ratios (tool / store).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/Hex.h"
#include "formats/ManyVersionSerialize.h"
#include "mailbox/MailboxResponse.h"
#include "mailbox/RelayMailboxDatabase.h"
#include "platform/FileOperations.h"

namespace {

// Makes one response in memory and runs it through RelayMailboxDatabase and, as generated SQL
// scripts, through the sqlite3 tool. Each iteration times the store first and then the tool, and
// hands both times to a Best that main prints after the library has finished. The commit benchmark
// makes both databases anew for each iteration, while the read benchmark fills one store once and
// lets both sides read it. Scripts and databases live in one temporary directory, removed at the
// end of main. The scripts have to stay in step with the store's own statements, or the ratio
// compares different work.
constexpr uint64_t kComputers = 1000;
constexpr uint64_t kReferences = 3;

const std::string& Directory() {
  static const std::string path = [] {
    // mkdtemp replaces the X's in place, so the string has to be writable. The static runs this
    // once, and every later call returns the same directory.
    std::string name = "/tmp/qrn-bench-mailbox-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
      std::abort();
    return name;
  }();
  return path;
}

FileLocation Loc(const std::string& path) {
  return FileLocation(EncodingCast<UStringRef<UTF8>>(path));
}

// Puts n into the first 8 of 20 bytes, lowest byte first, and leaves the rest zero: n = 300 gives
// 44, 1, 0 and so on. Different file numbers therefore get different digests.
OpenSSLHashValue Digest(uint64_t n) {
  std::vector<unsigned char> bytes(20, 0);
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<unsigned char>(n >> (8 * i));
  return OpenSSLHashValue(ConstData(bytes.data(), bytes.data() + bytes.size()), 64L);
}

MailboxResponse Response() {
  // This epoch, like the computers' timestamp 1700000000 and signature algorithm 64 below, is
  // written again as a literal in CommitScript; change them together.
  MailboxResponse r(Instant::FromSeconds(1600000000));
  for (uint64_t id = 1; id <= kComputers; ++id) {
    std::vector<MailboxFileReference> references;
    for (uint64_t k = 0; k < kReferences; ++k) {
      // Sets ten numbers aside for each computer: computer 12 gets files 120, 121 and 122. The
      // numbers stay distinct only while kReferences is at most 10, and BM_GetMailboxes counts on
      // kComputers * kReferences distinct files.
      const uint64_t file = id * 10 + k;
      MailboxFile record(file, Digest(file),
                         {MailboxFileAttribute(U8("Name"), U8("report.bin")),
                          MailboxFileAttribute(U8("Size"), U8("12345"))});
      r.Files.emplace(file, std::move(record));
      const std::vector<unsigned char> data(64, static_cast<unsigned char>(k));
      references.emplace_back(file, ConstData(data.data(), data.data() + data.size()));
    }
    ManyVersionOfSize<128u> version;
    version[0] = 1;
    version[1] = static_cast<uint32_t>(id);
    r.Computers.emplace_back(id, version, Instant::FromSeconds(1700000000),
                             std::vector<unsigned char>(128, 7), 64, static_cast<uint32_t>(id),
                             std::move(references));
  }
  return r;
}

std::vector<uint64_t> IDs() {
  std::vector<uint64_t> ids;
  for (uint64_t id = 1; id <= kComputers; ++id)
    ids.push_back(id);
  return ids;
}

std::string Blob(const std::vector<unsigned char>& bytes) {
  // An empty value becomes NULL, which SQLite keeps apart from the empty blob x''. Other bytes
  // become two hex digits each inside x'...'.
  return bytes.empty() ? std::string("NULL")
                       : "x'" + HexEncode(ConstData(bytes.data(), bytes.data() + bytes.size())) + "'";
}

std::vector<unsigned char> VersionBytes(const ManyVersionOfSize<128u>& version) {
  std::vector<unsigned char> bytes;
  VectorAppender out(bytes);
  DataSerialize(out, ConstManyVersionRef(version));
  return bytes;
}

// The statements Commit runs, with the values written in.
std::string CommitScript(const MailboxResponse& r) {
  // One transaction holds all the statements. Without it the tool would commit after each insert,
  // and its time would mostly measure those commits.
  std::string s = "begin deferred transaction;\ndelete from ACTIONSITE_EPOCH;\n"
                  "insert into ACTIONSITE_EPOCH ( ActionSiteEpoch ) values ( 1600000000 );\n";
  for (const auto& [id, file] : r.Files) {
    std::vector<unsigned char> attributes;
    VectorAppender out(attributes);
    DataSerialize(out, file.Attributes);
    // The digest goes in as quoted hex text and the attributes as a blob literal. Neither can
    // contain a quote, so nothing here needs escaping.
    s += "insert or replace into FILES ( FileID, SHA1, Attributes ) values ( " + std::to_string(id) + ", '" +
         file.SHA1.AsHexString() + "', " + Blob(attributes) + " );\n";
  }
  for (const MailboxComputer& c : r.Computers) {
    const std::string id = std::to_string(c.ComputerID);
    s += "insert or replace into COMPUTERS ( ComputerID, Version, Timestamp, Signature, Certificate, "
         "SignatureAlgorithm ) values ( " +
         id + ", " + Blob(VersionBytes(c.Version)) + ", 1700000000, " + Blob(c.Signature) + ", " +
         std::to_string(c.CertificateID) + ", 64 );\n";
    // Clears the computer's old references before the new ones go in, so that a repeated commit
    // would replace the list rather than add to it. In a fresh store it finds no rows, but the
    // statement still runs.
    s += "delete from COMPUTER_FILES where ComputerID = " + id + ";\n";
    for (const MailboxFileReference& ref : c.References)
      s += "insert into COMPUTER_FILES ( ComputerID, FileID, EncryptedData ) values ( " + id + ", " +
           std::to_string(ref.FileID) + ", " + Blob(ref.EncryptedData) + " );\n";
  }
  return s + "commit transaction;\n";
}

// The statements GetMailboxes runs.
std::string ReadScript(const MailboxResponse& r) {
  // The script comes to 5,001 selects: one for the epoch, two for each of 1,000 computers and one
  // for each of 3,000 files. Files are read after all the computers, once each.
  std::string s = "begin deferred transaction;\nselect ActionSiteEpoch from ACTIONSITE_EPOCH limit 1;\n";
  for (const MailboxComputer& c : r.Computers) {
    const std::string id = std::to_string(c.ComputerID);
    s += "select FileID, EncryptedData from COMPUTER_FILES where ComputerID = " + id + ";\n";
    s += "select Version, Timestamp, Signature, Certificate, SignatureAlgorithm from COMPUTERS where "
         "ComputerID "
         "= " +
         id + ";\n";
  }
  for (const auto& entry : r.Files)
    s += "select SHA1, Attributes from FILES where FileID = " + std::to_string(entry.first) + ";\n";
  return s + "commit transaction;\n";
}

void Write(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// A store made anew, with the current schema and nothing else.
std::string FreshStore(const char* name) {
  const std::string base = Directory() + "/" + name;
  ForceNonexistence(Loc(base + "/Mailboxes.db"));
  // Constructing the store creates the database, and the object is gone when the function returns.
  // Callers open the file again themselves, outside the timed part.
  RelayMailboxDatabase store(Loc(base));
  return base;
}

double ToolSeconds(const std::string& db, const std::string& script) {
  // -bail stops the tool at the first failing statement, so that a broken script shows as a failed
  // run and not as a short time.
  const std::string command = "sqlite3 -batch -bail '" + db + "' < '" + script + "'";
  Write(Directory() + "/baseline.sql", "select 1;\n");
  // Keeps the quickest of three "select 1;" runs as the cost of starting and opening. With a
  // baseline of 3 ms, a script run of 12 ms counts as 9 ms.
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    BenchSupport::RunQuietly("sqlite3 -batch '" + db + "' < '" + Directory() + "/baseline.sql'");
    const double baseline = BenchSupport::Seconds(start);
    if (i == 0 || baseline < best)
      best = baseline;
  }
  const auto start = std::chrono::steady_clock::now();
  // The script runs once per call, because a second run of the commit script would no longer write
  // into an empty store. A failed run returns -1.
  if (!BenchSupport::RunQuietly(command))
    return -1;
  return BenchSupport::Seconds(start) - best;
}

// Keeps the smallest positive time of each side, with 0 meaning none yet. Take(5, 9) followed by
// Take(4, 10) leaves 4 and 9, so the two values may come from different iterations.
struct Best {
  double ours = 0;
  double tool = 0;
  void Take(double o, double t) {
    if (o > 0 && (ours == 0 || o < ours))
      ours = o;
    if (t > 0 && (tool == 0 || t < tool))
      tool = t;
  }
};

Best gCommit, gRead;

void BM_Commit(benchmark::State& state) {
  const MailboxResponse response = Response();
  const std::string script = Directory() + "/commit.sql";
  Write(script, CommitScript(response));
  for (auto _ : state) {
    RelayMailboxDatabase store(Loc(FreshStore("ours")));
    // The clock starts after the store has been made and opened, so only Commit is measured.
    auto start = std::chrono::steady_clock::now();
    store.Commit(response);
    const double ours = BenchSupport::Seconds(start);
    const double tool = ToolSeconds(FreshStore("tool") + "/Mailboxes.db", script);
    if (tool < 0) {
      state.SkipWithError("the sqlite3 command-line tool failed or is missing");
      return;
    }
    gCommit.Take(ours, tool);
    // The benchmark uses manual time, so the library counts just this value; making the databases
    // and running the tool stay out of its result.
    state.SetIterationTime(ours);
  }
  state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_Commit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GetMailboxes(benchmark::State& state) {
  const MailboxResponse response = Response();
  const std::string script = Directory() + "/read.sql";
  Write(script, ReadScript(response));
  RelayMailboxDatabase store(Loc(FreshStore("ours")));
  // Fills the store once, before the loop. The iterations only read, so the store and the tool see
  // the same rows in the same file each time.
  store.Commit(response);
  const std::vector<uint64_t> ids = IDs();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const MailboxResponse read = store.GetMailboxes(ids);
    const double ours = BenchSupport::Seconds(start);
    // The counts have to be 1,000 computers and 3,000 files; a read that returned less would
    // otherwise pass for a fast one.
    if (read.Computers.size() != kComputers || read.Files.size() != kComputers * kReferences) {
      state.SkipWithError("the store read back something else");
      return;
    }
    const double tool = ToolSeconds(store.Location().LibPath().CString(), script);
    if (tool < 0) {
      state.SkipWithError("the sqlite3 command-line tool failed or is missing");
      return;
    }
    gRead.Take(ours, tool);
    state.SetIterationTime(ours);
  }
  state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_GetMailboxes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, best] :
       {std::pair<const char*, const Best&>{"Commit", gCommit}, {"GetMailboxes", gRead}})
    if (best.ours > 0 && best.tool > 0)
      std::printf(
          "%s of %llu computers, best of 5: store %.1f ms, sqlite3 tool %.1f ms, ratio (tool/store) %.2f\n",
          name, static_cast<unsigned long long>(kComputers), best.ours * 1e3, best.tool * 1e3,
          best.tool / best.ours);
  std::error_code ignored;
  // This overload reports a failure through the error code and doesn't throw, so a failed removal
  // doesn't change the exit status.
  std::filesystem::remove_all(Directory(), ignored);
  return 0;
}
