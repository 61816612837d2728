#pragma once

// The three process-wide text encodings: the content-file ("VDF") encoding of the deployment, the local
// encoding of the C library's locale and UTF-8. InitializeEncoding sets the first two once at start-up, on
// the main thread, before anything reads them; afterwards they are read from every thread without a lock.

#include <set>
#include <string>

#include "core/Text.h"
#include "core/UString.h"
#include "text/NamedEncoding.h"

// Whether the name is one of the 14 encodings a deployment may choose ("windows-1250" ... "windows-950");
// exact bytes, so case matters.
bool IsValidEncoding(const UStringRef<UTF8>& name);
// Replaces out with the 14 names.
void GetValidEncodings(std::set<CopiedUString<UTF8>>& out);

// Content-file encoding: the standard name of the character set ICU opens for name, or the default
// converter's name when it cannot open it. Local encoding: the default converter's standard name, or
// "utf-8" when useUTF8Locale is set and the locale "en_US.UTF-8" could be set for all categories.
void InitializeEncoding(const std::string& name, bool useUTF8Locale);

// "US-ASCII" until InitializeEncoding has run.
const std::string& GetVDFEncodingName();
const IANANamedTextEncoding& GetVDFNamedTextEncoding();
const std::string& GetLocalEncodingName();
const IANANamedTextEncoding& GetLocalEncoding();
// Always "UTF-8".
const std::string& GetUTF8EncodingName();
const IANANamedTextEncoding& GetUTF8Encoding();
