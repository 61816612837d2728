#include "crypto/FileBIO.h"

#include "crypto/CryptoFunctions.h"

namespace {

template <class Failure>
AutoBIO NewFileBIO(const FileLocation& location, long mode) {
  AutoBIO bio = NewBIO(CryptoLib::BIO_s_file());
  const auto path = location.LibPath();
  if (CryptoLib::BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | mode,
                          const_cast<void*>(static_cast<const void*>(path.CString()))) < 1)
    throw Failure();
  return bio;
}

} // namespace

AutoBIO NewFileReadBIO(const FileLocation& location) {
  return NewFileBIO<BIO_read_filenameFailed>(location, BIO_FP_READ);
}

AutoBIO NewFileWriteBIO(const FileLocation& location) {
  return NewFileBIO<BIO_write_filenameFailed>(location, BIO_FP_WRITE);
}
