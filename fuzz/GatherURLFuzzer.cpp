// Random bytes as gather URLs and parent answers. The input is split at its first two newlines: a URL text
// whose site tag, kind, numbers and sister URLs are taken; a second URL text whose authority is matched
// against the first in both orders; and the value of an "x-kelvar-authenticating" field, which must clear
// the authentication flag exactly when it is "false".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/Numerals.h"
#include "net/GatherURLInfo.h"
#include "relay/RelayHTTPRequester.h"

namespace {

using FuzzSupport::Check;

UStringRef<UTF8> View(const std::string& text) {
  return EncodingCast<UStringRef<UTF8>>(text);
}

void Tags(const std::string& text) {
  const GatherURLInfo info(View(text));
  const UStringRef<UTF8> tag = info.SiteTag();
  Check(tag.IsEmpty() || (tag.begin() >= View(text).begin() && tag.end() <= View(text).end()));
  const bool kinds = info.IsActionSite() + info.IsOperatorSite() + info.IsMailboxSite() +
                     info.IsCustomSite() + info.IsExternalSite();
  Check(tag.IsEmpty() ? !kinds : kinds);
  if (info.IsOperatorSite()) {
    try {
      (void)info.OperatorSiteNumber();
    } catch (const NotANumeral&) {
    } catch (const NumeralTooLarge&) {
    }
  }
  if (info.IsMailboxSite()) {
    try {
      (void)info.MailboxSiteNumber();
    } catch (const NotANumeral&) {
    } catch (const NumeralTooLarge&) {
    }
  }
  (void)ValidSiteTag(EncodingCast<ConstData>(tag));
  try {
    // A sister URL names the new site and keeps the authority.
    const URL sister = info.BuildSisterURL(U8("opsite7"));
    const std::string sisterText = EncodingCast<std::string>(sister.UTextWithFragment());
    const GatherURLInfo again(View(sisterText));
    Check(again.IsOperatorSite() && again.OperatorSiteNumber() == 7);
    // The builder may normalise an authority once (an invalid port text goes); after that it stays.
    const URL third = again.BuildSisterURL(U8("actionsite"));
    const std::string thirdText = EncodingCast<std::string>(third.UTextWithFragment());
    const GatherURLInfo last(View(thirdText));
    Check(last.IsActionSite());
    if (again.HasAuthority())
      Check(RelayHTTPRequester::RequestedUrl::AuthorityMatch(again, last));
  } catch (const DebuggableException&) {
    // A port text that is not a numeral, or bytes the builder refuses.
  }
}

void Answer(const std::string& value) {
  std::atomic<bool> flag{true};
  RelayHTTPRequesterResponseReceiver receiver(flag);
  receiver.Start(200, U8("OK"));
  DataReceiver& field = receiver.StartField(U8("X-Kelvar-Authenticating"));
  field.Start();
  field.Receive(EncodingCast<ConstData>(View(value)));
  field.ReceiveEnd();
  receiver.EndField();
  receiver.StartBody().Start();
  receiver.ReceiveEnd();
  Check(flag.load() == (value != "false"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  const std::string url = input.substr(0, first);
  std::string other, value;
  if (first != std::string::npos) {
    const std::size_t second = input.find('\n', first + 1);
    other = input.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos)
      value = input.substr(second + 1);
  }
  Tags(url);
  const URLInfo a(View(url));
  const URLInfo b(View(other));
  Check(RelayHTTPRequester::RequestedUrl::AuthorityMatch(a, b) ==
        RelayHTTPRequester::RequestedUrl::AuthorityMatch(b, a));
  Answer(value);
  return 0;
}
