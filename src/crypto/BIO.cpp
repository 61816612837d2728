#include "crypto/BIO.h"

#include <climits>
#include <cstring>

#include "crypto/CryptoFunctions.h"

void DisposeBIOHandle::Dispose(BIO* bio) const noexcept {
  AutoBIO::DisposeBIO(bio);
}

void AutoBIO::DisposeBIO(BIO* bio) noexcept {
  if (bio != nullptr)
    CryptoLib::BIO_free(bio);
}

void AutoBIODeque::DisposeBIODeque(BIO* head) noexcept {
  while (head != nullptr) {
    BIO* next = CryptoLib::BIO_pop(head);
    CryptoLib::BIO_free(head);
    head = next;
  }
}

AutoBIODeque& AutoBIODeque::operator=(AutoBIODeque&& other) noexcept {
  if (this != &other) {
    BIO* previous = head_;
    head_ = other.head_;
    other.head_ = nullptr;
    DisposeBIODeque(previous);
  }
  return *this;
}

AutoBIODeque& AutoBIODeque::operator=(AutoBIO&& head) noexcept {
  BIO* previous = head_;
  head_ = head.Release();
  DisposeBIODeque(previous);
  return *this;
}

void AutoBIODeque::PushBack(AutoBIO bio) {
  if (head_ == nullptr) {
    head_ = bio.Release();
    return;
  }
  CryptoLib::BIO_push(head_, bio.Get());
  bio.Release();
}

AutoBIO AutoBIODeque::PopFront() {
  BIO* head = head_;
  if (head != nullptr)
    head_ = CryptoLib::BIO_pop(head);
  return AutoBIO(head);
}

AutoBIO NewBIO(const BIO_METHOD* method) {
  BIO* bio = CryptoLib::BIO_new(method);
  if (bio == nullptr)
    throw NewBIOFailed();
  return AutoBIO(bio);
}

AutoBIO NewBIO(ConstData bytes) {
  // A null start would make the library measure a C string.
  static const unsigned char none = 0;
  const void* start = bytes.IsEmpty() ? &none : bytes.Start();
  BIO* bio = CryptoLib::BIO_new_mem_buf(start, static_cast<int>(bytes.Length()));
  if (bio == nullptr)
    throw NewBIOFailed();
  return AutoBIO(bio);
}

AutoBIO NewDigestBIO(const EVP_MD* digest) {
  AutoBIO bio = NewBIO(CryptoLib::BIO_f_md());
  if (digest == nullptr || CryptoLib::BIO_ctrl(bio.Get(), BIO_C_SET_MD, 0L,
                                               const_cast<void*>(static_cast<const void*>(digest))) < 1)
    throw NewDigestBIOFailed();
  return bio;
}

namespace {

int ReaderRead(BIO* bio, char* bytes, int size) noexcept {
  try {
    auto* reader = static_cast<DataReader*>(CryptoLib::BIO_get_data(bio));
    if (reader->Finished() || size <= 0)
      return 0;
    Buffer buffer(Data(bytes, bytes + size));
    *reader >> buffer;
    return static_cast<int>(buffer.WrittenLength());
  } catch (...) {
    return -1;
  }
}

// PEM reading asks for lines; one byte per read so that nothing past the line is taken from the reader.
int ReaderGets(BIO* bio, char* text, int size) noexcept {
  if (size <= 0)
    return 0;
  try {
    auto* reader = static_cast<DataReader*>(CryptoLib::BIO_get_data(bio));
    int count = 0;
    while (count < size - 1 && !reader->Finished()) {
      Buffer buffer(Data(text + count, text + count + 1));
      *reader >> buffer;
      if (buffer.WrittenLength() == 0)
        continue;
      if (text[count++] == '\n')
        break;
    }
    text[count] = '\0';
    return count;
  } catch (...) {
    return -1;
  }
}

long ReaderCtrl(BIO* bio, int command, long, void*) noexcept {
  try {
    auto* reader = static_cast<DataReader*>(CryptoLib::BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_EOF:
      return reader->Finished() ? 1 : 0;
    case BIO_CTRL_PENDING:
      return reader->Finished() ? 0 : 1;
    default:
      return 0;
    }
  } catch (...) {
    return 0;
  }
}

int WriterWrite(BIO* bio, const char* bytes, int length) noexcept {
  try {
    if (length < 0)
      return -1;
    auto* writer = static_cast<DataWriter*>(CryptoLib::BIO_get_data(bio));
    *writer << ConstData(bytes, static_cast<uint32_t>(length));
    return length;
  } catch (...) {
    return -1;
  }
}

int WriterPuts(BIO* bio, const char* text) noexcept {
  const std::size_t length = std::strlen(text);
  if (length > static_cast<std::size_t>(INT_MAX))
    return -1;
  return WriterWrite(bio, text, static_cast<int>(length));
}

long WriterCtrl(BIO*, int command, long, void*) noexcept {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int DestroyNothing(BIO*) noexcept {
  return 1;
}

struct StreamMethods {
  BIO_METHOD* reading = nullptr;
  BIO_METHOD* writing = nullptr;
};

// Made once and kept to process exit: BIOs of either kind may live as long as the process.
const StreamMethods& Methods() {
  static const StreamMethods methods = [] {
    StreamMethods m;
    m.reading = CryptoLib::BIO_meth_new(BIO_TYPE_SOURCE_SINK, "data reader");
    m.writing = CryptoLib::BIO_meth_new(BIO_TYPE_SOURCE_SINK, "data writer");
    if (m.reading == nullptr || m.writing == nullptr)
      throw NewBIOFailed();
    CryptoLib::BIO_meth_set_read(m.reading, &ReaderRead);
    CryptoLib::BIO_meth_set_gets(m.reading, &ReaderGets);
    CryptoLib::BIO_meth_set_ctrl(m.reading, &ReaderCtrl);
    CryptoLib::BIO_meth_set_destroy(m.reading, &DestroyNothing);
    CryptoLib::BIO_meth_set_write(m.writing, &WriterWrite);
    CryptoLib::BIO_meth_set_puts(m.writing, &WriterPuts);
    CryptoLib::BIO_meth_set_ctrl(m.writing, &WriterCtrl);
    CryptoLib::BIO_meth_set_destroy(m.writing, &DestroyNothing);
    return m;
  }();
  return methods;
}

AutoBIO NewStreamBIO(BIO_METHOD* method, void* stream) {
  AutoBIO bio = NewBIO(method);
  CryptoLib::BIO_set_data(bio.Get(), stream);
  CryptoLib::BIO_set_init(bio.Get(), 1);
  return bio;
}

} // namespace

AutoBIO NewReadingBIO(DataReader& reader) {
  return NewStreamBIO(Methods().reading, &reader);
}

AutoBIO NewWritingBIO(DataWriter& writer) {
  return NewStreamBIO(Methods().writing, &writer);
}

BIO* operator>>(BIO* bio, Buffer& buffer) {
  const uint32_t room = buffer.FreeLength();
  if (room == 0)
    return bio;
  const int count =
      CryptoLib::BIO_read(bio, buffer.Next(), static_cast<int>(room > INT_MAX ? INT_MAX : room));
  if (count <= 0)
    throw BIOReadFailed();
  buffer.Advance(static_cast<uint32_t>(count));
  return bio;
}

BIO* operator<<(BIO* bio, ConstData bytes) {
  if (bytes.IsEmpty())
    return bio;
  if (bytes.Length() > static_cast<uint32_t>(INT_MAX))
    throw BIOWriteFailed();
  const int length = static_cast<int>(bytes.Length());
  if (CryptoLib::BIO_write(bio, bytes.Start(), length) != length)
    throw BIOWriteFailed();
  return bio;
}

void FlushBIO(BIO* bio) {
  if (CryptoLib::BIO_ctrl(bio, BIO_CTRL_FLUSH, 0L, nullptr) < 1)
    throw FlushBIOFailed();
}
