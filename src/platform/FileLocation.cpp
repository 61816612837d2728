/*
 * Builds, joins, splits and compares Unix paths held either as UTF-8 text or as raw bytes, a
 * non-empty byte field marking the second form. The constructors settle the form and later
 * operations branch on it; anything joined to a byte-held parent gives a byte-held result. Such a
 * join also records the offset of its separator, and splitting prefers that record to a search for
 * the last slash. File system queries get their path from LibPath, which serves both forms.
 */
#include "platform/FileLocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileErrors.h"
#include "text/NativeText.h"
#include "text/StringUtilities.h"
#include "text/Transcode.h"

namespace UnixPlatform {

namespace {

constexpr uint8_t kSlash = '/';

// Returns a view into the caller's storage, so nothing is copied. Inner slashes stay: "//a/b/"
// gives "a/b", and "///" gives an empty view because the second loop stops at b.
template <class E>
UStringRef<E> StripSlashes(const UStringRef<E>& name) {
  const auto* b = name.begin();
  const auto* e = name.begin() + name.SizeInUnits();
  while (b < e && *b == kSlash)
    ++b;
  while (e > b && *(e - 1) == kSlash)
    --e;
  return UStringRef<E>(b, e);
}

template <class E>
bool EndsWithSlash(const UStringRef<E>& text) {
  return text.SizeInUnits() > 0 && text.begin()[text.SizeInUnits() - 1] == kSlash;
}

// Offset of the last "/", or -1.
template <class E>
int64_t LastSlash(const UStringRef<E>& text) {
  // The index is tested before it is decremented, so offset 0 is still examined and an empty text
  // never enters the loop, although the type is unsigned.
  for (std::size_t i = text.SizeInUnits(); i-- > 0;)
    if (text.begin()[i] == kSlash)
      return static_cast<int64_t>(i);
  return -1;
}

UStringRef<Binary8Bit> BytesOf(const UStringRef<UTF8>& text) {
  return UStringRef<Binary8Bit>(text.begin(), text.begin() + text.SizeInUnits());
}

UStringRef<UTF8> TextOf(const UStringRef<Binary8Bit>& bytes) {
  return UStringRef<UTF8>(bytes.begin(), bytes.begin() + bytes.SizeInUnits());
}

// Kept by both names and locations: texts compare as texts, otherwise bytes as bytes.
int CompareHeld(const CopiedUString<UTF8>& textA, const CopiedUString<Binary8Bit>& bytesA,
                const CopiedUString<UTF8>& textB, const CopiedUString<Binary8Bit>& bytesB) noexcept {
  if (bytesA.IsEmpty() && bytesB.IsEmpty())
    return Compare<UTF8>(textA.Ref(), textB.Ref());
  // One side is byte-held here, so a text side is viewed as its bytes. A text "/a" and a byte-held
  // "/a" therefore compare equal: equality says nothing about the form.
  const UStringRef<Binary8Bit> a = bytesA.IsEmpty() ? BytesOf(textA.Ref()) : bytesA.Ref();
  const UStringRef<Binary8Bit> b = bytesB.IsEmpty() ? BytesOf(textB.Ref()) : bytesB.Ref();
  return Compare<Binary8Bit>(a, b);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------

UStringRef<UTF8> FileName::NameURef() const {
  if (bytes_.IsEmpty())
    return text_.Ref();
  return MakeUTF8Ref(bytes_.Ref());
}

int FileName::Compare(const FileName& other) const noexcept {
  return CompareHeld(text_, bytes_, other.text_, other.bytes_);
}

// ---------------------------------------------------------------------------------------------------------------

FileLocation::FileLocation(const UStringRef<UTF8>& text) {
  SetNormalisedText(text);
}

FileLocation::FileLocation(AutoUString<UTF8>& text) {
  // The text must be copied before the source is cleared, since the reference points into the
  // source.
  SetNormalisedText(text.Ref());
  text = AutoUString<UTF8>();
}

FileLocation::FileLocation(const char* localPath) {
  const UStringRef<Local8Bit> local = EncodingCast<UStringRef<Local8Bit>>(localPath);
  if (local.IsEmpty())
    return;
  try {
    AutoUString<UTF8> text = Transcode<UTF8, Local8Bit>(local);
    // In a UTF-8 locale the conversion copies the bytes unchecked; a name that is not valid UTF-8 must still
    // end up byte-held, or it would pass as text everywhere.
    if (IsUTF8(BytesOf(text.Ref()))) {
      text_ = text.Ref();
      return;
    }
  } catch (...) {
  }
  // Reached when the conversion threw or its result was not UTF-8. The text field is still empty
  // then, so the location holds one form only.
  bytes_ = UStringRef<Binary8Bit>(Reinterpret<uint8_t>(local.begin()),
                                  Reinterpret<uint8_t>(local.begin() + local.SizeInUnits()));
}

FileLocation::FileLocation(const UStringRef<Binary8Bit>& bytes) : bytes_(bytes) {}

FileLocation::FileLocation(const FileLocation& parent, const UStringRef<UTF8>& name) {
  if (parent.IsBinary()) {
    *this = CreateBinaryLocation(parent, BytesOf(name));
    return;
  }
  if (parent.IsEmpty())
    throw EmptyFileLocationError();
  const UStringRef<UTF8> stripped = StripSlashes(name);
  // Set before the early return, so that a name made only of slashes still yields the parent with
  // its encoding. The byte-held join does not carry the encoding over.
  encoding_ = parent.encoding_;
  if (stripped.IsEmpty()) {
    text_ = parent.text_;
    return;
  }
  AutoUString<UTF8> joined = MakeUString<UTF8>(parent.text_.Ref());
  // The root already ends with its slash: "/" and "a" give "/a", while "/usr" and "/lib/" give
  // "/usr/lib".
  if (!EndsWithSlash(parent.text_.Ref()))
    joined += U8("/");
  joined += stripped;
  text_ = joined.Ref();
}

FileLocation::FileLocation(const FileLocation& parent, const UStringRef<Binary8Bit>& name) {
  *this = CreateBinaryLocation(parent, name);
}

FileLocation FileLocation::CreateBinaryLocation(const FileLocation& parent,
                                                const UStringRef<Binary8Bit>& name) {
  if (parent.IsEmpty())
    throw EmptyFileLocationError();
  const UStringRef<Binary8Bit> base = parent.HeldBytes();
  const UStringRef<Binary8Bit> stripped = StripSlashes(name);
  FileLocation result;
  if (stripped.IsEmpty()) {
    result.bytes_ = base;
    return result;
  }
  AutoUString<Binary8Bit> joined = MakeUString<Binary8Bit>(base);
  const std::size_t length = base.SizeInUnits();
  // The separator offset is a signed 32-bit value, so longer parents are refused before the casts
  // below.
  if (length > 0x7FFFFFFFu)
    throw BinaryManipulationNotSupported();
  // "/tmp/" (5 bytes) and "/tmp" (4 bytes) both record offset 4. For the root the offset is 0,
  // which reads as none recorded, so splitting falls back to the search.
  if (EndsWithSlash(base)) {
    result.separator_ = static_cast<int32_t>(length) - 1;
  } else {
    result.separator_ = static_cast<int32_t>(length);
    const uint8_t slash[1] = {kSlash};
    joined += UStringRef<Binary8Bit>(slash, slash + 1);
  }
  joined += stripped;
  result.bytes_ = joined.Ref();
  return result;
}

void FileLocation::SetNormalisedText(const UStringRef<UTF8>& text) {
  // The minimum of 2 bytes keeps "/" intact. Only one slash goes: "/tmp//" becomes "/tmp/".
  if (text.SizeInUnits() >= 2 && EndsWithSlash(text))
    text_ = UStringRef<UTF8>(text.begin(), text.begin() + text.SizeInUnits() - 1);
  else
    text_ = text;
}

// ---------------------------------------------------------------------------------------------------------------

UStringRef<Binary8Bit> FileLocation::HeldBytes() const noexcept {
  return bytes_.IsEmpty() ? BytesOf(text_.Ref()) : bytes_.Ref();
}

UStringRef<UTF8> FileLocation::PathRef() const {
  if (bytes_.IsEmpty())
    return text_.Ref();
  return MakeUTF8Ref(bytes_.Ref());
}

AutoNullTerminated<Local8Bit> FileLocation::LibPath() const {
  if (!bytes_.IsEmpty())
    return MakeBinaryLocalString(bytes_.Ref());
  return AutoNullTerminated<Local8Bit>(Transcode<Local8Bit, UTF8>(text_.Ref()), false);
}

AutoUString<UTF8> FileLocation::GetDisplayPath() const {
  if (bytes_.IsEmpty())
    return MakeUString<UTF8>(text_.Ref());
  AutoUString<UTF8> shown = MakeHexFromBinary8Bit(bytes_.Ref());
  // TextOf only relabels the bytes, so they must be checked first. The bytes of "/a" are shown as
  // "2f61 (UTF8: /a)".
  if (IsUTF8(bytes_.Ref())) {
    shown += U8(" (UTF8: ");
    shown += TextOf(bytes_.Ref());
    shown += U8(")");
  }
  return shown;
}

bool FileLocation::IsRoot() const {
  if (IsEmpty())
    throw EmptyFileLocationError();
  const UStringRef<Binary8Bit> held = HeldBytes();
  return held.SizeInUnits() == 1 && held.begin()[0] == kSlash;
}

FileLocation FileLocation::Parent() const {
  // IsRoot also raises the error for an empty location, so the code below has at least one byte.
  if (IsRoot())
    throw RootHasNoParent(*this, 0);
  // The recorded offset keeps a joined name whole: byte-held "/tmp" joined with "a/b" has parent
  // "/tmp" and name "a/b", where a search would split before "b".
  if (IsBinary() && separator_ >= 1) {
    if (static_cast<uint32_t>(separator_) >= bytes_.SizeInUnits())
      throw BinaryManipulationNotSupported();
    return FileLocation(UStringRef<Binary8Bit>(bytes_.begin(), bytes_.begin() + separator_));
  }
  const UStringRef<Binary8Bit> held = HeldBytes();
  const int64_t slash = LastSlash(held);
  if (slash < 0)
    throw InvalidFileLocation(*this, 0);
  // Cutting at offset 0 would leave an empty path, so "/usr" gets the root explicitly, as text
  // even when this location is byte-held.
  if (slash == 0) {
    FileLocation root(U8("/"));
    return root;
  }
  if (IsBinary())
    return FileLocation(UStringRef<Binary8Bit>(held.begin(), held.begin() + slash));
  // The text constructor drops one more trailing slash, so the parent of "/a//b" is "/a"; the
  // byte-held branch above would keep "/a/".
  return FileLocation(UStringRef<UTF8>(text_.begin(), text_.begin() + slash));
}

FileName FileLocation::Name() const {
  if (IsEmpty())
    return FileName();
  if (!IsBinary()) {
    const UStringRef<UTF8> text = text_.Ref();
    const int64_t slash = LastSlash(text);
    // Without a slash the offset is -1 and the name starts at 0, taking the whole text. For "/" it
    // starts at the end and is empty.
    return FileName(UStringRef<UTF8>(text.begin() + (slash + 1), text.begin() + text.SizeInUnits()));
  }
  const UStringRef<Binary8Bit> bytes = bytes_.Ref();
  const std::size_t length = bytes.SizeInUnits();
  if (separator_ >= 1) {
    // At least one byte must follow the separator.
    if (static_cast<std::size_t>(separator_) + 1 >= length)
      throw BinaryManipulationNotSupported();
    return FileName(UStringRef<Binary8Bit>(bytes.begin() + separator_ + 1, bytes.begin() + length));
  }
  const int64_t slash = LastSlash(bytes);
  return FileName(UStringRef<Binary8Bit>(bytes.begin() + (slash + 1), bytes.begin() + length));
}

int FileLocation::Compare(const FileLocation& other) const noexcept {
  return CompareHeld(text_, bytes_, other.text_, other.bytes_);
}

namespace {

enum class EntryType { kDirectory, kFile, kOther };

EntryType ReadEntryType(const FileLocation& location) {
  const AutoNullTerminated<Local8Bit> path = location.LibPath();
  struct stat status {};
  // lstat comes first so that a dangling link counts as an existing entry, while a path that
  // cannot be examined throws. Only for a link does stat then replace the status with the
  // target's.
  if (::lstat(path.CString(), &status) != 0)
    throw InvalidStats();
  if (S_ISLNK(status.st_mode) && ::stat(path.CString(), &status) != 0)
    return EntryType::kOther; // dangling
  if (S_ISDIR(status.st_mode))
    return EntryType::kDirectory;
  if (S_ISREG(status.st_mode))
    return EntryType::kFile;
  return EntryType::kOther;
}

} // namespace

bool FileLocation::IsDirectory() const {
  return ReadEntryType(*this) == EntryType::kDirectory;
}

bool FileLocation::IsFile() const {
  return ReadEntryType(*this) == EntryType::kFile;
}

bool FileLocation::IsReadOnly() const {
  if (IsEmpty())
    throw EmptyFileLocationError();
  const AutoNullTerminated<Local8Bit> path = LibPath();
  errno = 0;
  if (::access(path.CString(), W_OK) == 0)
    return false;
  // Saved at once, because later calls may change errno.
  const int error = errno;
  // EACCES also arises when a directory on the way cannot be searched, so such a path is reported
  // as read-only too.
  if (error == EACCES || error == EROFS)
    return true;
  ThrowFileError(*this, error);
  return false;
}

} // namespace UnixPlatform

// ---------------------------------------------------------------------------------------------------------------

FileLocation FileLocation::Child(const FileName& name) const {
  // The name passes through as text, so a byte-held name that is valid UTF-8 joins a text parent
  // as text.
  return FileLocation(UnixPlatform::FileLocation(*this, name.NameURef()));
}

FileLocation FileLocation::Sibling(const FileName& name) const {
  // For the root or an empty location the error from Parent reaches the caller.
  return FileLocation(UnixPlatform::FileLocation(UnixPlatform::FileLocation::Parent(), name.NameURef()));
}

void FileLocation::RequireNonEmpty() const {
  if (IsEmpty())
    throw EmptyFileLocationError();
}
