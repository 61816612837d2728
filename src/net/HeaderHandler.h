#pragma once

// The client half of the download-throttle protocol: a handler writes the request lines that ask the serving
// side for a fixed rate, a throttle group or dynamic throttling, and the "User-Agent" line; from the
// answer's head it reads the content length, the status and the offer of the arrival-time back channel. The
// transfer code calls it; the site-gathering code builds plain ones and derives its listing handler from it.

#include <cstdint>

#include "core/Text.h"
#include "core/UString.h"

class HeaderHandler {
public:
  using LengthCallback = void (*)(uint64_t length);

  HeaderHandler() = default;
  explicit HeaderHandler(const UStringRef<UTF8>& applicationName) : applicationName_(applicationName) {}
  virtual ~HeaderHandler() = default;

  // The response head: "http/1.0 {code} {phrase}", one line per field and the empty line, each ending in CR
  // LF. "content-length:" and "x-qrn-sendbackchannel:" are found ignoring ASCII case, "http/" exactly; each
  // search takes the first occurrence anywhere in the head. Nothing raises.
  virtual void ProcessResponseHeader(const UStringRef<UTF8>& head);
  // Appends the throttle lines asked for and the "User-Agent" line, each ending in CR LF.
  virtual void ProcessRequestHeader(CopiedUString<UTF8>& head);
  virtual void AddSocketAddress(CopiedUString<UTF8>& address, int socket);

  // Request side.
  void SetBytesPerSecond(uint32_t rate) noexcept { bytesPerSecond_ = rate; }
  // Sent only together with a rate.
  void SetThrottleGroup(const UStringRef<UTF8>& group) { throttleGroup_ = group; }
  void SetDynamic(bool on, uint32_t maximum, uint32_t minimum, uint32_t percentage) noexcept {
    dynamic_ = on;
    dynamicMaximum_ = maximum;
    dynamicMinimum_ = minimum;
    dynamicPercentage_ = percentage;
  }
  void SetApplicationName(const UStringRef<UTF8>& name) { applicationName_ = name; }
  // Called with every usable content length read; nullptr for none.
  void SetLengthCallback(LengthCallback callback) noexcept { lengthCallback_ = callback; }

  uint32_t BytesPerSecond() const noexcept { return bytesPerSecond_; }
  UStringRef<UTF8> ThrottleGroup() const noexcept { return throttleGroup_.Ref(); }
  bool Dynamic() const noexcept { return dynamic_; }
  uint32_t DynamicMaximum() const noexcept { return dynamicMaximum_; }
  uint32_t DynamicMinimum() const noexcept { return dynamicMinimum_; }
  uint32_t DynamicPercentage() const noexcept { return dynamicPercentage_; }
  UStringRef<UTF8> ApplicationName() const noexcept { return applicationName_.Ref(); }

  // Answer side.
  // A content-length field was there but its value was not a positive decimal numeral; never cleared here.
  bool LengthUnusable() const noexcept { return lengthUnusable_; }
  uint64_t ContentLength() const noexcept { return contentLength_; }
  // 0 until a status line was read.
  uint32_t Status() const noexcept { return status_; }
  bool BackChannel() const noexcept { return backChannel_; }

protected:
  HeaderHandler(const HeaderHandler&) = default;
  HeaderHandler& operator=(const HeaderHandler&) = default;

private:
  bool lengthUnusable_ = false;
  uint64_t contentLength_ = 0;
  CopiedUString<UTF8> applicationName_;
  LengthCallback lengthCallback_ = nullptr;
  uint32_t status_ = 0;
  uint32_t bytesPerSecond_ = 0;
  bool dynamic_ = false;
  uint32_t dynamicMaximum_ = 0;
  uint32_t dynamicMinimum_ = 0;
  uint32_t dynamicPercentage_ = 0;
  CopiedUString<UTF8> throttleGroup_;
  bool backChannel_ = false;
};
