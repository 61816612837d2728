#pragma once

// The bodies of a download request and of its answer: a version line ("0"), then one comma-separated
// key=value line per item. Clients and child relays post request bodies to this relay, and it posts the
// same kind to its parent, so both readers take input from a peer. A request body is read all or nothing
// (the endpoint must not queue part of a body it refuses); an answer is read line by line, a bad line
// skipped, because one garbled line must not lose a whole batch of answers.

#include <vector>

#include "core/Streams.h"
#include "core/Text.h"
#include "core/UString.h"
#include "downloads/DownloadRequestTarget.h"
#include "text/Exceptions.h"

// Carries the whole offending line.
class NotADownloadResponse : public ExceptionPL {
public:
  explicit NotADownloadResponse(const UStringRef<UTF8>& line) : ExceptionPL(line) {}
};

// "aid={id},index={idx},{alg}={hex},status={Available|InProcess|Unknown}", "null" for an absent value and
// "hash=null" for no hash.
AutoUString<UTF8> DownloadResponseToText(const DownloadResponse& response);
// The key "hash" names SHA-1; "NotAvailable" reads as InProcess. A line naming the action alone is the
// answer for that action's download list. NotADownloadResponse for a missing field, an unknown status or
// a line that names no target; a bad number, hex digit or algorithm raises its own parser's error.
DownloadResponse TextToDownloadResponse(const UStringRef<UTF8>& text);

// The version line, then one line per item, each ended by LF; Start and ReceiveEnd on the receiver.
void WriteDownloadRequest(const std::vector<DownloadRequestTarget>& targets, DataReceiver& receiver);
void WriteDownloadResponse(const std::vector<DownloadResponse>& responses, DataReceiver& receiver);

// Lines end at CR, LF or CR LF; empty lines are skipped; the first line is the version, whatever it holds
// (a first line that looks like an item gets a debug line and is not read as one). Any bad target line
// throws NotADownloadRequestTarget and nothing is returned.
std::vector<DownloadRequestTarget> ReadDownloadRequest(DataReader& reader);
// As above, but a line that does not read gets a debug line and is skipped.
std::vector<DownloadResponse> ReadDownloadResponse(DataReader& reader);
