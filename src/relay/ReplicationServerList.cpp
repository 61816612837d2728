/*
 * Keeps a set of servers in a map by ID and moves it between memory and an XML file. Loading feeds
 * the file in chunks to a tree parser, then builds one item from each element under the root; the
 * item's constructor turns attribute text into typed values and completes what can be derived from
 * the URL. Saving walks the map and lets each item write its own element. Additions and status
 * changes touch only memory until a write is called.
 */
#include "relay/ReplicationServerList.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Numerals.h"
#include "core/Streams.h"
#include "core/TextView.h"
#include "formats/SimpleXMLParserPL.h"
#include "net/URLInfo.h"
#include "platform/FileItem.h"
#include "platform/FileOperations.h"
#include "platform/FileReader.h"
#include "platform/FileWriter.h"
#include "platform/TemporaryFile.h"
#include "text/Exceptions.h"
#include "text/IntervalText.h"
#include "text/TimeText.h"

namespace {

using TextView::Bytes;
using TextView::Ref;

using Attribute = Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>;

// Deeper nesting than any list file holds; copying and destroying an element tree recurses.
constexpr std::size_t kMaxDepth = 256;

bool Exists(const FileLocation& location) {
  UnixPlatform::UnixFileInfo info;
  info.Set(location);
  return info.Exists();
}

// The tree reader of the list file, refusing nesting deeper than any list file holds.
class ListTreeParser : public XMLTreeParserPL {
public:
  // The depth is checked before the base class opens the element: with 256 elements already open,
  // the next start throws, so the tree never grows past the limit.
  void StartElement(const UStringRef<UTF8>& name,
                    const std::vector<const XMLAttributePL*>& attributes) override {
    if (OpenElements().size() >= kMaxDepth)
      throw ExceptionPL(U8("Invalid ReplicationServerList File: parsing error\n"));
    XMLTreeParserPL::StartElement(name, attributes);
  }
};

// The eight attributes of an item; names compared exactly, a later occurrence winning.
struct ItemAttributes {
  // An attribute whose name matches no field is passed over without an error, so extra attributes
  // do not stop a file from loading.
  explicit ItemAttributes(const XMLElementPL& element) {
    for (const XMLAttributePL& a : element.Attributes()) {
      const UStringRef<UTF8> name = a.first.Ref();
      for (auto& [wanted, value] : fields)
        if (name.SizeInUnits() == wanted.SizeInUnits() &&
            std::equal(name.begin(), name.end(), wanted.begin()))
          value = a.second.Ref();
    }
  }
  // The result refers to text held in this object, so it must be copied before the object goes. An
  // attribute that is absent and one that is present but empty both come back empty.
  UStringRef<UTF8> Get(const char* name) const {
    for (const auto& [wanted, value] : fields)
      if (wanted.SizeInUnits() == std::char_traits<char>::length(name) &&
          std::equal(wanted.begin(), wanted.end(), reinterpret_cast<const unsigned char*>(name)))
        return value.Ref();
    return UStringRef<UTF8>();
  }

  std::pair<UStringRef<UTF8>, CopiedUString<UTF8>> fields[8] = {
      {U8("ServerID"), {}},           {U8("ServerURL"), {}},       {U8("ServerName"), {}},
      {U8("ServerPort"), {}},         {U8("RefreshInterval"), {}}, {U8("LastUpdateTime"), {}},
      {U8("LastUpdateServerID"), {}}, {U8("Connected"), {}},
  };
};

// Removes the temporary file unless it was moved into place.
struct TemporaryFileRemover {
  FileLocation location;
  bool moved = false;
  // Runs on an exception too, so a write that fails halfway leaves no stray file. After a
  // successful move the old name is no longer ours to delete.
  ~TemporaryFileRemover() {
    if (!moved && !location.IsEmpty())
      ::unlink(location.LibPath().begin());
  }
};

} // namespace

ReplicationServerListItem::ReplicationServerListItem(const uint32_t& id, const UStringRef<UTF8>& url,
                                                     const TimeInterval& refreshInterval,
                                                     const Instant& lastUpdateTime,
                                                     const uint32_t& lastUpdateServerID)
    : serverID(id), url(url), refreshInterval(refreshInterval), lastUpdateTime(lastUpdateTime),
      lastUpdateServerID(lastUpdateServerID), connected(true) {
  // Has to follow the initialisers, because it parses the url member they set.
  ExtractNameAndPort();
}

ReplicationServerListItem::ReplicationServerListItem(const XMLElementPL& element) {
  const ItemAttributes a(element);
  serverID = ReadAsciiDecimalNumeral(Bytes(a.Get("ServerID")));
  serverName = a.Get("ServerName");
  const UStringRef<UTF8> portText = a.Get("ServerPort");
  port = portText.IsEmpty() ? 52311 : ReadAsciiDecimalNumeral(Bytes(portText));
  url = a.Get("ServerURL");
  refreshInterval = TextToInterval(Bytes(a.Get("RefreshInterval")));
  const UStringRef<UTF8> time = a.Get("LastUpdateTime");
  lastUpdateTime = time.IsEmpty() ? Instant::Jan_1_1970_GMT() : Instant(TextToTime(time));
  const UStringRef<UTF8> updater = a.Get("LastUpdateServerID");
  lastUpdateServerID = updater.IsEmpty() ? 0 : ReadAsciiDecimalNumeral(Bytes(updater));
  if (url.IsEmpty()) {
    if (serverName.IsEmpty())
      throw ExceptionPL(U8("No serverURL, nor ServerName, specified in ReplicationServerList XML"));
    CopiedUString<UTF8> made(U8("http://"));
    made += serverName.Ref();
    made += U8(":");
    made += Ref(MakeAsciiDecimalNumeral(port, 1).AsConstData());
    made += U8("/");
    url = std::move(made);
  } else {
    if (url.IsEmpty() || url.end()[-1] != '/')
      url += U8("/");
    ExtractNameAndPort();
  }
  // Anything but "Yes" in some letter case, a missing attribute included, reads as not connected,
  // although the member itself starts as true.
  connected = EqualIgnoringCase<UTF8>(a.Get("Connected"), U8("Yes"));
}

void ReplicationServerListItem::ExtractNameAndPort() {
  const URLInfo info(url.Ref());
  const UStringRef<UTF8> host = info.UHost();
  uint32_t found = 80;
  if (info.HasPort())
    found = info.Port();
  else if (info.HasScheme() && EqualIgnoringCase<UTF8>(info.Scheme(), U8("https")))
    found = 443;
  serverName = host;
  port = found;
}

// ServerName and ServerPort are not written, since loading derives them again from ServerURL.
void ReplicationServerListItem::WriteXML(XMLWriterPL& writer) const {
  XMLAttributeListPL attributes;
  // The attribute needs its own copies: the numeral and time texts passed in are temporaries that
  // end with each call, before BeginElement uses the list.
  auto add = [&](const char* name, const UStringRef<UTF8>& value) {
    attributes.Append(
        Attribute(CopiedUString<UTF8>(EncodingCast<UStringRef<UTF8>>(name)), CopiedUString<UTF8>(value)));
  };
  add("ServerID", Ref(MakeAsciiDecimalNumeral(serverID, 1).AsConstData()));
  add("ServerURL", url.Ref());
  add("RefreshInterval", Ref(IntervalToText(refreshInterval).AsConstData()));
  add("LastUpdateTime", Ref(TimeToText(lastUpdateTime, TimeZone(0)).AsConstData()));
  add("LastUpdateServerID", Ref(MakeAsciiDecimalNumeral(lastUpdateServerID, 1).AsConstData()));
  add("Connected", connected ? U8("Yes") : U8("No"));
  writer.BeginElement(U8("ReplicationServer"), attributes);
  writer.EndElement();
}

// ---------------------------------------------------------------------------------------------------------------

ReplicationServerList::ReplicationServerList(const FileLocation& location) : location_(location) {
  ReadFromFile();
}

// The new location stays in force even if the read throws, and the old items are already gone by
// then.
void ReplicationServerList::ReadFromDisk(const FileLocation& location) {
  items_.clear();
  location_ = location;
  ReadFromFile();
}

FileLocation ReplicationServerList::BackupLocation(const FileLocation& location) const {
  return location.Sibling(FileName(U8("ReplicationServerList.bak")));
}

// With neither the file nor its backup present, the list is simply empty; that is not an error,
// whereas a file that exists but cannot be parsed is.
void ReplicationServerList::ReadFromFile() {
  items_.clear();
  if (!Exists(location_)) {
    const FileLocation backup = BackupLocation(location_);
    if (!Exists(backup))
      return;
    UnixPlatform::ForceCopyFile(backup, location_);
    if (!Exists(location_))
      return;
  }
  // One parser takes all the chunks, so an element may be split across two of them.
  ListTreeParser parser;
  {
    FileReadingPath path(location_, false);
    FileReader reader(path, 0);
    unsigned char chunk[2048];
    while (reader.Unfinished()) {
      Buffer buffer(chunk, chunk + sizeof chunk);
      reader >> buffer;
      // Only the filled part of the chunk is passed on, as the last read is usually shorter than
      // 2048 bytes.
      parser.Parse(UStringRef<UTF8>(chunk, buffer.Next()));
    }
  }
  // A file cut short leaves elements open, and an empty one yields no root; both are refused.
  if (!parser.OpenElements().empty() || parser.Root() == nullptr)
    throw ExceptionPL(U8("Invalid ReplicationServerList File: parsing error\n"));
  for (const XMLElementPL& element : parser.Root()->GetElementList()) {
    ReplicationServerListItem item(element);
    // Emptied before the throw, so that the items read ahead of the duplicate do not remain as a
    // partial list.
    if (items_.count(item.serverID) != 0) {
      items_.clear();
      throw ExceptionPL(U8("Invalid ReplicationServerList File: duplicate server id\n"));
    }
    items_.emplace(item.serverID, item);
  }
}

// The remover is declared first and so destroyed last, after the file objects in the block. Both
// moves come after the writing, so a failure while writing leaves the existing file untouched.
void ReplicationServerList::WriteToFile(const FileLocation& location, bool backup) const {
  TemporaryFileRemover temporary{CreateUniqueFileLocationWithHint(location, U8("ReplicationServerList"))};
  {
    FileWritingPath path(temporary.location, FileWritingPath::OpenNewFileOrAsNewFile());
    FileDataSink sink(FileDataSink::FlushToDisk);
    DataReceiver& receiver = sink(path, 0);
    receiver.Start();
    {
      // The inner block destroys the writer and the flattener before ReceiveEnd, so neither can
      // send anything after the end.
      LineFlattener lines(LineFlattener::crlf, receiver);
      XMLWriterPL writer(lines, XMLWriterPL::Indented);
      writer.BeginDocument(U8("ReplicationServerList"), U8(""));
      for (const auto& entry : items_)
        entry.second.WriteXML(writer);
      writer.EndDocument();
    }
    receiver.ReceiveEnd();
    path.Close();
  }
  // Only now, with the new file whole on disk, the old one becomes the backup.
  if (backup && Exists(location))
    UnixPlatform::ForceMoveFile(location, BackupLocation(location));
  // If the process stops between the two moves, no file is at the location, and the next read
  // restores it from the backup.
  UnixPlatform::ForceMoveFile(temporary.location, location);
  // Set only once the move has returned; if it throws, the remover still deletes the temporary
  // file.
  temporary.moved = true;
}

std::set<uint32_t> ReplicationServerList::GetIDs() const {
  std::set<uint32_t> ids;
  for (const auto& entry : items_)
    ids.insert(entry.first);
  return ids;
}

// The reference points into the map: adding servers leaves it valid, but reading the file again
// destroys the item behind it.
const ReplicationServerListItem& ReplicationServerList::GetItem(const uint32_t& id) const {
  const auto found = items_.find(id);
  if (found == items_.end())
    throw ExceptionPL(U8("ReplicationServerList Error: ID Not Found"));
  return found->second;
}

void ReplicationServerList::UpdateServerReplicationStatus(const uint32_t& id, bool connected) {
  const auto found = items_.find(id);
  if (found != items_.end())
    found->second.UpdateReplicationStatus(connected);
}

void ReplicationServerList::AddServer(const uint32_t& id, const UStringRef<UTF8>& url,
                                      const TimeInterval& refreshInterval,
                                      const uint32_t& lastUpdateServerID) {
  // Tested before the item is built, so the URL given for a known ID is not even parsed.
  if (items_.count(id) != 0)
    return;
  items_.emplace(id, ReplicationServerListItem(id, url, refreshInterval, Instant::Now(), lastUpdateServerID));
}
