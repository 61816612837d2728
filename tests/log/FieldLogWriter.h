#pragma once

// A log writer that keeps every field of every line it serves: "<name>|plain|<text>", and audit records as
// "<name>|audit|<version>|<priority>|<user>|<source>|<label>|<type>|<address>|<text>" with the raw values of
// the fields, so that a value with no text of its own still shows. Header-only.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "log/LogManager.h"

namespace TestSupport {

class FieldLogWriter : public LogWriter {
public:
  explicit FieldLogWriter(std::set<std::string> names) : names_(std::move(names)) {}
  bool IsWriting(const UStringRef<UTF8>& name) override {
    return names_.count(EncodingCast<std::string>(name)) != 0;
  }
  AutoUString<UTF8> Format(const UStringRef<UTF8>& name, const UStringRef<UTF8>& text) override {
    AutoUString<UTF8> line = MakeUString(name);
    line += U8("|plain|");
    line += text;
    return line;
  }
  AutoUString<UTF8> Format(const UStringRef<UTF8>& name, AuditMessageVersion version,
                           AuditMessagePriority priority, const UStringRef<UTF8>& user,
                           AuditEventSource source, AuditEventLabel label, AuditEventType type,
                           const UStringRef<UTF8>& address, const UStringRef<UTF8>& text) override {
    const std::string fields = EncodingCast<std::string>(name) + "|audit|" + std::to_string(version) + "|" +
                               std::to_string(priority) + "|" + EncodingCast<std::string>(user) + "|" +
                               std::to_string(source) + "|" + std::to_string(label) + "|" +
                               std::to_string(type) + "|" + EncodingCast<std::string>(address) + "|" +
                               EncodingCast<std::string>(text);
    return MakeUString(EncodingCast<UStringRef<UTF8>>(fields));
  }
  void Write(const std::vector<CopiedUString<UTF8>>& lines) override {
    std::scoped_lock lock(mutex_);
    for (const auto& line : lines)
      lines_.push_back(EncodingCast<std::string>(line.Ref()));
  }
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mutex_);
    return lines_;
  }

private:
  std::set<std::string> names_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace TestSupport
