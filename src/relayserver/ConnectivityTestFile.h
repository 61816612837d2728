#pragma once

// The empty file "ConnectivityTest" in the download content directory: a client fetches it through the relay
// to learn that downloads reach it.

#include "platform/FileLocation.h"

// Creates the directory tree and, only when nothing at all is at directory/"ConnectivityTest" (not even a
// dangling link), the empty file, readable by all and writable by the relay alone (0644, whatever the
// file-creation mask). An existing entry keeps its content and permissions. The file errors pass.
void CreateConnectivityTestFile(const FileLocation& directory);
