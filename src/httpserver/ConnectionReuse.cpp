/*
 * Decides after an answer whether the client's connection may carry another request.
 * CloseSocketIfNecessary acts on the request's socket itself, while KeepsConnectionAfterRawAnswer
 * only reports the decision for an answer described by its framing. Both refuse when keep-alive is
 * switched off in the configuration.
 */
#include "httpserver/ConnectionReuse.h"

#include <string_view>

#include "core/Ascii.h"

namespace {

// Whether the request's "Connection" value names the token (a list, blanks around, any case).
bool ConnectionNames(const HTTPRequestParameters& request, ConstData token) {
  const ConstData value = BytesOf(request.headers.ValueOrEmpty(U8("Connection")));
  const std::string_view all(reinterpret_cast<const char*>(value.Start()), value.Length());
  // After the last piece, from lies one past the size, which ends the loop. In "foo, Close" the
  // second piece is trimmed to "Close" and matches "close".
  for (std::size_t from = 0; from <= all.size();) {
    std::size_t comma = all.find(',', from);
    if (comma == std::string_view::npos)
      comma = all.size();
    std::string_view piece = all.substr(from, comma - from);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t'))
      piece.remove_suffix(1);
    if (Ascii::EqualIgnoringCase(ConstData(piece.data(), static_cast<uint32_t>(piece.size())), token))
      return true;
    from = comma + 1;
  }
  return false;
}

} // namespace

void CloseSocketIfNecessary(HTTPRequestParameters& request, const HTTPServerConfiguration& configuration,
                            const HTTPResponseWriter& writer) {
  // An unfinished answer rules out reuse because the client would take the next answer's bytes as
  // the rest of this one.
  const bool keep =
      configuration.UseKeepAlive && writer.ResponseStarted() && writer.ResponseFinished() &&
      !Ascii::EqualIgnoringCase(BytesOf(request.headers.ValueOrEmpty(U8("Connection"))), ConstData("close"));
  if (!keep)
    request.socket.Reset();
}

bool KeepsConnectionAfterRawAnswer(const HTTPRequestParameters& request,
                                   const HTTPServerConfiguration& configuration,
                                   const RawAnswerFraming& answer) {
  if (!configuration.UseKeepAlive || !answer.Whole() || answer.SaysClose())
    return false;
  // HTTP/1.1 connections persist unless a side says close; under HTTP/1.0 both sides must name
  // keep-alive, and a close beside it still wins.
  switch (request.version) {
  case HTTPRequestParameters::Version::HTTP11:
    return !ConnectionNames(request, ConstData("close"));
  case HTTPRequestParameters::Version::HTTP10:
    return answer.SaysKeepAlive() && ConnectionNames(request, ConstData("keep-alive")) &&
           !ConnectionNames(request, ConstData("close"));
  case HTTPRequestParameters::Version::Other:
    break;
  }
  return false;
}
