#pragma once

// Whether a client connection may carry a further request once an endpoint has answered: only when the
// server keeps connections alive, the answer was started and ended with every byte it announced, and the
// client did not ask to close. Otherwise the connection is closed here, on the request's thread; an open
// one is taken back by the server loop once nothing else holds the request.

#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPResponseWriter.h"
#include "httpserver/HTTPServerConfiguration.h"

void CloseSocketIfNecessary(HTTPRequestParameters& request, const HTTPServerConfiguration& configuration,
                            const HTTPResponseWriter& writer);
