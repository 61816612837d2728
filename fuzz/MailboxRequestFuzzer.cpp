// JSON texts read as a mailbox request from the tree the parser makes. What must hold: only the reader's own
// failures escape (texts that are not JSON are the parser's and end the case); a request read is written,
// and the text written parses and reads back to an equal request that writes the same text again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>

#include "FuzzSupport.h"
#include "core/Numerals.h"
#include "core/TextView.h"
#include "formats/JSONMapping.h"
#include "formats/JSONValue.h"
#include "mailbox/MailboxRequest.h"

using FuzzSupport::Check;

namespace {

// The class of the reader's failure, "" when it returns; any other exception escapes and fails.
std::string Fault(const std::function<void()>& read) {
  try {
    read();
  } catch (const UnknownMailboxRequestVersion& e) {
    return typeid(e).name();
  } catch (const NumeralTooLarge& e) {
    return typeid(e).name();
  } catch (const NoSuchJSONValue& e) {
    return typeid(e).name();
  } catch (const JSONTypeMismatch& e) {
    return typeid(e).name();
  }
  return "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SharingPtr<JSONValue> tree;
  try {
    tree = ParseJSONToTree(UStringRef<UTF8>(data, data + size));
  } catch (...) {
    return 0;
  }
  MailboxRequest request;
  if (!Fault([&] { request = ReadMailboxRequest(tree); }).empty())
    return 0;

  const AutoUString<UTF8> text = WriteMailboxRequest(request, std::numeric_limits<uint64_t>::max());
  const MailboxRequest back = ReadMailboxRequest(ParseJSONToTree(text.Ref()));
  Check(back == request);
  Check(WriteMailboxRequest(back, std::numeric_limits<uint64_t>::max()).Ref() == text.Ref());
  return 0;
}
