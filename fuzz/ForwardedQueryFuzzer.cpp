// Random queries read as a forwarded client command (the older NotifyClient / NotifyAllClients form). What
// must hold: only the reader's own failures escape; a command that reads is written back as a query (when
// its command has a name), and that query reads as an equal command; its JSON form reads back equal too.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "core/DebuggableException.h"
#include "formats/JSONMapping.h"
#include "formats/JSONValue.h"
#include "httpserver/CGIParameterMgr.h"
#include "notify/ClientNotificationMaker.h"
#include "notify/ForwardedClientNotification.h"
#include "text/Exceptions.h"

using FuzzSupport::Check;

namespace {

bool Read(URLEncodedData query, ForwardedClientNotification& out) {
  CGIParameterMgr parameters;
  try {
    parameters.AddParamsFromString(query);
  } catch (const ExceptionPL&) {
    return false;
  }
  try {
    out = ForwardedClientNotification(parameters);
  } catch (const DebuggableException&) {
    return false;
  } catch (const ExceptionPL&) {
    return false;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384)
    return 0;
  ForwardedClientNotification forwarded;
  if (!Read(URLEncodedData(UStringRef<UTF8>(data, data + size)), forwarded))
    return 0;
  // A command only the JSON form can carry has no query.
  bool named = true;
  URLEncodedString query;
  try {
    query = forwarded.MakeQuery();
  } catch (const UnknownClientCommand&) {
    named = false;
  }
  if (named) {
    ForwardedClientNotification back;
    Check(Read(query.Data(), back));
    Check(back == forwarded);
    Check(back.MakeQuery() == query);
  }
  const AutoUString<UTF8> json = JSONSerialize(forwarded);
  ForwardedClientNotification fromJSON;
  JSONSerialize(ParseJSONToTree(json.Ref()), fromJSON);
  Check(fromJSON == forwarded);
  return 0;
}
