#include "downloads/DownloadRequestFile.h"

#include <algorithm>
#include <string_view>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "crypto/Digest.h"
#include "crypto/HashAlgorithm.h"
#include "platform/FileHelpers.h"

namespace {

std::string_view View(const UStringRef<UTF8>& text) {
  return TextView::StdView(text);
}

} // namespace

AutoUString<UTF8> WriteDownloadRequestFile(ActionID action,
                                           const std::vector<DownloadRequestTarget>& targets) {
  AutoUString<UTF8> text = MakeUString(U8("+\r\n"));
  text += TextView::Ref(MakeAsciiDecimalNumeral(action.Value(), 1).AsConstData());
  text += U8("\r\n");
  uint32_t position = 0;
  for (const DownloadRequestTarget& target : targets) {
    ++position;
    if (!target.IsIndexed() || *target.Index() != position)
      throw InvalidDownloadRequestFile();
    if (target.Url()) {
      text += target.Url()->UTextWithFragment();
      text += U8("\r\n");
    }
    if (!target.Hashes().empty() && !target.Hashes().front().IsEmpty()) {
      const OpenSSLHashValue& hash = target.Hashes().front();
      text += hash.GetAlgorithmName().Ref();
      text += U8(":");
      text += hash.AsHexUString().Ref();
    } else {
      text += U8("sha1:null");
    }
    text += U8("\r\n");
  }
  return text;
}

DownloadRequestInfo ReadDownloadRequestFile(const FileLocation& location) {
  DownloadRequestInfo info;
  DownloadRequestFileMaker maker;
  ReadFile(location, maker(info), 0);
  return info;
}

void DownloadRequestFileMaker::Start(unsigned long long /*position*/) {
  lines_.clear();
  line_ = AutoUString<UTF8>();
}

void DownloadRequestFileMaker::Receive(ConstData piece) {
  if (line_.Ref().SizeInUnits() + static_cast<std::size_t>(piece.end() - piece.begin()) > kMaxLineBytes)
    throw InvalidDownloadRequestFile();
  line_ += TextView::Ref(piece);
}

void DownloadRequestFileMaker::ReceiveLineBreak(Range<unsigned long long> /*lineBreak*/) {
  lines_.emplace_back(line_.Ref());
  line_ = AutoUString<UTF8>();
}

void DownloadRequestFileMaker::ReceiveEnd(unsigned long long /*position*/) {
  // A stream that ends with a break has a last, empty line, which the trailing-empty rule drops.
  lines_.emplace_back(line_.Ref());
  line_ = AutoUString<UTF8>();
  OutputDownloads();
}

UStringRef<UTF8> DownloadRequestFileMaker::GetLine(unsigned int number) const {
  if (number >= lines_.size())
    throw InvalidDownloadRequestFile();
  return lines_[number].Ref();
}

void DownloadRequestFileMaker::OutputDownloads() {
  if (output_ == nullptr || lines_.size() < 2)
    throw InvalidDownloadRequestFile();
  DownloadRequestInfo& out = *output_;
  const std::string_view first = View(GetLine(0));
  if (first == "+")
    out.Available = true;
  else if (first == "-")
    out.Available = false;
  else
    throw InvalidDownloadRequestFile();
  out.ActionID = ActionID(ReadAsciiDecimalNumeral(TextView::Bytes(GetLine(1))));

  while (!lines_.empty() && lines_.back().Ref().IsEmpty())
    lines_.pop_back();

  out.Downloads.clear();
  uint32_t next = 1;
  for (unsigned int i = 2; i < lines_.size(); i += 2) {
    const UStringRef<UTF8> urlLine = GetLine(i);
    std::string_view sizeText = "size:null";
    if (i + 1 < lines_.size() && View(GetLine(i + 1)).starts_with("size:")) {
      sizeText = View(GetLine(i + 1));
      ++i;
    }
    const std::string_view hashLine = View(GetLine(i + 1));
    const std::size_t colon = hashLine.find(':');
    if (colon == std::string_view::npos)
      throw InvalidDownloadRequestFile();
    const std::string_view name = hashLine.substr(0, colon);
    const bool noHash = hashLine == "sha1:null";
    if (!noHash && LookupHashAlgorithmNID(TextView::Ref(name)) == HashAlgorithmNID::kNone)
      throw InvalidDownloadRequestFile();
    NullOr<OpenSSLHashValue> hash;
    if (!noHash)
      hash = MakeOpenSSLHashValueFromHex(TextView::Bytes(hashLine.substr(colon + 1)),
                                         LookupHashAlgorithmNID(TextView::Ref(name)));
    NullOr<unsigned long long> size;
    if (sizeText != "size:null")
      size = ReadAsciiDecimalNumeral64(TextView::Bytes(sizeText.substr(5)));
    out.Downloads.push_back(DownloadRequestTarget::Indexed(out.ActionID, next, URL(urlLine), hash, size));
    ++next;
  }
}
