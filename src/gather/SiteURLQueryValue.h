#pragma once

// A site URL as the value of a "url" query key on the relay's requests upward. The URL comes from children,
// so the bytes that could end the value, add keys or cut the query are percent-encoded; every other byte
// goes as written, so that an ordinary site URL reaches the parent as it always did.

#include <string>

#include "core/UString.h"

// "%", "&", "#", "+", blanks, control bytes and bytes above 0x7E as "%XX" (upper-case hexadecimal).
std::string SiteURLQueryValue(const UStringRef<UTF8>& siteURL);
