#pragma once

// A relay stopped mid-write (killed, a power cut) leaves its temporary files where it was writing: a
// mailbox download beside its target, a replaced inbox file beside the file. Nothing of the new run can
// own them yet at the start, so they go then; every other name stays.

#include <cstdint>
#include <string_view>

#include "platform/FileLocation.h"

// The names the relay gives its temporary files: "kelvar" and six letters or digits.
bool IsTemporaryFileName(std::string_view name);
// Removes the regular files of such names in the directory and below it; their count. A missing
// directory has none; a file that cannot be removed is left.
uint32_t RemoveTemporaryLeftovers(const FileLocation& directory);
