#pragma once

// A typed view of one settings key: strings, numbers, flags and file locations by value name, with default-
// taking and bounded helpers. UnixQRNSubsectionStore reads the configuration files directly (numbers as
// decimal text, no effective dates); the client subsections (ClientSettings.h) sit on the setting records.

#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"
#include "platform/FileLocation.h"

class SubsectionStore {
public:
  virtual ~SubsectionStore() = default;

  // Of the 64-bit getters' flags only bit 2 means something: read an unsigned numeral as signed bits.
  static constexpr int kUnsignedAsSigned = 2;

  virtual CopiedUString<UTF8> GetString(const UStringRef<UTF8>& name, bool& exists,
                                        unsigned long* platformFlags) = 0;
  virtual bool SetString(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) = 0;
  virtual bool SetStringValueOnly(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) = 0;
  virtual uint32_t GetUInt32(const UStringRef<UTF8>& name, bool& exists) = 0;
  virtual bool SetUInt32(const UStringRef<UTF8>& name, uint32_t number) = 0;
  virtual uint64_t GetUInt64(const UStringRef<UTF8>& name, bool& exists, int flags) = 0;
  virtual bool SetUInt64(const UStringRef<UTF8>& name, uint64_t number) = 0;
  virtual int64_t GetInt64(const UStringRef<UTF8>& name, bool& exists, int flags) = 0;
  virtual bool SetInt64(const UStringRef<UTF8>& name, int64_t number) = 0;
  virtual bool GetBool(const UStringRef<UTF8>& name, bool& exists) = 0;
  virtual bool SetBool(const UStringRef<UTF8>& name, bool flag) = 0;
  virtual ::FileLocation GetFileLocation(const UStringRef<UTF8>& name, bool& exists) = 0;
  virtual bool SetFileLocation(const UStringRef<UTF8>& name, const FileLocation& location) = 0;
  virtual bool Flush(const UStringRef<UTF8>& name) = 0;
  virtual bool Flush() = 0;
  virtual bool ResetDates() = 0;

  CopiedUString<UTF8> GetStringWithDefault(const UStringRef<UTF8>& name,
                                           const UStringRef<UTF8>& defaultValue);
  uint32_t GetUInt32WithDefault(const UStringRef<UTF8>& name, uint32_t defaultValue);
  // The default unless the value exists and lies within [min, max]; nothing is clamped.
  uint32_t GetUInt32WithMinMaxDefault(const UStringRef<UTF8>& name, uint32_t min, uint32_t max,
                                      uint32_t defaultValue);
  uint64_t GetUInt64WithDefault(const UStringRef<UTF8>& name, uint64_t defaultValue, int flags);
  uint64_t GetUInt64WithMinMaxDefault(const UStringRef<UTF8>& name, uint64_t min, uint64_t max,
                                      uint64_t defaultValue, int flags);
  int64_t GetInt64WithDefault(const UStringRef<UTF8>& name, int64_t defaultValue, int flags);
  int64_t GetInt64WithMinMaxDefault(const UStringRef<UTF8>& name, int64_t min, int64_t max,
                                    int64_t defaultValue, int flags);
  bool GetBoolWithDefault(const UStringRef<UTF8>& name, bool defaultValue);
  // The default when absent; written first when storeDefault and the default is not empty.
  ::FileLocation GetFileLocationWithDefault(const UStringRef<UTF8>& name, const FileLocation& defaultValue,
                                            bool storeDefault);
};

namespace UnixPlatform {

class UnixQRNSubsectionStore : public SubsectionStore {
public:
  explicit UnixQRNSubsectionStore(const UStringRef<UTF8>& keyPath, int root = 0);

  CopiedUString<UTF8> GetString(const UStringRef<UTF8>& name, bool& exists,
                                unsigned long* platformFlags) override;
  bool SetString(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) override;
  bool SetStringValueOnly(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) override;
  uint32_t GetUInt32(const UStringRef<UTF8>& name, bool& exists) override;
  bool SetUInt32(const UStringRef<UTF8>& name, uint32_t number) override;
  uint64_t GetUInt64(const UStringRef<UTF8>& name, bool& exists, int flags) override;
  bool SetUInt64(const UStringRef<UTF8>& name, uint64_t number) override;
  int64_t GetInt64(const UStringRef<UTF8>& name, bool& exists, int flags) override;
  bool SetInt64(const UStringRef<UTF8>& name, int64_t number) override;
  bool GetBool(const UStringRef<UTF8>& name, bool& exists) override;
  bool SetBool(const UStringRef<UTF8>& name, bool flag) override;
  ::FileLocation GetFileLocation(const UStringRef<UTF8>& name, bool& exists) override;
  bool SetFileLocation(const UStringRef<UTF8>& name, const ::FileLocation& location) override;
  bool Flush(const UStringRef<UTF8>& name) override;
  bool Flush() override;
  bool ResetDates() override;

private:
  int root_;
  CopiedUString<UTF8> keyPath_;
};

SubsectionStore& QRNGlobalOptionStore();
SubsectionStore& QRNServerClientRegister();
SubsectionStore& GatherServiceSettingStore();
SubsectionStore& PropServerSettingStore();

} // namespace UnixPlatform
