#pragma once

// Values that come from a peer (a query value, a header, a parent's answer) reach log lines through this one
// function, so that a peer cannot put terminal escapes, NUL bytes or line breaks of its own into a log file.
// Every byte of a control character (C0, DEL and the C1 range, which are two bytes in UTF-8), every byte
// that is not part of well-formed UTF-8, and the backslash itself come out as "\x" and two upper-case
// hexadecimal digits; all other text is copied. Escaping the backslash keeps the form unambiguous: a peer
// that sends the four characters "\x0A" is logged as "\x5Cx0A".

#include <string>

#include "core/Bytes.h"
#include "core/UString.h"

std::string EscapeForLog(ConstData bytes);
std::string EscapeForLog(const UStringRef<UTF8>& text);
std::string EscapeForLog(const std::string& bytes);
