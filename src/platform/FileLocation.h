#pragma once

// The path value of the whole system, and one path component.
//
// A location holds its path as UTF-8 text, converted to the local 8-bit encoding only when it is handed to a
// system call (LibPath). A path whose bytes could not be read as local text (a name the system returned in
// another encoding) is held as its raw bytes instead ("byte-held"): such a location reaches the system
// unchanged, can be shown, compared, joined and split, and is refused by whatever needs its text.
//
// The errors raised here (EmptyFileLocationError, RootHasNoParent, InvalidFileLocation, InvalidStats, ...)
// are declared in platform/FileErrors.h.

#include <cstdint>

#include "core/Holders.h"
#include "core/Text.h"
#include "core/UString.h"
#include "text/NamedEncoding.h"

// The site-file type of a name extension; defined with the site-file type table in gather/.
enum class KelvarFileType : uint32_t;

namespace UnixPlatform {

// One path component: UTF-8 text, or (when the name bytes are not empty) raw bytes.
class FileName {
public:
  // The empty name.
  FileName() = default;
  // The text as given; not checked for "/".
  explicit FileName(const UStringRef<UTF8>& text) : text_(text) {}
  // Takes the text; the source is left empty.
  explicit FileName(AutoUString<UTF8>& text) : text_(text) { text = AutoUString<UTF8>(); }
  // A byte-held name.
  explicit FileName(const UStringRef<Binary8Bit>& bytes) : bytes_(bytes) {}

  // The name text, or the name bytes viewed as UTF-8; UnrepresentableBinaryStringU8 when they are not
  // valid UTF-8. Valid as long as the name.
  UStringRef<UTF8> NameURef() const;
  // Byte-held locations' rule: bytes against bytes (a text name as its bytes) unless both are text.
  int Compare(const FileName& other) const noexcept;

  bool IsEmpty() const noexcept { return text_.IsEmpty() && bytes_.IsEmpty(); }
  bool IsBinary() const noexcept { return !bytes_.IsEmpty(); }
  const CopiedUString<UTF8>& NameText() const noexcept { return text_; }
  const CopiedUString<Binary8Bit>& NameBytes() const noexcept { return bytes_; }

private:
  CopiedUString<UTF8> text_;
  CopiedUString<Binary8Bit> bytes_;
};

inline bool operator==(const FileName& a, const FileName& b) noexcept {
  return a.Compare(b) == 0;
}
inline bool operator!=(const FileName& a, const FileName& b) noexcept {
  return a.Compare(b) != 0;
}
inline bool operator<(const FileName& a, const FileName& b) noexcept {
  return a.Compare(b) < 0;
}

class FileLocation {
public:
  // The empty location.
  FileLocation() = default;
  // UTF-8 text; one trailing "/" is dropped from a text of 2 or more bytes, nothing else is normalised.
  explicit FileLocation(const UStringRef<UTF8>& text);
  explicit FileLocation(AutoUString<UTF8>& text);
  // A zero-terminated path in the local 8-bit encoding, as the system hands paths back; kept as text when
  // it reads as local text that is valid UTF-8, else byte-held. Not normalised; null is the empty string.
  explicit FileLocation(const char* localPath);
  // Byte-held, as given.
  explicit FileLocation(const UStringRef<Binary8Bit>& bytes);
  // The name joined to the parent: leading and trailing "/" of the name dropped, one "/" between them.
  // A byte-held parent gives a byte-held child. EmptyFileLocationError for the empty parent.
  FileLocation(const FileLocation& parent, const UStringRef<UTF8>& name);
  FileLocation(const FileLocation& parent, const UStringRef<Binary8Bit>& name);

  FileLocation(const FileLocation&) = default;
  FileLocation(FileLocation&&) noexcept = default;
  FileLocation& operator=(const FileLocation&) = default;
  FileLocation& operator=(FileLocation&&) noexcept = default;
  ~FileLocation() = default;

  // The path text; for a byte-held location its bytes viewed as UTF-8, UnrepresentableBinaryStringU8 when
  // they are not valid UTF-8. Valid as long as the location.
  UStringRef<UTF8> PathRef() const;
  // The zero-terminated path for system calls: the text in the local encoding (the converter's error when
  // it cannot be converted), or the bytes unchanged.
  AutoNullTerminated<Local8Bit> LibPath() const;
  // The text; for a byte-held location its bytes in lower-case hex, followed by " (UTF8: <text>)" when they
  // are valid UTF-8.
  AutoUString<UTF8> GetDisplayPath() const;
  // The path is "/". EmptyFileLocationError for the empty location.
  bool IsRoot() const;
  // RootHasNoParent for the root, InvalidFileLocation for a relative single name,
  // EmptyFileLocationError for the empty location.
  FileLocation Parent() const;
  // The last component; empty for the empty location and for the root.
  FileName Name() const;
  // Bytewise; negative, 0 or positive. The empty location comes first.
  int Compare(const FileLocation& other) const noexcept;
  // Read from the file system (lstat, and stat of a link's target); InvalidStats when nothing is there. A
  // dangling link is neither.
  bool IsDirectory() const;
  bool IsFile() const;
  // access(W_OK) refused with EACCES or EROFS; other failures raise their file error.
  bool IsReadOnly() const;

  bool IsEmpty() const noexcept { return text_.IsEmpty() && bytes_.IsEmpty(); }
  // Held as bytes rather than text.
  bool IsBinary() const noexcept { return !bytes_.IsEmpty(); }
  const CopiedUString<UTF8>& PathText() const noexcept { return text_; }
  const CopiedUString<Binary8Bit>& PathBytes() const noexcept { return bytes_; }
  // The held form as bytes: the path bytes, or the bytes of the text.
  UStringRef<Binary8Bit> HeldBytes() const noexcept;
  // In a byte-held child, the offset of the "/" before its name; 0 when none is recorded.
  int32_t SeparatorOffset() const noexcept { return separator_; }
  const NullOr<IANANamedTextEncoding>& TextEncoding() const noexcept { return encoding_; }

private:
  static FileLocation CreateBinaryLocation(const FileLocation& parent, const UStringRef<Binary8Bit>& name);
  void SetNormalisedText(const UStringRef<UTF8>& text);

  CopiedUString<UTF8> text_;
  CopiedUString<Binary8Bit> bytes_;
  int32_t separator_ = 0;
  NullOr<IANANamedTextEncoding> encoding_;
};

inline bool operator==(const FileLocation& a, const FileLocation& b) noexcept {
  return a.Compare(b) == 0;
}
inline bool operator!=(const FileLocation& a, const FileLocation& b) noexcept {
  return a.Compare(b) != 0;
}
inline bool operator<(const FileLocation& a, const FileLocation& b) noexcept {
  return a.Compare(b) < 0;
}

} // namespace UnixPlatform

// The portable name of a path component, with the name helpers. The helpers work on NameURef() byte by byte;
// they are defined with the file items and loops (platform/FileName.cpp).
class FileName : public UnixPlatform::FileName {
public:
  FileName() = default;
  explicit FileName(const UStringRef<UTF8>& text) : UnixPlatform::FileName(text) {}
  explicit FileName(AutoUString<UTF8>& text) : UnixPlatform::FileName(text) {}
  explicit FileName(const UStringRef<Binary8Bit>& bytes) : UnixPlatform::FileName(bytes) {}
  FileName(const UnixPlatform::FileName& name) : UnixPlatform::FileName(name) {} // NOLINT: implicit

  AutoUString<UTF8> BaseNameString() const;
  bool HasPrefix(const UStringRef<UTF8>& prefix, bool ignoreCase) const;
  bool HasSuffix(const UStringRef<UTF8>& suffix, bool ignoreCase) const;
  bool HasExtension(const UStringRef<UTF8>& extension, bool ignoreCase) const;
  FileName NameAfterPrefix(const UStringRef<UTF8>& prefix, bool ignoreCase) const;
  FileName NameBeforeExtension(const UStringRef<UTF8>& extension, bool ignoreCase) const;
  FileName PrefixDigits() const;
  KelvarFileType ExtensionType() const;
  bool MatchesWildCard(const UStringRef<UTF8>& pattern) const;
};

// The portable name of a location; adds no data.
class FileLocation : public UnixPlatform::FileLocation {
public:
  using UnixPlatform::FileLocation::FileLocation;
  FileLocation() = default;
  FileLocation(const UnixPlatform::FileLocation& location) // NOLINT: implicit by design
      : UnixPlatform::FileLocation(location) {}

  // This location joined with the name's text (UnrepresentableBinaryStringU8 for a name of bytes that are
  // not UTF-8).
  FileLocation Child(const FileName& name) const;
  // The parent joined with the name's text.
  FileLocation Sibling(const FileName& name) const;
  FileLocation Parent() const { return FileLocation(UnixPlatform::FileLocation::Parent()); }
  FileName Name() const { return FileName(UnixPlatform::FileLocation::Name()); }
  // EmptyFileLocationError for the empty location.
  void RequireNonEmpty() const;
};
