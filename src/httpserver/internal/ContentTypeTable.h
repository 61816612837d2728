#pragma once

// The built-in extension-to-type assignments, in the order they are made: by extension, then by type, so
// that where an extension has several types the last one stays.

#include <cstddef>

namespace ContentTypeTableInternal {

struct Assignment {
  const char* extension;
  const char* type;
};

extern const Assignment kAssignments[];
extern const std::size_t kAssignmentCount;

} // namespace ContentTypeTableInternal
