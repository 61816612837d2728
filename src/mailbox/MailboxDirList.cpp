#include "mailbox/MailboxDirList.h"

#include <string>
#include <string_view>

#include "core/TextView.h"
#include "formats/MultipartWriter.h"
#include "log/RequirementFailure.h"
#include "text/NamedEncoding.h"
#include "text/TimeText.h"

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kBoundaryLine = "--beArMO";

// The position of the first CR or LF from at on, or the size. A plain loop: find_first_of asks memchr of
// the two-byte set once per byte, which was most of the writer's time.
std::size_t FirstBreak(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] != '\r' && text[at] != '\n')
    ++at;
  return at;
}

// Collects the document and hands it on in pieces of about kPiece bytes, so that a long list neither sits
// whole in memory twice nor costs a virtual call per line.
class DirListOutput {
public:
  static constexpr std::size_t kPiece = 64 * 1024;

  explicit DirListOutput(DataReceiver& output) : output_(output) { text_.reserve(kPiece + 4096); }

  void Append(std::string_view bytes) { text_.append(bytes); }
  void Line() { text_.append(kCRLF); }

  // "name: value" and CR LF; a break in the value (CR, LF or CR LF) folded as CR LF and a tab.
  void Field(std::string_view name, std::string_view value) {
    text_.append(name);
    text_.append(": ");
    std::size_t at = 0;
    for (std::size_t stop = FirstBreak(value, at); stop < value.size(); stop = FirstBreak(value, at)) {
      text_.append(value.substr(at, stop - at));
      text_.append("\r\n\t");
      at = stop + (value[stop] == '\r' && stop + 1 < value.size() && value[stop + 1] == '\n' ? 2 : 1);
    }
    text_.append(value.substr(at));
    Line();
  }

  // Base64 of RFC 4648 (standard alphabet, "=" padding, no breaks), encoded in place.
  void Base64(const std::vector<unsigned char>& data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = text_.size();
    text_.resize(start + (data.size() + 2) / 3 * 4);
    char* out = text_.data() + start;
    const unsigned char* p = data.data();
    std::size_t left = data.size();
    for (; left >= 3; left -= 3, p += 3, out += 4) {
      const uint32_t group = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
      out[0] = kAlphabet[group >> 18];
      out[1] = kAlphabet[(group >> 12) & 63];
      out[2] = kAlphabet[(group >> 6) & 63];
      out[3] = kAlphabet[group & 63];
    }
    if (left > 0) {
      const uint32_t group = (uint32_t{p[0]} << 16) | (left == 2 ? uint32_t{p[1]} << 8 : 0);
      out[0] = kAlphabet[group >> 18];
      out[1] = kAlphabet[(group >> 12) & 63];
      out[2] = left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
      out[3] = '=';
    }
  }

  void FlushIfFull() {
    if (text_.size() >= kPiece)
      Flush();
  }
  void Flush() {
    if (!text_.empty())
      output_.Receive(TextView::Bytes(text_));
    text_.clear();
  }

private:
  DataReceiver& output_;
  std::string text_;
};

std::string_view View(const CopiedUString<UTF8>& text) {
  return TextView::StdView(text.Ref());
}
std::string_view View(const ConstData& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
}

// The refusals of the multipart layer for a line of a part: its text may hold no break, and may not begin
// with the boundary line (it would end the part for a reader).
void CheckPartFieldName(std::string_view name) {
  if (name.find_first_of("\r\n") != std::string_view::npos)
    throw LineContainsLineBreak();
  if (name.substr(0, kBoundaryLine.size()) == kBoundaryLine)
    throw PartContainsPartBoundary();
}

void WriteHeader(DirListOutput& out, Instant actionSiteEpoch, Instant date,
                 const ManyVersionOfSize<128u>& sourceVersions) {
  out.Field("MIME-Version", "1.0");
  out.Field("Content-Type", "multipart/x-directory2; boundary=\"beArMO\"");
  out.Field("Date", View(TimeToText(date, TimeZone(0))));
  out.Field("Source-versions", View(ManyVersionToText(sourceVersions)));
  out.Field("ActionSiteEpoch", View(TimeToText(actionSiteEpoch, TimeZone(0))));
  out.Line();
}

void WritePart(DirListOutput& out, const MailboxFile& file, const MailboxFileReference& reference) {
  // The delimiter with its breaks, then the part's empty header.
  out.Line();
  out.Append(kBoundaryLine);
  out.Line();
  out.Line();
  for (const MailboxFileAttribute& attribute : file.Attributes) {
    CheckPartFieldName(View(attribute.Name));
    out.Field(View(attribute.Name), View(attribute.Value));
  }
  if (!reference.EncryptedData.empty()) {
    out.Append("Encrypted-Data: ");
    out.Base64(reference.EncryptedData);
    out.Line();
  }
  // The nested message's empty body.
  out.Line();
}

} // namespace

void WriteMailboxDirList(DataReceiver& output, Instant actionSiteEpoch, Instant date,
                         const ManyVersionOfSize<128u>& sourceVersions,
                         const std::vector<MailboxFileReference>& references, const MailboxFileMap& files) {
  output.Start();
  DirListOutput out(output);
  WriteHeader(out, actionSiteEpoch, date, sourceVersions);
  for (const MailboxFileReference& reference : references) {
    const auto file = files.find(reference.FileID);
    if (file == files.end()) {
      out.Flush();
      ShowRequirementFailure("MailboxDirList", __LINE__, "file != files.end()");
    }
    WritePart(out, file->second, reference);
    out.FlushIfFull();
  }
  out.Line();
  out.Append(kBoundaryLine);
  out.Append("--");
  out.Line();
  out.Flush();
  output.ReceiveEnd();
}

void WriteMailboxDirList(DataReceiver& output, Instant actionSiteEpoch, Instant date,
                         const ManyVersionOfSize<128u>& sourceVersions,
                         const std::vector<MailboxFileReference>& references, const MailboxFileMap& files,
                         const IANANamedTextEncoding&) {
  WriteMailboxDirList(output, actionSiteEpoch, date, sourceVersions, references, files);
}

void HashMailboxDirList(OpenSSLHashReceiver& hasher, long digestNID, Instant actionSiteEpoch, Instant date,
                        const ManyVersionOfSize<128u>& sourceVersions,
                        const std::vector<MailboxFileReference>& references, const MailboxFileMap& files) {
  WriteMailboxDirList(hasher(digestNID), actionSiteEpoch, date, sourceVersions, references, files);
}
