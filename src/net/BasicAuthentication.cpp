#include "net/BasicAuthentication.h"

#include <string>
#include <vector>

#include "core/Ascii.h"
#include "core/Base64.h"
#include "crypto/CryptoFunctions.h"
#include "text/EncodingValidation.h"

namespace {

bool IsLineBreak(unsigned char c) {
  return c == '\r' || c == '\n';
}

const unsigned char* SkipWhiteSpace(const unsigned char* p, const unsigned char* end) {
  while (p < end && Ascii::WhiteSpace().Contains(*p))
    ++p;
  return p;
}

// To the first CR or LF, then past every CR and LF that follow.
const unsigned char* NextLine(const unsigned char* p, const unsigned char* end) {
  while (p < end && !IsLineBreak(*p))
    ++p;
  while (p < end && IsLineBreak(*p))
    ++p;
  return p;
}

bool StartsWithWord(const unsigned char* p, const unsigned char* end, const UStringRef<UTF8>& word) {
  return StartsWithIgnoringCase<UTF8>(UStringRef<UTF8>(p, end), word);
}

void Wipe(CopiedUString<UTF8>& text) noexcept {
  auto* bytes = const_cast<unsigned char*>(text.begin());
  const std::size_t n = text.SizeInUnits();
  if (n == 0)
    return;
  try {
    CryptoLib::OPENSSL_cleanse(bytes, n);
    return;
  } catch (...) {
    // The crypto library is not loaded (yet): wipe by hand, through volatile so it is not optimised away.
  }
  volatile unsigned char* wipe = bytes;
  for (std::size_t i = 0; i < n; ++i)
    wipe[i] = 0;
}

} // namespace

BasicAuthCredentials::~BasicAuthCredentials() {
  Wipe(password);
}

AuthenticationHandler::AuthenticationHandler() : schemeName_(U8("None")) {}

AuthenticationHandler::AuthenticationHandler(
    const UStringRef<UTF8>& proxyUser, const UStringRef<UTF8>& proxyPassword,
    const UStringRef<UTF8>& proxyOther, const UStringRef<UTF8>& serverUser,
    const UStringRef<UTF8>& serverPassword, const UStringRef<UTF8>& serverOther, unsigned short number,
    bool basicRefused, bool otherFlag, ResolveHostAddressesOrderingMode orderingMode)
    : proxyUser_(proxyUser), proxyPassword_(proxyPassword), proxyOther_(proxyOther), serverUser_(serverUser),
      serverPassword_(serverPassword), serverOther_(serverOther), number_(number),
      basicRefused_(basicRefused), otherFlag_(otherFlag), orderingMode_(orderingMode),
      schemeName_(U8("None")) {}

AuthenticationHandler::~AuthenticationHandler() {
  Wipe(proxyPassword_);
  Wipe(serverPassword_);
}

void AuthenticationHandler::Set(const UStringRef<UTF8>& proxyUser, const UStringRef<UTF8>& proxyPassword,
                                const UStringRef<UTF8>& proxyOther, const UStringRef<UTF8>& serverUser,
                                const UStringRef<UTF8>& serverPassword, const UStringRef<UTF8>& serverOther,
                                unsigned short number, bool basicRefused, bool otherFlag,
                                ResolveHostAddressesOrderingMode orderingMode) {
  const bool differs = proxyUser_ != proxyUser || proxyPassword_ != proxyPassword ||
                       proxyOther_ != proxyOther || serverUser_ != serverUser ||
                       serverPassword_ != serverPassword || serverOther_ != serverOther ||
                       number_ != number || basicRefused_ != basicRefused || otherFlag_ != otherFlag ||
                       orderingMode_ != orderingMode;
  if (!differs)
    return;
  Wipe(proxyPassword_);
  Wipe(serverPassword_);
  proxyUser_ = proxyUser;
  proxyPassword_ = proxyPassword;
  proxyOther_ = proxyOther;
  serverUser_ = serverUser;
  serverPassword_ = serverPassword;
  serverOther_ = serverOther;
  number_ = number;
  basicRefused_ = basicRefused;
  otherFlag_ = otherFlag;
  orderingMode_ = orderingMode;
  cachedText_ = CopiedUString<UTF8>();
}

bool AuthenticationHandler::GetAuthorization(const UStringRef<UTF8>&, const UStringRef<UTF8>& challenges,
                                             const UStringRef<UTF8>&, CopiedUString<UTF8>& authorization,
                                             CopiedUString<UTF8>& realm, bool basicPermitted, int status) {
  schemeName_ = U8("Not supported");
  basicOffered_ = false;
  const unsigned char* p = challenges.begin();
  const unsigned char* const end = challenges.end();
  if (challenges.IsEmpty())
    return false;
  for (;;) {
    p = SkipWhiteSpace(p, end);
    if (p >= end)
      return false;
    if (StartsWithWord(p, end, U8("basic"))) {
      basicOffered_ = true;
      if (basicPermitted && !basicRefused_)
        break;
      p = NextLine(p, end);
    } else if (StartsWithWord(p, end, U8("Negotiate")) || StartsWithWord(p, end, U8("NTLM")) ||
               StartsWithWord(p, end, U8("digest"))) {
      p = NextLine(p, end);
    } else {
      ++p;
    }
  }

  schemeName_ = U8("basic");
  const unsigned char* lineEnd = p;
  while (lineEnd < end && !IsLineBreak(*lineEnd))
    ++lineEnd;
  const unsigned char* q = SkipWhiteSpace(p + 5, lineEnd);
  UStringRef<UTF8> foundRealm(q, q);
  if (StartsWithWord(q, lineEnd, U8("realm="))) {
    const unsigned char* first = q + 6;
    const unsigned char* last = first;
    while (last < lineEnd && *last != ',')
      ++last;
    foundRealm = UStringRef<UTF8>(first, last);
  }

  const CopiedUString<UTF8>& user = status == 407 ? proxyUser_ : serverUser_;
  const CopiedUString<UTF8>& password = status == 407 ? proxyPassword_ : serverPassword_;
  if (user.IsEmpty() || password.IsEmpty())
    return false;
  // The realm may view the caller's text, which an output could share: copy it before writing either.
  CopiedUString<UTF8> realmCopy(foundRealm);
  authorization = EncodeBasicAuthorization(user, password);
  realm = std::move(realmCopy);
  return true;
}

AutoUString<UTF8> AuthenticationHandler::EncodeBasicAuthorization(const UStringRef<UTF8>& user,
                                                                  const UStringRef<UTF8>& password) const {
  std::vector<unsigned char> bytes;
  bytes.reserve(user.SizeInUnits() + 1 + password.SizeInUnits());
  bytes.insert(bytes.end(), user.begin(), user.end());
  bytes.push_back(':');
  bytes.insert(bytes.end(), password.begin(), password.end());
  AutoUString<UTF8> encoded = Base64EncodeU(ConstData(bytes.data(), bytes.data() + bytes.size()));
  volatile unsigned char* wipe = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i)
    wipe[i] = 0;
  AutoUString<UTF8> answer = MakeUString<UTF8>(U8("Basic "));
  answer += encoded.Ref();
  return answer;
}

NullOr<BasicAuthCredentials> ParseBasicAuth(const UStringRef<UTF8>& encoded) {
  std::vector<unsigned char> decoded = Base64Decode(ConstData(encoded.begin(), encoded.end()));
  NullOr<BasicAuthCredentials> result;
  const unsigned char* const b = decoded.data();
  const unsigned char* const e = b + decoded.size();
  const unsigned char* colon = b;
  while (colon < e && *colon != ':')
    ++colon;
  if (colon < e) {
    const UStringRef<UTF8> user(b, colon), password(colon + 1, e);
    // Names and passwords are text: bytes that are not UTF-8 would reach comparisons and logs as garbage.
    if (ValidateEncoding(user).IsSuccess() && ValidateEncoding(password).IsSuccess())
      result = BasicAuthCredentials(user, password);
  }
  volatile unsigned char* wipe = decoded.data();
  for (std::size_t i = 0; i < decoded.size(); ++i)
    wipe[i] = 0;
  return result;
}
