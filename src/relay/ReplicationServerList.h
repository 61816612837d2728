#pragma once

// A deployment's replication servers (ID, URL, host and port, refresh interval, last update and who made
// it, connected or not), kept by ID and stored as a small XML file written by XMLWriterPL and read back by
// the lenient XML reader. The file is replaced only once the new one is complete on disk: the new text goes
// to a temporary file beside it, which is flushed, then the old file becomes "ReplicationServerList.bak" and
// the new one is renamed into place. A reader that finds no file restores it from that backup.
//
// The list has no lock: its owner serialises access. No part of the running relay reads or writes such a
// file; the registration endpoint only queries a list it was handed.

#include <cstdint>
#include <map>
#include <set>

#include "core/Text.h"
#include "core/Time.h"
#include "core/UString.h"
#include "formats/XMLWriterPL.h"
#include "platform/FileLocation.h"

class XMLElementPL;

struct ReplicationServerListItem {
  // Connected, name and port taken from the URL, which is kept as given.
  ReplicationServerListItem(const uint32_t& id, const UStringRef<UTF8>& url,
                            const TimeInterval& refreshInterval, const Instant& lastUpdateTime,
                            const uint32_t& lastUpdateServerID);
  // From the attributes of one element of the file; the URL then always ends with "/". Numeral and time
  // errors pass out; ExceptionPL when neither ServerURL nor ServerName is given.
  explicit ReplicationServerListItem(const XMLElementPL& element);

  // Host and port of the URL: NoHostError or InvalidPortNumber pass out; without a port 80, or 443 for https.
  void ExtractNameAndPort();
  void WriteXML(XMLWriterPL& writer) const;
  void UpdateReplicationStatus(bool connected) { this->connected = connected; }

  uint32_t serverID = 0;
  CopiedUString<UTF8> url;
  CopiedUString<UTF8> serverName;
  uint32_t port = 0;
  TimeInterval refreshInterval;
  Instant lastUpdateTime;
  uint32_t lastUpdateServerID = 0;
  bool connected = true;
};

class ReplicationServerList {
public:
  ReplicationServerList() = default;
  // Reads the file; its errors fail the construction.
  explicit ReplicationServerList(const FileLocation& location);

  void ReadFromDisk(const FileLocation& location);
  void FlushToDisk() const { WriteToFile(); }
  void WriteToFile() const { WriteToFile(location_, true); }
  // With backup, a file found at the location becomes the backup once the new file is complete on disk.
  void WriteToFile(const FileLocation& location, bool backup) const;
  // "ReplicationServerList.bak" beside the location, whatever the file is called.
  FileLocation BackupLocation(const FileLocation& location) const;

  std::set<uint32_t> GetIDs() const;
  bool ExistsItem(const uint32_t& id) const { return items_.count(id) != 0; }
  // ExceptionPL "ReplicationServerList Error: ID Not Found" for an unknown ID.
  const ReplicationServerListItem& GetItem(const uint32_t& id) const;
  // An unknown ID is ignored.
  void UpdateServerReplicationStatus(const uint32_t& id, bool connected);
  // Nothing changes when the ID is present; the last update time is now.
  void AddServer(const uint32_t& id, const UStringRef<UTF8>& url, const TimeInterval& refreshInterval,
                 const uint32_t& lastUpdateServerID);

  const FileLocation& Location() const noexcept { return location_; }

private:
  void ReadFromFile();

  FileLocation location_;
  std::map<uint32_t, ReplicationServerListItem> items_;
};
