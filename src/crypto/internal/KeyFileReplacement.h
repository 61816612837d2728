#pragma once

// The one way the key files are written: the whole new content goes to a unique temporary file beside the
// target (mode 0600, or the mode and owner of the file it replaces), is flushed to disk and renamed over the
// target. Readers see the old file or the new one; a failure keeps the old file and removes the temporary.

#include <string>

#include "core/Bytes.h"
#include "core/Text.h"
#include "platform/FileLocation.h"

namespace KeyFiles {

enum class Attributes { Private, KeepTarget };

// The file errors pass on: CreateUniqueFileLocationFailed when no temporary can be made, then those of the
// write and the move.
void ReplaceKeyFile(ConstData bytes, const FileLocation& target, const UStringRef<UTF8>& prefix,
                    Attributes attributes);

// ReplaceKeyFile with the failures the PEM file writers report: BIO_write_filenameFailed when no temporary
// can be made, then what raiseWriteFailed throws (mode 0600).
void ReplaceKeyFileAs(ConstData bytes, const FileLocation& target, const UStringRef<UTF8>& prefix,
                      void (*raiseWriteFailed)());

// Key text is wiped from memory when its holder goes.
class WipedString {
public:
  WipedString() = default;
  explicit WipedString(std::string&& text) : text_(std::move(text)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString();

  std::string& Text() noexcept { return text_; }
  ConstData Bytes() const noexcept { return ConstData(text_.data(), static_cast<uint32_t>(text_.size())); }

private:
  std::string text_;
};

} // namespace KeyFiles
