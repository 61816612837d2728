#pragma once

// Owning holders of the crypto library's BIOs and the byte input and output the crypto code runs through
// them: memory BIOs over views, digest filters, BIOs over the program's DataReader and DataWriter streams,
// and chains of BIOs. Streaming over readers and writers lets the library encode and decode without holding a
// whole document.

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "core/Bytes.h"
#include "core/Holders.h"
#include "core/Streams.h"
#include "crypto/OpenSSLError.h"

class NewBIOFailed : public OpenSSLError {};
class NewDigestBIOFailed : public OpenSSLError {};
class BIOReadFailed : public OpenSSLError {};
class BIOWriteFailed : public OpenSSLError {};
class FlushBIOFailed : public OpenSSLError {};

struct DisposeBIOHandle {
  void Dispose(BIO* bio) const noexcept;
};

class AutoBIO : public Owned<BIO*, DisposeBIOHandle> {
public:
  using Owned::Owned;
  static void DisposeBIO(BIO* bio) noexcept;
};

// A chain of BIOs linked with BIO_push, owned from its head; disposal pops and frees the head first.
class AutoBIODeque {
public:
  AutoBIODeque() noexcept = default;
  explicit AutoBIODeque(AutoBIO& head) noexcept : head_(head.Release()) {}
  explicit AutoBIODeque(AutoBIO&& head) noexcept : head_(head.Release()) {}
  AutoBIODeque(const AutoBIODeque&) = delete;
  AutoBIODeque& operator=(const AutoBIODeque&) = delete;
  // Takes the other's chain over, the other left empty; assigning disposes the chain held before.
  AutoBIODeque(AutoBIODeque&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  AutoBIODeque& operator=(AutoBIODeque&& other) noexcept;
  AutoBIODeque& operator=(AutoBIO&& head) noexcept;
  ~AutoBIODeque() { DisposeBIODeque(head_); }

  // The deque must already hold its head; the head does not change.
  void PushBack(AutoBIO bio);
  // Detaches the head; the next BIO becomes the head.
  AutoBIO PopFront();

  BIO* Get() const noexcept { return head_; }
  operator BIO*() const noexcept { return head_; } // NOLINT: implicit by design
  bool IsEmpty() const noexcept { return head_ == nullptr; }

  static void DisposeBIODeque(BIO* head) noexcept;

private:
  BIO* head_ = nullptr;
};

AutoBIO NewBIO(const BIO_METHOD* method);
// Read-only over the caller's bytes, not copied: they must outlive the BIO.
AutoBIO NewBIO(ConstData bytes);
AutoBIO NewDigestBIO(const EVP_MD* digest);
// The reader or writer is not owned and must outlive the BIO. Exceptions they raise stop at the BIO, which
// answers -1 (ctrl 0), so the wrapper of the crypto call raises its own failure.
AutoBIO NewReadingBIO(DataReader& reader);
AutoBIO NewWritingBIO(DataWriter& writer);

// One BIO_read into the buffer's room; nothing when it has none; BIOReadFailed at the end of the data.
BIO* operator>>(BIO* bio, Buffer& buffer);
// One BIO_write of the whole view; BIOWriteFailed unless every byte was taken.
BIO* operator<<(BIO* bio, ConstData bytes);
void FlushBIO(BIO* bio);
