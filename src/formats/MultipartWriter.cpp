/*
 * Writes a multipart body as delimiter lines around the lines of its parts, all to one output.
 * StartPart writes a delimiter and returns a chain in which part lines go through boundaries_,
 * which looks for the boundary, then validator_, then writer_. Delimiters and the search both take
 * their text from boundary_, so it has to stay the same from Start to ReceiveEnd. A refused part
 * replaces it and throws, after which the message must be begun again.
 */
#include "formats/MultipartWriter.h"

#include <algorithm>
#include <vector>

#include "crypto/SecureRandom.h"

namespace {

const char kRandomAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,./:=?";
// The terminator is left out: 10 digits, 52 letters and 11 marks make 73.
constexpr uint32_t kRandomAlphabetLength = sizeof(kRandomAlphabet) - 1;
static_assert(kRandomAlphabetLength == 73);

bool IsBoundaryCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  switch (c) {
  case '\'':
  case '(':
  case ')':
  case '+':
  case '_':
  case ',':
  case '-':
  case '.':
  case '/':
  case ':':
  case '=':
  case '?':
  case ' ':
    return true;
  default:
    return false;
  }
}

} // namespace

void MultipartBoundary::ChooseNewBoundary(ConstData text, bool addRandom) {
  BufferOfSize<kCapacity> chosen;
  chosen << text;
  if (addRandom) {
    if (text.Length() != 0)
      chosen << ConstData(" ");
    // A text of 37 bytes gives 37 + 1 + 32 = 70, the longest accepted; one of 38 gives 71 and is
    // refused below.
    const uint32_t count = std::min<uint32_t>(chosen.FreeLength(), kRandomLength);
    const std::vector<unsigned char> random = SecureRandomBytes(count);
    for (unsigned char b : random) {
      const char c = kRandomAlphabet[b % kRandomAlphabetLength];
      chosen << ConstData(&c, 1);
    }
  }
  // The empty test must come first, since the blank test indexes Length() - 1.
  const ConstData boundary = chosen.Written();
  if (boundary.Length() == 0 || boundary.Length() > MultipartBoundaryMaker::kMaximumBoundaryLength ||
      boundary[boundary.Length() - 1] == ' ')
    throw BadMultipartBoundary();
  for (unsigned char c : boundary)
    if (!IsBoundaryCharacter(c))
      throw BadMultipartBoundary();
  text_ = chosen;
}

void MultipartBoundaryWriter::WriteDelimiter(unsigned long long position, ConstData boundary, bool close) {
  delimiter_.Reset();
  delimiter_ << ConstData("--") << boundary;
  if (close)
    delimiter_ << ConstData("--");
  output_->ReceiveLineBreak({position, position});
  output_->Receive(delimiter_.Written());
  output_->ReceiveLineBreak({position, position});
}

void MultipartPartValidator::Receive(ConstData piece) {
  // The whole piece is checked before any of it is passed on.
  for (unsigned char c : piece)
    if (c == '\r' || c == '\n')
      throw LineContainsLineBreak();
  target_->Receive(piece);
}

void MultipartPartValidator::Refuse() {
  // With a null boundary_ there is nothing to replace, and the line is only refused.
  if (boundary_ != nullptr)
    boundary_->ChooseNewBoundary(ConstData(), true);
  throw PartContainsPartBoundary();
}

MultipartWriter::MultipartWriter() : output_(&writer_) {
  boundary_.ChooseNewBoundary(ConstData(), true);
}

MultipartReceiver& MultipartWriter::operator()(LineReceiver& output) {
  output_ = &writer_(output);
  return *this;
}

void MultipartWriter::Start(unsigned long long position) {
  writer_.Output().Start(position);
}

LineReceiver& MultipartWriter::StartPart(unsigned long long position) {
  writer_.WriteDelimiter(position, boundary_.Written(), false);
  return boundaries_(boundary_.Written(), validator_(*output_, &boundary_));
}

void MultipartWriter::ReceiveEnd(unsigned long long position) {
  writer_.WriteDelimiter(position, boundary_.Written(), true);
  writer_.Output().ReceiveEnd(position);
}
