#pragma once

// Data read from a file or a peer that does not have the layout its reader expects. The XML reader, the
// binary record readers and the digest records raise it; the message is the class name.

#include "core/DebuggableException.h"

class FormatError : public DebuggableException {};
