#pragma once

// The list of an action's indexed downloads as a parent relay sends it: "+" (or "-"), the action ID, then
// for each download its URL line, an optional "size:" line and its hash line ("sha256:{hex}", or
// "sha1:null" for none). Written with CR LF; read with any line end.

#include <cstdint>
#include <vector>

#include "core/DebuggableException.h"
#include "core/Identifiers.h"
#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "downloads/DownloadRequestTarget.h"
#include "platform/FileLocation.h"

class InvalidDownloadRequestFile : public DebuggableException {};

struct DownloadRequestInfo {
  bool Available = false;
  ::ActionID ActionID;
  std::vector<DownloadRequestTarget> Downloads;
};

// InvalidDownloadRequestFile unless every target is indexed with its position (from 1) as index.
AutoUString<UTF8> WriteDownloadRequestFile(ActionID action,
                                           const std::vector<DownloadRequestTarget>& targets);
// InvalidDownloadRequestFile, NotANumeral, NumeralTooLarge, InvalidHexDigit or a file error; never a partial
// list.
DownloadRequestInfo ReadDownloadRequestFile(const FileLocation& location);

// Collects the lines of a request file and parses them at the end of the stream into the bound record.
class DownloadRequestFileMaker : public LineReceiver {
public:
  // Longer lines are refused: the file comes from a peer.
  static constexpr std::size_t kMaxLineBytes = 65536;

  DownloadRequestFileMaker() = default;

  LineReceiver& operator()(DownloadRequestInfo& output) {
    output_ = &output;
    return *this;
  }

  void Start(unsigned long long position) override;
  void Receive(ConstData piece) override;
  void ReceiveLineBreak(Range<unsigned long long> lineBreak) override;
  void ReceiveEnd(unsigned long long position) override;

  // InvalidDownloadRequestFile at or past the number of lines.
  UStringRef<UTF8> GetLine(unsigned int number) const;

private:
  void OutputDownloads();

  std::vector<CopiedUString<UTF8>> lines_;
  AutoUString<UTF8> line_;
  DownloadRequestInfo* output_ = nullptr;
};
