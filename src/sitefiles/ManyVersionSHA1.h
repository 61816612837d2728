#pragma once

// The SHA-1 text of a many-part version: where a version has to travel as a fixed-length token (request
// parameters, folder and cache names), its text form is hashed rather than sent, since that text can run
// to 1407 bytes. Trailing zero parts do not change it.

#include "core/ManyVersion.h"
#include "core/UString.h"

// 40 lower-case hex digits of the SHA-1 of exactly the bytes of ManyVersionToText(version); the zero
// version gives the SHA-1 of no bytes.
AutoUString<UTF8> ManyVersionToSHA1(ConstManyVersionRef version);
