#pragma once

// Entry point of the data-formats subsystem's RFC-822 message parser, for code below it (the stream readers,
// the file helpers and the masthead header reader) that must hand lines to it.

#include <memory>

#include "core/DebuggableException.h"
#include "core/Streams.h"

// The message parser is not part of this build.
class MessageMakerUnavailable : public DebuggableException {};

// A line receiver that parses the lines it receives as an RFC-822 style message (header fields, an empty
// line, the body) and drives target: Start, StartField with the value sent to the returned receiver,
// EndField, StartBody with the body's lines, ReceiveEnd, all with stream positions. The receiver is bound to
// target and owns no other state the caller sees.
std::unique_ptr<LineReceiver> MakeMessageMaker(MessageReceiver& target);
