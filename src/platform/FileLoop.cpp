#include "platform/FileLoop.h"

#include <langinfo.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/FileErrors.h"
#include "platform/FileName.h"
#include "text/CharacterSet.h"
#include "text/NativeText.h"
#include "text/StringUtilities.h"

namespace UnixPlatform {

namespace {

int NotDotOrDotDot(const struct dirent* entry) {
  const char* n = entry->d_name;
  return !(n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')));
}

// Byte order, whatever the locale's collation says.
int ByteOrder(const struct dirent** a, const struct dirent** b) {
  return std::strcmp((*a)->d_name, (*b)->d_name);
}

bool LocalIsUTF8() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr)
    return false;
  const UStringRef<UTF8> name = EncodingCast<UStringRef<UTF8>>(codeset);
  return EqualIgnoringCase<UTF8>(name, U8("UTF-8")) || EqualIgnoringCase<UTF8>(name, U8("UTF8"));
}

UStringRef<Local8Bit> LocalName(const struct dirent* entry) {
  return UStringRef<Local8Bit>(entry->d_name, entry->d_name + std::strlen(entry->d_name));
}

UStringRef<Binary8Bit> RawName(const struct dirent* entry) {
  const auto* b = Reinterpret<uint8_t>(entry->d_name);
  return UStringRef<Binary8Bit>(b, b + std::strlen(entry->d_name));
}

// The local conversion copies bytes unchecked when the locale is UTF-8; a name the locale cannot read must
// fail here like it does in any other locale.
AutoUString<UTF8> LocalNameToUTF8(const struct dirent* entry) {
  if (LocalIsUTF8()) {
    if (!IsUTF8(RawName(entry)))
      throw MultiByteToWideConvertError();
    return MakeUString<UTF8>(EncodingCast<UStringRef<UTF8>>(static_cast<const char*>(entry->d_name)));
  }
  return Transcode<UTF8, Local8Bit>(LocalName(entry));
}

CharacterSet* OpenLocalSet() {
  try {
    const char* codeset = nl_langinfo(CODESET);
    return new CharacterSet(codeset ? codeset : "", CharacterSet::StopOnInvalidCharacter, true);
  } catch (...) {
    // Names are then checked without the converter (see SetLoopItem).
    return nullptr;
  }
}

} // namespace

void FileLoop::CharacterSetDeleter::operator()(CharacterSet* set) const noexcept {
  delete set;
}

FileLoop::~FileLoop() {
  FreeList();
}

void FileLoop::EmptyScandirList(struct dirent** list, uint32_t count) noexcept {
  if (list == nullptr)
    return;
  for (uint32_t i = 0; i < count; ++i)
    std::free(list[i]);
  std::free(list);
}

void FileLoop::FreeList() noexcept {
  EmptyScandirList(list_, count_);
  list_ = nullptr;
  count_ = 0;
  index_ = 0;
}

void FileLoop::Start(const UnixPlatform::FileLocation& directory, bool tolerateDangling,
                     const UStringRef<UTF8>& pattern) {
  tolerateDangling_ = tolerateDangling;
  directory_ = ::FileLocation(directory);
  inspector_ = false;
  checkNames_ = false;
  keepBinaryNames_ = false;
  localSet_.reset();
  Scan(pattern);
}

void FileLoop::Start(const UnixPlatform::FileLocation& directory, const UStringRef<UTF8>& pattern,
                     bool checkNames, bool keepBinaryNames) {
  tolerateDangling_ = false;
  directory_ = ::FileLocation(directory);
  inspector_ = true;
  checkNames_ = checkNames || directory.IsBinary();
  keepBinaryNames_ = keepBinaryNames || directory.IsBinary();
  localSet_.reset(checkNames_ ? OpenLocalSet() : nullptr);
  Scan(pattern);
}

void FileLoop::init(const UnixPlatform::FileLocation& directory, bool tolerateDangling,
                    const UStringRef<UTF8>& pattern) {
  try {
    Start(directory, tolerateDangling, pattern);
  } catch (...) {
    FreeList();
    throw;
  }
}

void FileLoop::Scan(const UStringRef<UTF8>& pattern) {
  FreeList();
  struct dirent** all = nullptr;
  const int found = ::scandir(directory_.LibPath().CString(), &all, NotDotOrDotDot, ByteOrder);
  // A directory that cannot be read is an empty one.
  if (found <= 0 || all == nullptr) {
    std::free(all);
    return;
  }
  const uint32_t n = static_cast<uint32_t>(found);

  uint32_t kept = n;
  if (!pattern.IsEmpty()) {
    const ConstData wanted = EncodingCast<ConstData>(pattern);
    for (uint32_t i = 0; i < n; ++i) {
      bool keep;
      if (directory_.IsBinary()) {
        keep = MatchesWildCard(EncodingCast<ConstData>(RawName(all[i])), wanted);
      } else {
        try {
          const AutoUString<UTF8> name = LocalNameToUTF8(all[i]);
          keep = MatchesWildCard(EncodingCast<ConstData>(name.Ref()), wanted);
        } catch (...) {
          if (!inspector_) {
            EmptyScandirList(all, n);
            throw;
          }
          keep = false;
        }
      }
      if (!keep) {
        std::free(all[i]);
        all[i] = nullptr;
        --kept;
      }
    }
  }
  if (kept == 0) {
    EmptyScandirList(all, n);
    return;
  }
  auto** retained = static_cast<struct dirent**>(std::malloc(kept * sizeof(struct dirent*)));
  if (retained == nullptr) {
    EmptyScandirList(all, n);
    throw std::bad_alloc();
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (all[i] != nullptr)
      retained[k++] = all[i];
  std::free(all);
  list_ = retained;
  count_ = kept;
  index_ = 0;

  try {
    SetLoopItem();
  } catch (const FileIOError&) {
    ++*this;
  }
}

void FileLoop::SetLoopItem() {
  if (list_ == nullptr || index_ >= count_)
    return;
  const struct dirent* entry = list_[index_];
  ::FileLocation location;
  if (inspector_ && checkNames_) {
    bool decodable = false;
    AutoUString<UTF8> text;
    try {
      if (localSet_) {
        decodable = localSet_->ConvertToUTF8(LocalName(entry), text).IsSuccess();
        // The UTF-8 converter takes any bytes as they are.
        if (decodable && (localSet_->IsUTF8() || LocalIsUTF8()) && !IsUTF8(RawName(entry)))
          decodable = false;
      } else {
        text = LocalNameToUTF8(entry);
        decodable = true;
      }
    } catch (...) {
      decodable = false;
    }
    if (decodable)
      location = ::FileLocation(directory_, text.Ref());
    else if (keepBinaryNames_)
      location = ::FileLocation(directory_, RawName(entry));
    else
      throw FileIOError(0);
  } else {
    try {
      const AutoUString<UTF8> text = LocalNameToUTF8(entry);
      location = ::FileLocation(directory_, text.Ref());
    } catch (const FileIOError&) {
      throw;
    } catch (...) {
      if (inspector_)
        throw FileIOError(0);
      throw;
    }
  }
  const int error = item_.Get(location);
  item_.HandleGetError(error, tolerateDangling_);
}

FileLoop& FileLoop::operator++() {
  // An entry whose status cannot be read is skipped; so is the next, and so on.
  for (;;) {
    if (list_ == nullptr || index_ >= count_)
      return *this;
    ++index_;
    if (index_ >= count_) {
      FreeList();
      return *this;
    }
    try {
      SetLoopItem();
      return *this;
    } catch (const FileIOError&) {
    }
  }
}

const FileItem& FileLoop::Item() const {
  if (Finished())
    throw InvalidIteratorPosition();
  return item_;
}

} // namespace UnixPlatform

// ---------------------------------------------------------------------------------------------------------------

bool FileLoop::IsDirectoryThere(const FileLocation& directory) {
  UnixPlatform::UnixFileInfo info;
  info.Set(directory);
  if (!info.Exists())
    return false;
  try {
    return directory.IsDirectory();
  } catch (const FileIOError&) {
    // Gone since it was looked at.
    return false;
  }
}

void FileLoop::Start(const FileLocation& directory, const UStringRef<UTF8>& pattern, bool) {
  loop_.Clear();
  started_ = IsDirectoryThere(directory);
  if (started_)
    loop_.Start(directory, false, pattern);
}

void FileLoop::Start(const FileLocation& directory, KelvarFileType type) {
  AutoUString<UTF8> pattern = MakeUString<UTF8>(U8("*"));
  pattern += AdviceFileTypes::ExtensionOfType(type);
  Start(directory, pattern.Ref(), false);
}

void FileLoop::InspectorStart(const FileLocation& directory, const UStringRef<UTF8>& pattern, bool checkNames,
                              bool keepBinaryNames) {
  loop_.Clear();
  started_ = IsDirectoryThere(directory);
  if (started_)
    loop_.Start(directory, pattern, checkNames, keepBinaryNames);
}

const FileItem& FileLoop::operator*() const {
  if (!started_)
    throw FileLoopUninitialized();
  current_ = FileItem(loop_.Item());
  return current_;
}
