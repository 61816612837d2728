#include "trust/IVHistory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/XMLElement.h"
#include "formats/XMLTreeParser.h"
#include "formats/XMLWriter.h"
#include "log/RequirementFailure.h"
#include "platform/FileErrors.h"
#include "platform/FileHelpers.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileOperationsWithRetry.h"
#include "platform/FileRetry.h"
#include "text/ProcessEncodings.h"
#include "text/TextReceiver.h"
#include "trust/internal/SharedMachineFiles.h"

namespace {

const UStringRef<UTF8> kRoot = U8("Hostnames");
const UStringRef<UTF8> kHost = U8("Host");
const UStringRef<UTF8> kName = U8("Name");
const UStringRef<UTF8> kComponent = U8("Component");

bool SameBytes(const UStringRef<UTF8>& a, const UStringRef<UTF8>& b) noexcept {
  return a.SizeInBytes() == b.SizeInBytes() &&
         (a.IsEmpty() || std::memcmp(a.begin(), b.begin(), a.SizeInBytes()) == 0);
}

// The length of the well-formed UTF-8 sequence at p (strictly: no overlong forms, surrogates or values above
// U+10FFFF), or 0.
std::size_t SequenceLength(const uint8_t* p, const uint8_t* end) noexcept {
  const uint8_t lead = *p;
  std::size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high)
    return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xbf)
      return 0;
  return length;
}

// The writer escapes "<", "&" and ">". Line ends, other control bytes and bytes outside well-formed UTF-8
// (which the reader makes of "&#x..;" below 256) go as character references, so that what was loaded is
// saved and loaded again byte for byte and the file stays UTF-8 text.
void WriteText(XMLWriter& writer, UStringBuilder<UTF8>& out, const UStringRef<UTF8>& text) {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* run = text.begin();
  const uint8_t* const end = text.end();
  for (const uint8_t* p = run; p < end;) {
    if (*p >= 0x80) {
      if (const std::size_t length = SequenceLength(p, end); length > 0) {
        p += length;
        continue;
      }
    } else if (*p >= 0x20 || *p == '\t') {
      ++p;
      continue;
    }
    if (p > run)
      writer.WriteString(UStringRef<UTF8>(run, p));
    uint8_t reference[6] = {'&', '#', 'x'};
    std::size_t size = 3;
    if (*p >= 0x10)
      reference[size++] = static_cast<uint8_t>(kDigits[*p >> 4]);
    reference[size++] = static_cast<uint8_t>(kDigits[*p & 0xf]);
    reference[size++] = ';';
    writer.BeginWritingTagContent();
    out.Receive(ConstArrayOf<uint8_t>(reference, reference + size));
    writer.AfterWritingTagContent();
    run = ++p;
  }
  if (end > run || text.IsEmpty())
    writer.WriteString(UStringRef<UTF8>(run, end));
}

void WriteTextElement(XMLWriter& writer, UStringBuilder<UTF8>& out, const UStringRef<UTF8>& name,
                      const UStringRef<UTF8>& text) {
  writer.BeginElement(name);
  WriteText(writer, out, text);
  writer.EndElement();
}

// Written beside the target under a name of its own (never a fixed one that a planted link could redirect),
// flushed, then renamed over the target.
void ReplaceFile(const FileLocation& file, const UStringRef<UTF8>& text) {
  std::string path(file.LibPath().CString());
  path += ".tmp.XXXXXX";
  const int descriptor = ::mkostemp(path.data(), O_CLOEXEC);
  if (descriptor < 0)
    ThrowFileError(file, errno);
  const FileLocation temporary(path.c_str());
  int error = SharedMachineFiles::WriteAll(descriptor, text.begin(), text.SizeInBytes());
  if (error == 0 && ::fchmod(descriptor, 0644) != 0)
    error = errno;
  if (error == 0 && ::fsync(descriptor) != 0)
    error = errno;
  ::close(descriptor);
  try {
    ThrowFileError(temporary, error);
    ForceMoveFileWithRetry(temporary, file, FileRetryLog());
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
}

// The frame of the three file operations: directory, lock, load.
template <class Step>
void WithHistory(Step step) {
  const FileLocation directory = UnixPlatform::SystemDerivedKeyDirectory();
  SharedMachineFiles::EnsureDirectory(directory);
  const SharedMachineFiles::ExclusiveLock lock(FileLocation(directory, U8(".HostIDAccess")));
  const FileLocation file = UnixPlatform::IVHistoryFile();
  std::list<IVHistory> list;
  IVHistory::LoadIVs(file, list);
  if (step(list))
    IVHistory::SaveIVs(file, list);
}

} // namespace

IVHistory::IVHistory(const UStringRef<UTF8>& host, const UStringRef<UTF8>& component) : hostName(host) {
  components.emplace_back(component);
}

bool IVHistory::AddIVToList(const UStringRef<UTF8>& hostName, const UStringRef<UTF8>& component,
                            std::list<IVHistory>& list) {
  for (IVHistory& entry : list) {
    if (!SameBytes(entry.hostName.Ref(), hostName))
      continue;
    for (const CopiedUString<UTF8>& known : entry.components)
      if (SameBytes(known.Ref(), component))
        return false;
    entry.components.emplace_back(component);
    return true;
  }
  list.emplace_back(hostName, component);
  return true;
}

bool IVHistory::RemoveNonMatchingFromList(const UStringRef<UTF8>& hostName, const UStringRef<UTF8>& component,
                                          std::list<IVHistory>& list) {
  bool removed = false;
  for (auto entry = list.begin(); entry != list.end();) {
    if (SameBytes(entry->hostName.Ref(), hostName)) {
      ++entry;
      continue;
    }
    const std::size_t before = entry->components.size();
    std::erase_if(entry->components,
                  [&](const CopiedUString<UTF8>& known) { return SameBytes(known.Ref(), component); });
    removed = removed || entry->components.size() != before;
    entry = entry->components.empty() ? list.erase(entry) : std::next(entry);
  }
  return removed;
}

void IVHistory::ParseIVs(const UStringRef<UTF8>& text, std::list<IVHistory>& list) {
  list.clear();
  const std::unique_ptr<XMLElement> root = SimpleXML::ParseXMLToTree(text);
  if (!SameBytes(root->name.Ref(), kRoot))
    return;
  for (const XMLElement& host : root->children) {
    if (!SameBytes(host.name.Ref(), kHost))
      continue;
    CopiedUString<UTF8> current;
    for (const XMLElement& child : host.children) {
      if (SameBytes(child.name.Ref(), kName))
        current = CopiedUString<UTF8>(child.GetValue());
      else if (SameBytes(child.name.Ref(), kComponent))
        AddIVToList(current.Ref(), child.GetValue(), list);
    }
  }
}

AutoUString<UTF8> IVHistory::FormatIVs(const std::list<IVHistory>& list) {
  UStringBuilder<UTF8> out;
  XMLWriter writer(out, XMLWriter::XMLFormatStyle{XMLWriter::Indented});
  writer.BeginDocument(XMLWriter::DeclareUTF8);
  writer.BeginElement(kRoot);
  for (const IVHistory& entry : list) {
    writer.BeginElement(kHost);
    WriteTextElement(writer, out, kName, entry.hostName.Ref());
    for (const CopiedUString<UTF8>& component : entry.components)
      WriteTextElement(writer, out, kComponent, component.Ref());
    writer.EndElement();
  }
  writer.EndDocument(XMLWriter::NoFinalLineBreak);
  return out.Finish();
}

void IVHistory::LoadIVs(const FileLocation& file, std::list<IVHistory>& list) {
  list.clear();
  UnixPlatform::FileItem item;
  const int error = item.Get(file);
  if (!item.Exists())
    return;
  item.HandleGetError(error, false);
  const AutoUString<UTF8> text = ReadFileIntoUString(file, GetUTF8Encoding());
  ParseIVs(text.Ref(), list);
}

void IVHistory::SaveIVs(const FileLocation& file, const std::list<IVHistory>& list) {
  const AutoUString<UTF8> text = FormatIVs(list);
  ReplaceFile(file, text.Ref());
}

namespace UnixPlatform {

FileLocation IVHistoryFile() {
  return FileLocation(SystemDerivedKeyDirectory(), U8("QRNHostname.id"));
}

std::list<IVHistory> GetIVHistory() {
  std::list<IVHistory> history;
  WithHistory([&](std::list<IVHistory>& list) {
    history = list;
    return false;
  });
  return history;
}

void AddIVToFile(const UStringRef<UTF8>& hostName, const UStringRef<UTF8>& component) {
  WithHistory([&](std::list<IVHistory>& list) { return IVHistory::AddIVToList(hostName, component, list); });
}

const UStringRef<UTF8>& GetSystemDerivedComponentName() {
  static const UStringRef<UTF8> name = U8("Relay");
  return name;
}

void PurgeIVHistory() {
  const ComputerName host;
  WithHistory([&](std::list<IVHistory>& list) {
    return IVHistory::RemoveNonMatchingFromList(host.Ref(), GetSystemDerivedComponentName(), list);
  });
}

} // namespace UnixPlatform

std::list<IVHistory> GetIVHistory() {
  return UnixPlatform::GetIVHistory();
}

void AddIVToFile(const UStringRef<UTF8>& hostName, const UStringRef<UTF8>& component) {
  UnixPlatform::AddIVToFile(hostName, component);
}

void PurgeIVHistory() {
  UnixPlatform::PurgeIVHistory();
}
