#pragma once

// PEM text made in memory, for the string and the file writers alike.

#include <functional>
#include <string>

#include "core/Streams.h"
#include "crypto/BIO.h"

namespace PEMWriting {

// What write puts into a writing BIO. A failed writer leaves the caller nothing: the text is returned only
// once the whole of it was written and the BIO is closed, so a file is touched only once there is something
// whole to put in it.
inline std::string PEMText(const std::function<void(BIO*)>& write) {
  std::string text;
  StringReceiver receiver(text);
  {
    AutoBIO bio = NewWritingBIO(receiver);
    write(bio);
  }
  return text;
}

} // namespace PEMWriting
