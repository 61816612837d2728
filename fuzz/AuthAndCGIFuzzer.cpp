// Peer texts of authentication, CGI queries and response heads. The first byte picks the parser: Basic
// credentials, an authentication challenge (the second byte sets status and permission), a query split
// into pairs and sanitised for logging, or the header scanners (name and head split at the first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "httpserver/CGIUtility.h"
#include "net/BasicAuthentication.h"
#include "net/HttpHandler.h"
#include "net/URLInfo.h"
#include "text/EncodingValidation.h"

namespace {

using FuzzSupport::Check;

// A view is null, or lies inside text; every byte is read so that ASan sees a stray one.
void CheckInside(const UStringRef<UTF8>& view, const UStringRef<UTF8>& text) {
  if (view.begin() == nullptr) {
    Check(view.end() == nullptr);
    return;
  }
  Check(view.begin() >= text.begin() && view.end() <= text.end() && view.begin() <= view.end());
  volatile unsigned sum = 0;
  for (const unsigned char* p = view.begin(); p < view.end(); ++p)
    sum = sum + *p;
}

void BasicCredentials(const UStringRef<UTF8>& text) {
  const NullOr<BasicAuthCredentials> credentials = ParseBasicAuth(text);
  if (credentials.IsNull())
    return;
  Check(ValidateEncoding(credentials->user.Ref()).IsSuccess());
  Check(ValidateEncoding(credentials->password.Ref()).IsSuccess());
  Check(Find<UTF8>(credentials->user.Ref(), U8(":")) == credentials->user.end());
}

void Challenge(uint8_t mode, const UStringRef<UTF8>& text) {
  AuthenticationHandler handler(U8("pu"), U8("pp"), U8(""), U8("su"), (mode & 4) ? U8("") : U8("sp"), U8(""),
                                0, (mode & 8) != 0, false, ResolveNoPreference);
  CopiedUString<UTF8> authorization(U8("a")), realm(U8("r"));
  const bool answered = handler.GetAuthorization(U8(""), text, U8(""), authorization, realm, (mode & 1) != 0,
                                                 (mode & 2) ? 407 : 401);
  if (answered) {
    Check(handler.SchemeName() == U8("basic"));
    Check(handler.BasicOffered());
    Check(authorization == UStringRef<UTF8>((mode & 2) ? U8("Basic cHU6cHA=") : U8("Basic c3U6c3A=")));
    Check(Find<UTF8>(realm.Ref(), U8("\r")) == realm.end() &&
          Find<UTF8>(realm.Ref(), U8("\n")) == realm.end());
  } else {
    Check(authorization == U8("a") && realm == U8("r"));
  }
}

void Query(const UStringRef<UTF8>& text) {
  for (const URLQueryParameter& p : CGIUtility::GetNameValuePairs(URLEncodedData(text)))
    (void)p;
  CopiedUString<UTF8> withPath(U8("/p?"));
  withPath += text;
  for (const URL& url : {URL(text), URL(withPath.Ref())}) {
    const URL sanitized = CGIUtility::SanitizeURL(url);
    const URLInfo info(sanitized);
    if (!info.HasQuery())
      continue;
    // No sensitive parameter keeps a value other than the mask.
    for (const URLQueryParameter& p : CGIUtility::GetNameValuePairs(info.Query()))
      if (CGIUtility::IsSensitiveParameter(p.name.Ref()))
        Check(p.value == U8("XXXXX"));
  }
}

void Scanners(const UStringRef<UTF8>& input) {
  const unsigned char* nul = input.begin();
  while (nul < input.end() && *nul != 0)
    ++nul;
  const UStringRef<UTF8> name(input.begin(), nul);
  const UStringRef<UTF8> head(nul < input.end() ? nul + 1 : nul, input.end());
  const UStringRef<UTF8> line = HttpHandlerBase::ExtractHeaderLine(head, name);
  CheckInside(line, head);
  if (line.IsEmpty())
    Check(line.begin() == head.end());
  const UStringRef<UTF8> value = HttpHandlerBase::ExtractHeaderValue(head, name);
  CheckInside(value, head);
  if (!value.IsEmpty())
    Check(value.end() == line.end());
  CheckInside(HttpHandler::FindHeaderValue(head, name), head);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const UStringRef<UTF8> rest(data + 1, data + size);
  switch (data[0] % 4) {
  case 0:
    BasicCredentials(rest);
    break;
  case 1:
    if (size >= 2)
      Challenge(data[1], UStringRef<UTF8>(data + 2, data + size));
    break;
  case 2:
    Query(rest);
    break;
  default:
    Scanners(rest);
    break;
  }
  return 0;
}
