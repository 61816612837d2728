#pragma once

// Files and readers parsed as RFC-822 style messages. These sit with the message parser rather than beside
// the plain file and stream readers of the base library, which must not depend on the formats above it.

#include "core/StreamReaders.h"
#include "core/Streams.h"
#include "platform/FileHelpers.h"
#include "platform/FileLocation.h"

// The file's lines, from start (to end), parsed as a message.
void ReadFile(const FileLocation& location, MessageReceiver& receiver, unsigned long long start);
void ReadFile(const FileLocation& location, MessageReceiver& receiver, unsigned long long start,
              unsigned long long end);

// Drains the reader into the message parser, from Start to ReceiveEnd.
void ReadReader(DataReader& reader, MessageReceiver& receiver);
