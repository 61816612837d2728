#pragma once

// A changed site file can come from the parent as a binary difference against the version the relay holds
// (the reference) instead of whole. The difference is a stream of commands, each a command byte (high
// nibble the opcode, low nibble the operand's length, 1 to 4 bytes) and a little-endian operand:
//   0x10 add: the next operand bytes of the stream are new content;
//   0x20 skip: the reference position moves on by operand bytes;
//   0x40 copy: operand bytes of the reference, from its position on, are new content.
// DifferenceMaker decodes a stream that arrives in any pieces into calls on a DifferenceReceiver;
// DifferenceExpander carries them out against the reference file into an output.

#include <cstdint>

#include "core/DebuggableException.h"
#include "core/Streams.h"
#include "platform/FileReader.h"

// A command byte with an operand length of 0 or above 4, an unknown opcode, or a stream that ends inside a
// command or its literal bytes.
class IllFormedDifferenceData : public DebuggableException {};

class DifferenceReceiver {
public:
  virtual ~DifferenceReceiver();
  virtual void Start() {}
  virtual void AddNewData(ConstData data) = 0;
  virtual void SkipReferenceData(unsigned long count) = 0;
  virtual void CopyReferenceData(unsigned long count) = 0;
  // Only after a stream that ended between commands.
  virtual void ReceiveEnd() {}

protected:
  DifferenceReceiver() = default;
  DifferenceReceiver(const DifferenceReceiver&) = default;
  DifferenceReceiver& operator=(const DifferenceReceiver&) = default;
};

// Decodes a difference stream. Literal bytes are passed on in the pieces they arrive in; nothing is held
// but the command being read.
class DifferenceMaker : public DataReceiver {
public:
  explicit DifferenceMaker(DifferenceReceiver& receiver) noexcept : receiver_(&receiver) {}

  void Start() override;
  // IllFormedDifferenceData at the first byte that breaks the format; what came before it has been passed on.
  void Receive(ConstData bytes) override;
  // IllFormedDifferenceData, without ending the receiver, when the stream stopped inside a command.
  void ReceiveEnd() override;
  using DataReceiver::Receive;

private:
  void StartCommand(unsigned char command);
  void AddByteToNumber(unsigned char b);
  void ProcessCommand();
  uint32_t AddData(ConstData data);

  DifferenceReceiver* receiver_;
  unsigned char opcode_ = 0;
  uint32_t operand_ = 0;
  uint32_t operandBytesLeft_ = 0;
  uint32_t shift_ = 0;
  uint32_t literalBytesLeft_ = 0;
};

// Builds the new content from the reference file (read from its reader's position, which starts at 0) and
// the commands, into the output.
class DifferenceExpander : public DifferenceReceiver {
public:
  DifferenceExpander(FileReader& reference, DataReceiver& output) noexcept
      : reference_(&reference), output_(&output) {}

  void Start() override;
  void AddNewData(ConstData data) override;
  // Moves the position only; a skip past the end fails at the next copy.
  void SkipReferenceData(unsigned long count) override;
  // NoMoreData, before any of it is passed on, when the reference holds fewer than count bytes from its
  // position.
  void CopyReferenceData(unsigned long count) override;
  void ReceiveEnd() override;

private:
  FileReader* reference_;
  DataReceiver* output_;
};
