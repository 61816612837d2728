/*
 * Builds one text of "name: value" lines and sends it twice, as extra headers and as body; no
 * pairs give an empty body.
 */
#include "gather/NameValueHttpHandler.h"

#include "httpserver/CGIUtility.h"

bool NameValueHttpHandler::HttpResponse(ClientWriter& writer, const Pairs& pairs) {
  AutoUString<UTF8> lines;
  for (const auto& [name, value] : pairs) {
    lines += name.Ref();
    lines += U8(": ");
    lines += value.Ref();
    lines += U8("\r\n");
  }
  return CGIUtility::TextResponseWithHeaders(writer, lines.Ref(), lines.Ref(), 200, false, false);
}
