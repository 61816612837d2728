#pragma once

// The daily access log: one line per dispatched request ("{time} -- {address} {method} {url}") in the file
// of the local date, "YYYYMMDD.log", in the configured directory, and a clean-up at most once a day that
// removes the dated files older than the configured number of days (and those dated in the future). Both run
// on the server loop's thread only, so neither the file nor the clean-up time needs a lock. A failing log
// never affects the request: every error is dropped.

#include "core/Time.h"
#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "net/IPAddress.h"
#include "net/URL.h"
#include "platform/FileLocation.h"

// client is the connection's peer, never a forwarded address; the URL is logged with sensitive query values
// hidden.
void LogHTTPConnection(const HTTPServerConfiguration& configuration, const HTTPMethod& method, const URL& url,
                       const IPAddressUnified& client) noexcept;
// Scans the directory when more than 24 hours have passed since the last scan of the process.
void DeleteOldLogFilesIfNeccessary(const HTTPServerConfiguration& configuration,
                                   const FileLocation& directory) noexcept;

namespace AccessLogTesting {
// The clock of both functions (null: the system's); the local zone stays the process's.
void SetClock(Instant (*now)()) noexcept;
// The next call of DeleteOldLogFilesIfNeccessary scans again.
void ForgetLastCleanup() noexcept;
} // namespace AccessLogTesting
