#pragma once

// The rules by which the upload manager paces itself and reads its parent's answers, as pure functions of
// the values they need: chunk lengths, waits after a scan, a step or a refusal, the throttle's wait, and the
// verdict on one answer. They are apart from the manager so that each rule is tested by its numbers and the
// answer reader is fuzzed without a worker thread.
//
// The parent's answer is peer input: its result header is read strictly (decimal runs that fit 64 bits, a
// position no larger than the file), and a body is taken as a message only when it is short.

#include <cstdint>

#include "core/Time.h"
#include "core/UString.h"
#include "platform/FileLocation.h"

namespace UploadPacing {

// A file's first post carries at most this much, so that a parent that holds part of the file names its
// size before much is sent twice.
inline constexpr uint32_t kFirstChunkLength = 200;
inline constexpr uint32_t kMinimumChunkLength = 1024;
inline constexpr uint32_t kMinimumBackOff = 1000;
inline constexpr uint32_t kMaximumBackOff = 30000;
inline constexpr uint32_t kMinimumStepWait = 100;
inline constexpr uint32_t kMaximumStepWait = 100000;
// The answer's header value and body are read no further.
inline constexpr uint32_t kAnswerLimit = 64 * 1024;
// A body shorter than this is the refusal's message.
inline constexpr uint64_t kMessageBodyLimit = 512;

// Doubled, at least kMinimumBackOff and at most kMaximumBackOff: 1, 2, 4, 8, 16, 30, 30 ... seconds.
uint32_t NextBackOff(uint32_t backOff) noexcept;
// 100 times the scan's whole milliseconds, within 1000 and 100000.
uint32_t ScanWait(TimeInterval scan) noexcept;
// Within kMinimumStepWait and kMaximumStepWait.
uint32_t BoundStepWait(uint32_t wait) noexcept;
// A chunk size the parent announced: 0 (none) stays, anything else is at least kMinimumChunkLength.
uint32_t RaiseServerChunkSize(uint32_t serverChunkSize) noexcept;
// The length of the next post before the file's end cuts it: the setting (at least kMinimumChunkLength),
// kFirstChunkLength for a file's first chunk, then lowered to the parent's chunk size when it announced a
// smaller one (serverChunkSize as RaiseServerChunkSize left it).
uint32_t ChunkLength(uint32_t chunkSetting, uint32_t serverChunkSize, bool firstChunk) noexcept;
// Milliseconds until the file's average rate since its first chunk is back at the effective rate: the
// throttle setting in KiB per second, lowered to the parent's throttle (bytes per second) when that is
// smaller and not 0; 0 when the effective rate is 0 (unthrottled) or the time is already due.
uint32_t ThrottleWait(uint64_t throttleKBPS, uint64_t serverThrottle, uint64_t bytesSent,
                      TimeInterval elapsed) noexcept;

// What one answer of the parent says.
struct Verdict {
  // The chunk was taken; position, throttle and chunkSize are the parent's numbers.
  bool accepted = false;
  uint64_t position = 0;
  uint64_t throttle = 0;
  uint32_t chunkSize = 0;
  // The refusal's message; empty when accepted.
  CopiedUString<UTF8> message;
};

// The verdict on an answer: errorCode a transfer error (not 0: refused), status the HTTP status (not 200:
// refused), header the value of "x-qrn-upload-result" (empty when absent), answerFile the body as stored,
// fileSize the size of the file being sent (a position beyond it is a refusal).
Verdict JudgeAnswer(int32_t errorCode, int32_t status, const UStringRef<UTF8>& header,
                    const FileLocation& answerFile, uint64_t fileSize);

} // namespace UploadPacing
