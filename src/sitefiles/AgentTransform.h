#pragma once

// How an agent stores one site file: plain, in the compressed-file wrapper, or AES-256-CBC encrypted under
// a key of its own. STDFileTransform is that choice; its record (version byte, type byte, then for the
// encrypted type the IV and the key) travels in file lists, so the reader checks every length against the
// buffer before it takes a byte. STDFileEncoder and STDFileDecoder apply a transform to a pushed stream.
//
// The key of an encrypted transform is a secret in the clear: the type has no text form, the errors name
// no byte of it, and every buffer that held a key or IV is wiped before it is freed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Bytes.h"
#include "core/Streams.h"
#include "crypto/SymmetricCipher.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/CompressionRemover.h"
#include "text/Exceptions.h"

class InvalidSTDFileTransform : public ExceptionPL {
public:
  using ExceptionPL::ExceptionPL;
};

struct STDFileTransform {
  enum TransformType : uint32_t { plain = 0, compressed = 1, encrypted = 2 };

  // The lengths AES-256-CBC has; the record carries exactly these.
  static constexpr uint32_t kIVLength = 16;
  static constexpr uint32_t kKeyLength = 32;

  STDFileTransform() = default;
  // Copies both; any lengths (the encoder refuses wrong ones when it starts).
  STDFileTransform(TransformType type, ConstData iv, ConstData key);
  STDFileTransform(const STDFileTransform& other) = default;
  STDFileTransform(STDFileTransform&& other) noexcept;
  STDFileTransform& operator=(const STDFileTransform& other);
  STDFileTransform& operator=(STDFileTransform&& other) noexcept;
  ~STDFileTransform();

  static STDFileTransform Plain() { return STDFileTransform(); }
  static STDFileTransform Compressed() { return STDFileTransform(compressed, ConstData(), ConstData()); }
  static STDFileTransform Encrypted(ConstData iv, ConstData key) {
    return STDFileTransform(encrypted, iv, key);
  }

  friend bool operator==(const STDFileTransform& a, const STDFileTransform& b) noexcept {
    return a.type == b.type && a.iv == b.iv && a.key == b.key;
  }
  friend bool operator!=(const STDFileTransform& a, const STDFileTransform& b) noexcept { return !(a == b); }

  TransformType type = plain;
  std::vector<unsigned char> iv;
  std::vector<unsigned char> key;
};

// Zeroes the bytes where the compiler cannot drop the store, then empties the vector.
void WipeBytes(std::vector<unsigned char>& bytes) noexcept;
void WipeBytes(std::string& bytes) noexcept;

// 00 and the type; for the encrypted type the IV and the key as held.
std::string WriteSTDFileTransform(const STDFileTransform& transform);
// Reads one record and leaves the buffer after it; InvalidSTDFileTransform for a record that is not one (the
// buffer may then have advanced by the bytes looked at).
STDFileTransform ReadSTDFileTransform(ConstBuffer& buffer);

// Plain content in, transformed content out to the target. The object holds the stage it hands out, so it
// must outlive the stream; one stream at a time.
class STDFileEncoder {
public:
  STDFileEncoder() = default;
  STDFileEncoder(const STDFileEncoder&) = delete;
  STDFileEncoder& operator=(const STDFileEncoder&) = delete;

  DataReceiver& operator()(DataReceiver& target, const STDFileTransform& transform);

private:
  // The wrapper's writer makes one file; a fresh one is built for every stream.
  std::optional<CompressedFileWriter> compressor_;
  SymmetricCipher cipher_;
};

// Transformed content in, plain content out. The compressed type unpacks only content that starts with the
// wrapper's signature and passes any other content through.
class STDFileDecoder {
public:
  STDFileDecoder() = default;
  STDFileDecoder(const STDFileDecoder&) = delete;
  STDFileDecoder& operator=(const STDFileDecoder&) = delete;

  DataReceiver& operator()(DataReceiver& target, const STDFileTransform& transform);

private:
  // Bound to its output when built, so one is built for every stream.
  std::optional<CompressionRemover> remover_;
  SymmetricCipher cipher_;
};
