#include "core/VersionChecksum.h"

#include "core/ByteOrder.h"
#include "core/Checksum.h"

uint32_t CRC(ConstManyVersionRef version) noexcept {
  ChecksumReceiver crc;
  for (uint32_t part : WithoutTrailingZeroes(version)) {
    unsigned char bytes[4];
    Data(bytes, 4u) << LittleEndian<4u, const uint32_t>(part);
    crc.Receive(ConstData(bytes, 4u));
  }
  return crc.Checksum();
}

bool SameVersions(uint32_t a, ConstManyVersionRef manyA, uint32_t b, ConstManyVersionRef manyB) noexcept {
  if (WithoutTrailingZeroes(manyA).IsEmpty() && WithoutTrailingZeroes(manyB).IsEmpty())
    return a == b;
  return manyA == manyB;
}
