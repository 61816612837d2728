// Random bytes as a registration's query (up to the first line feed) and its header lines: the request reads
// without throwing, its forwarding query reads back to the same forwarded fields, and the record built from
// it fails only with the subnet reader's errors. Read once for both the parameter set and the registration,
// the query gives the same set and the same registration as each read on its own.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/DebuggableException.h"
#include "httpserver/CGIParameterMgr.h"
#include "net/HTTPHeaders.h"
#include "registration/ClientRegistration.h"
#include "registration/RegisterMeRequest.h"

namespace {

void Check(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    std::fprintf(stderr, "check failed at line %d\n", line);
    std::abort();
  }
}

UStringRef<UTF8> Ref(const std::string& s) {
  return EncodingCast<UStringRef<UTF8>>(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF)
    return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  const std::string query = input.substr(0, split);
  const std::string headerText = split == std::string::npos ? std::string() : input.substr(split + 1);
  HTTPHeaders headers;
  try {
    headers = HTTPHeaders(Ref(headerText));
  } catch (const DebuggableException&) {
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
  URL url;
  try {
    url = URL(Ref("/cgi-bin/kventerprise/clientregister.exe?" + query));
  } catch (const std::exception&) {
    return 0;
  }
  const RegisterMeRequest request(url, headers);
  const std::string forwarded = EncodingCast<std::string>(request.ForwardingQuery().Text());
  const RegisterMeRequest back(URL(Ref("/x?" + forwarded)), HTTPHeaders());
  Check(back.ComputerID == request.ComputerID);
  Check(back.SequenceNumber == request.SequenceNumber);
  Check(back.InvalidateAndReRegister == request.InvalidateAndReRegister);
  Check(back.RequiresProxy == request.RequiresProxy);
  Check(back.ParentID == request.ParentID);
  Check(back.MaxChildren == request.MaxChildren);
  Check(back.MaxRelayChildren == request.MaxRelayChildren);
  Check(back.IsRelay == request.IsRelay);
  Check(back.ClientVersion == request.ClientVersion);
  Check(back.RelayVersion == request.RelayVersion);
  // An adapter whose own text form does not read again (a long zone, cut when stored) is the adapter text's
  // matter, not the query's: only the others must all arrive.
  std::size_t readable = 0;
  for (const WakeOnLANAdapterInfo& adapter : request.Adapters) {
    try {
      TextToWakeOnLANAdapterInfo(WakeOnLANAdapterInfoToText(adapter).AsConstData());
      ++readable;
    } catch (const DebuggableException&) {
    }
  }
  Check(back.Adapters.size() == readable);
  try {
    const std::vector<URLQueryParameter> pairs = CGIParameterMgr::QueryPairs(url);
    Check(CGIParameterMgr(url, pairs).GetURL() == CGIParameterMgr(url).GetURL());
    const RegisterMeRequest once(pairs, headers);
    Check(EncodingCast<std::string>(once.ForwardingQuery().Text()) == forwarded);
    Check(once.RegisterSignature == request.RegisterSignature && once.HasRelayChain == request.HasRelayChain);
  } catch (const InvalidParameterString&) {
  }
  try {
    const ClientRegistration record(request, IPAddressUnified(), Instant());
    Check(record.ComputerID == request.ComputerID);
    Check(record.MACAddressList.IsNull() ||
          record.MACAddressList->Ref().SizeInUnits() <= kMaxRegistrationHeaderText);
  } catch (const DebuggableException&) {
  }
  return 0;
}
