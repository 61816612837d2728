#include "httpserver/ConnectionReuse.h"

#include "core/Ascii.h"

void CloseSocketIfNecessary(HTTPRequestParameters& request, const HTTPServerConfiguration& configuration,
                            const HTTPResponseWriter& writer) {
  const bool keep =
      configuration.UseKeepAlive && writer.ResponseStarted() && writer.ResponseFinished() &&
      !Ascii::EqualIgnoringCase(BytesOf(request.headers.ValueOrEmpty(U8("Connection"))), ConstData("close"));
  if (!keep)
    request.socket.Reset();
}
