#include "core/ManyVersion.h"

ConstManyVersionRef WithoutTrailingZeroes(ConstManyVersionRef version) noexcept {
  const uint32_t* end = version.end();
  while (end != version.begin() && end[-1] == 0)
    --end;
  return ConstManyVersionRef(version.begin(), end);
}

bool operator==(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  const uint32_t* p = a.begin();
  const uint32_t* q = b.begin();
  for (; p != a.end() && q != b.end(); ++p, ++q)
    if (*p != *q)
      return false;
  for (; p != a.end(); ++p)
    if (*p != 0)
      return false;
  for (; q != b.end(); ++q)
    if (*q != 0)
      return false;
  return true;
}

bool operator<=(ConstManyVersionRef a, ConstManyVersionRef b) noexcept {
  const uint32_t* p = a.begin();
  const uint32_t* q = b.begin();
  for (; p != a.end() && q != b.end(); ++p, ++q)
    if (*p != *q)
      return *p < *q;
  for (; p != a.end(); ++p)
    if (*p != 0)
      return false;
  return true;
}
