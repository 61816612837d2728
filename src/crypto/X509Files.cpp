#include "crypto/X509Files.h"

#include <functional>

#include "core/Streams.h"
#include "crypto/BIO.h"
#include "crypto/CryptoFunctions.h"
#include "crypto/FileBIO.h"
#include "crypto/OpenSSLInitialization.h"
#include "crypto/X509Certificate.h"
#include "crypto/internal/PEMWriting.h"
#include "platform/FileHelpers.h"
#include "platform/FileOperations.h"

AutoX509 ReadX509File(const FileLocation& location) {
  CheckOpenSSLInitialized();
  AutoBIO bio = NewFileReadBIO(location);
  return PEMReadX509(bio);
}

AutoX509Stack ReadMultipleX509FromFile(const FileLocation& location) {
  CheckOpenSSLInitialized();
  AutoBIO bio = NewFileReadBIO(location);
  return PEMReadOneOrMoreX509(bio);
}

AutoX509 ReadX509String(const std::string& text) {
  CheckOpenSSLInitialized();
  AutoBIO bio = NewBIO(ConstData(text.data(), static_cast<uint32_t>(text.size())));
  return PEMReadX509(bio);
}

AutoX509 ReadX509UString(const UStringRef<UTF8>& text) {
  CheckOpenSSLInitialized();
  AutoBIO bio = NewBIO(ConstData(text.begin(), static_cast<uint32_t>(text.SizeInBytes())));
  return PEMReadX509(bio);
}

AutoX509Stack ReadX509FilesIntoStack(const std::set<FileLocation>& locations) {
  AutoX509Stack stack = CreateX509Stack();
  for (const FileLocation& location : locations) {
    AutoX509 certificate = ReadX509File(location);
    PushX509(stack, certificate);
  }
  return stack;
}

bool IsValidX509File(const FileLocation& location) {
  try {
    AutoX509 certificate = ReadX509File(location);
    return certificate.Get() != nullptr;
  } catch (...) {
    return false;
  }
}

namespace {

using PEMWriting::PEMText;

void ReplaceFile(const std::string& text, const FileLocation& location) {
  FileReplacingDataSink sink;
  sink(location, location);
  try {
    sink.Start();
  } catch (...) {
    throw BIO_write_filenameFailed();
  }
  try {
    sink.Receive(ConstData(text.data(), static_cast<uint32_t>(text.size())));
    sink.ReceiveEnd();
  } catch (...) {
    const FileLocation temporary = sink.TemporaryLocation();
    try {
      sink.Reset();
      if (!temporary.IsEmpty())
        UnixPlatform::DeleteFile(temporary);
    } catch (...) {
    }
    throw PEMWriteX509Failed();
  }
}

} // namespace

void PEMWriteX509File(X509* certificate, const FileLocation& location) {
  ReplaceFile(PEMText([&](BIO* bio) { PEMWriteX509(bio, certificate); }), location);
}

void PEMWriteX509StackFile(STACK_OF(X509) * stack, const FileLocation& location) {
  ReplaceFile(PEMText([&](BIO* bio) {
                const int count = X509StackCount(stack);
                for (int i = 0; i < count; ++i) {
                  X509* certificate = X509StackAt(stack, i);
                  if (certificate == nullptr)
                    continue;
                  PEMWriteX509(bio, certificate);
                  if (CryptoLib::BIO_write(bio, "\n", 1) != 1)
                    throw PEMWriteX509Failed();
                }
              }),
              location);
}
