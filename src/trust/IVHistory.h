#pragma once

// The history of the host names that the components of the product on this machine have used as the IV base
// of their system-derived keys. Host names change; a value stored under an earlier one can still be read
// while that name is in the history, and re-encrypted under the current one.
//
// The history is one XML file, "QRNHostname.id", in the per-machine directory that every component shares
// (SystemDerivedKeyDirectory), guarded against the other processes by the lock ".HostIDAccess" there; the
// file is the only state. Host and component names compare as exact bytes.

#include <list>
#include <vector>

#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileLocation.h"
#include "trust/internal/SharedMachineFiles.h"

class IVHistory {
public:
  // One host name with one component.
  IVHistory(const UStringRef<UTF8>& hostName, const UStringRef<UTF8>& component);

  CopiedUString<UTF8> hostName;
  // In the order they were added; never empty and without repeats when built through AddIVToList.
  std::vector<CopiedUString<UTF8>> components;

  // Records that the component used the host name: a new component joins the host's entry, a new host is
  // appended. True when the list changed.
  static bool AddIVToList(const UStringRef<UTF8>& hostName, const UStringRef<UTF8>& component,
                          std::list<IVHistory>& list);
  // Removes the component from every host name but the given one; an entry left without components goes.
  // True when something was removed.
  static bool RemoveNonMatchingFromList(const UStringRef<UTF8>& hostName, const UStringRef<UTF8>& component,
                                        std::list<IVHistory>& list);

  // Replaces the list with the file's history; a missing file, or a root other than "Hostnames", is the
  // empty history. A file that cannot be read, or text with no element, raises the reader's error.
  static void LoadIVs(const FileLocation& file, std::list<IVHistory>& list);
  // Replaces the file with the list (written beside it, flushed, renamed over it; mode 0644).
  static void SaveIVs(const FileLocation& file, const std::list<IVHistory>& list);

  // The text forms of LoadIVs and SaveIVs: the XML document, indented with tabs, no final line break.
  static void ParseIVs(const UStringRef<UTF8>& text, std::list<IVHistory>& list);
  static AutoUString<UTF8> FormatIVs(const std::list<IVHistory>& list);
};

// The file operations. Each makes the shared directory when missing and holds the history's lock for its
// whole read-change-write (FileLockError naming the lock after 10 s without it; nothing read or written).
// The history as stored.
std::list<IVHistory> GetIVHistory();
// Records the pair; the file is rewritten only when the pair is new.
void AddIVToFile(const UStringRef<UTF8>& hostName, const UStringRef<UTF8>& component);
// Drops this component (UnixPlatform::GetSystemDerivedComponentName) from every host name but this
// computer's, once its stored values have been re-encrypted under the current one.
void PurgeIVHistory();

namespace UnixPlatform {

// The name this component keeps its IVs under in the history: "Relay".
const UStringRef<UTF8>& GetSystemDerivedComponentName();

// The history file in the shared directory (SystemDerivedKeyDirectory).
FileLocation IVHistoryFile();

std::list<IVHistory> GetIVHistory();
void AddIVToFile(const UStringRef<UTF8>& hostName, const UStringRef<UTF8>& component);
void PurgeIVHistory();

} // namespace UnixPlatform
