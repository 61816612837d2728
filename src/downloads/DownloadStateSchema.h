#pragma once

// The schema of "DownloadState.db", version 7. A database of an older version loses its download records
// (the tables are dropped and made again); one of a newer version is refused before anything is written.

#include <sqlite3.h>

constexpr int kDownloadStateSchemaVersion = 7;

// True when the tables of an older version were dropped. SQLite::Error for a failed statement (the steps
// done stay done); RequirementFailure for a version above 7.
bool InitializeDownloadState(sqlite3* db);
