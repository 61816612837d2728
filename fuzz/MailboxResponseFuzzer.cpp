// Bytes read as a mailbox response, whole from memory (every count checked against what remains) and from a
// reader that hands them out in small pieces (lists grow as their records arrive). What must hold: only the
// format's own failures escape; both readers end alike (an equal response, or the same class of failure,
// except that a count the input cannot hold fails from memory before the other finds the end or a later
// fault); a response read is written, and the written bytes read back to an equal response and write the
// same bytes again. Run with -malloc_limit_mb=64: no count makes either reader allocate beyond what its
// input holds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>

#include "FuzzSupport.h"
#include "core/Numerals.h"
#include "core/Streams.h"
#include "core/TextView.h"
#include "crypto/Digest.h"
#include "formats/FormatError.h"
#include "mailbox/MailboxResponse.h"
#include "support/StreamTestSupport.h"

using FuzzSupport::Check;

namespace {

// The class of the format's failure, "" when the read returns; any other exception escapes and fails.
std::string Fault(const std::function<void()>& read) {
  try {
    read();
  } catch (const UnknownMailboxResponseVersion& e) {
    return typeid(e).name();
  } catch (const NoMoreData& e) {
    return typeid(e).name();
  } catch (const FormatError& e) {
    return typeid(e).name();
  } catch (const RequiredValueWouldOverflow& e) {
    return typeid(e).name();
  } catch (const OpenSSLBadHashValueAlgorithm& e) {
    return typeid(e).name();
  }
  return "";
}

std::string Write(const MailboxResponse& response) {
  TestSupport::CollectingReceiver out;
  WriteMailboxResponse(out, response);
  Check(out.starts == 1 && out.ends == 1);
  return out.data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ConstData bytes(data, data + size);
  MailboxResponse whole;
  const std::string wholeFault = Fault([&] { whole = ReadMailboxResponse(bytes); });
  MailboxResponse pieces;
  FuzzSupport::PieceReader reader(bytes, static_cast<uint32_t>(size));
  const std::string piecesFault = Fault([&] { pieces = ReadMailboxResponse(reader); });
  // From memory a count that cannot fit fails at once, as a cut would; the other reader goes on until the
  // input ends or a later field fails on its own.
  if (wholeFault == typeid(NoMoreData).name()) {
    Check(!piecesFault.empty());
    return 0;
  }
  Check(wholeFault == piecesFault);
  if (!wholeFault.empty())
    return 0;
  Check(whole == pieces);

  const std::string written = Write(whole);
  const MailboxResponse back = ReadMailboxResponse(TextView::Bytes(written));
  Check(back == whole);
  Check(Write(back) == written);
  return 0;
}
