#pragma once

// Whether a client connection may carry a further request once an endpoint has answered: only when the
// server keeps connections alive, the answer was started and ended with every byte it announced, and the
// client did not ask to close. Otherwise the connection is closed here, on the request's thread; an open
// one is taken back by the server loop once nothing else holds the request.

#include "httpserver/HTTPRequestParameters.h"
#include "httpserver/HTTPResponseWriter.h"
#include "httpserver/HTTPServerConfiguration.h"
#include "httpserver/RawAnswerFraming.h"

void CloseSocketIfNecessary(HTTPRequestParameters& request, const HTTPServerConfiguration& configuration,
                            const HTTPResponseWriter& writer);

// The same for an answer written as raw bytes past the writer (nothing of it through the writer): it keeps
// the connection only when it was whole and both sides agree to keep it. HTTP/1.1: neither the request nor
// the answer says "close". HTTP/1.0: the request asks "keep-alive" and the answer's head says so too, since
// a client of that version reads to the connection's end unless the answer confirms. Other versions close.
bool KeepsConnectionAfterRawAnswer(const HTTPRequestParameters& request,
                                   const HTTPServerConfiguration& configuration,
                                   const RawAnswerFraming& answer);
