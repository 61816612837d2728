/*
 * Applies a binary difference: a stream of commands that builds new content from literal bytes and
 * ranges of a reference. DifferenceMaker parses the stream and calls its receiver for each add,
 * skip and copy; DifferenceExpander answers those calls by moving through the reference and
 * writing to its output. The parser's state is kept in members between Receive calls, so a block
 * may end anywhere, even inside an operand.
 */
#include "sitefiles/BinaryDifference.h"

#include <array>

namespace {
constexpr unsigned char kAddNewData = 0x10;
constexpr unsigned char kSkipReferenceData = 0x20;
constexpr unsigned char kCopyReferenceData = 0x40;
constexpr uint32_t kCopyChunk = 32768;
} // namespace

DifferenceReceiver::~DifferenceReceiver() = default;

// ---- DifferenceMaker --------------------------------------------------------------------------------

void DifferenceMaker::Start() {
  operandBytesLeft_ = 0;
  literalBytesLeft_ = 0;
  receiver_->Start();
}

void DifferenceMaker::StartCommand(unsigned char command) {
  // The low four bits give the operand's length and the high four the operation: 0x42 is a copy
  // whose count follows in 2 bytes. An unknown operation is refused only once its operand is
  // complete.
  const uint32_t length = command & 0x0Fu;
  if (length == 0 || length > 4)
    throw IllFormedDifferenceData();
  opcode_ = static_cast<unsigned char>(command & 0xF0u);
  operandBytesLeft_ = length;
  operand_ = 0;
  shift_ = 0;
}

void DifferenceMaker::AddByteToNumber(unsigned char b) {
  // Operands come lowest byte first: 0x34 then 0x12 gives 0x1234, or 4660.
  operand_ |= static_cast<uint32_t>(b) << shift_;
  shift_ += 8;
  if (--operandBytesLeft_ == 0)
    ProcessCommand();
}

void DifferenceMaker::ProcessCommand() {
  switch (opcode_) {
  case kAddNewData:
    literalBytesLeft_ = operand_;
    break;
  case kSkipReferenceData:
    receiver_->SkipReferenceData(operand_);
    break;
  case kCopyReferenceData:
    receiver_->CopyReferenceData(operand_);
    break;
  default:
    throw IllFormedDifferenceData();
  }
}

uint32_t DifferenceMaker::AddData(ConstData data) {
  // With 10 literal bytes due and 4 in the block, 4 go out now and 6 stay due for the next block.
  const uint32_t take = data.BoundedLength(literalBytesLeft_);
  receiver_->AddNewData(ConstData(data.Start(), take));
  literalBytesLeft_ -= take;
  return take;
}

void DifferenceMaker::Receive(ConstData bytes) {
  ConstBuffer in(bytes);
  while (!in.IsEmpty()) {
    // At most one of the two counts is above zero here; when both are zero, the next byte opens a
    // command.
    if (literalBytesLeft_ > 0)
      in.Advance(AddData(in.Remaining()));
    else if (operandBytesLeft_ > 0)
      AddByteToNumber(in.Get());
    else
      StartCommand(in.Get());
  }
}

void DifferenceMaker::ReceiveEnd() {
  // The stream may end only between commands.
  if (operandBytesLeft_ != 0 || literalBytesLeft_ != 0)
    throw IllFormedDifferenceData();
  receiver_->ReceiveEnd();
}

// ---- DifferenceExpander -----------------------------------------------------------------------------

void DifferenceExpander::Start() {
  output_->Start();
}

void DifferenceExpander::AddNewData(ConstData data) {
  output_->Receive(data);
}

void DifferenceExpander::SkipReferenceData(unsigned long count) {
  reference_->SetPosition(reference_->Position() + count);
}

void DifferenceExpander::CopyReferenceData(unsigned long count) {
  const uint64_t length = reference_->Platform().Length();
  const uint64_t position = reference_->Position();
  // Checked first, so that a copy the reference cannot give passes nothing on.
  if (length != FileReadingPath::cUnknownLength && (position > length || count > length - position))
    throw NoMoreData();
  std::array<unsigned char, kCopyChunk> chunk{};
  while (count > 0) {
    const uint32_t n = count < kCopyChunk ? static_cast<uint32_t>(count) : kCopyChunk;
    // The generic exact read, so that a reference that ends early is NoMoreData as for any reader.
    reference_->DataReader::operator>>(Data(chunk.data(), n));
    output_->Receive(ConstData(chunk.data(), n));
    count -= n;
  }
}

void DifferenceExpander::ReceiveEnd() {
  output_->ReceiveEnd();
}
