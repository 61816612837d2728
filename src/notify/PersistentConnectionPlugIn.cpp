#include "notify/PersistentConnectionPlugIn.h"

#include <string>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "httpserver/CGIParameterMgr.h"
#include "log/NamedLog.h"
#include "net/HTTPResponse.h"
#include "net/HTTPResponseReceiver.h"
#include "relay/LocalClientSettings.h"

namespace {

void Debug(const std::string& line) {
  if (IsLogging(U8("debug")))
    LogLine(U8("debug"), line);
}

} // namespace

PersistentConnectionPlugIn::PersistentConnectionPlugIn(RelayPersistentConnection& parentConnection)
    : HTTPPlugIn(U8("OpenPersistentConnection"), ThreadPerRequest), parentConnection_(parentConnection) {}

void PersistentConnectionPlugIn::Run(std::unique_ptr<HTTPPlugInInterface> interface) {
  const HTTPRequestParameters& request = interface->Request();
  if (request.method != HTTPMethod::GET) {
    Debug("PersistentConnectionPlugIn: Method Not Allowed error");
    StartReceiveAndEnd(interface->response, HTTPResponse(405, U8("")));
    return;
  }
  if (!interface->UsingSSL()) {
    Debug("PersistentConnectionPlugIn: Forbidden error");
    StartReceiveAndEnd(interface->response, HTTPResponse(403, U8("")));
    return;
  }
  // Loopback callers were admitted without a valid certificate; here they need one too.
  if (!request.socket.CertificateFoundValid()) {
    Debug("PersistentConnectionPlugIn: Invalid certificate error");
    StartReceiveAndEnd(interface->response, ClientHTTPResponse(403, U8("Invalid certificate")));
    return;
  }
  const CGIParameterMgr parameters(request.url);
  if (!parameters.ExistsParam(U8("computer-id"))) {
    Debug("PersistentConnectionPlugIn: No computer ID specified error");
    StartReceiveAndEnd(interface->response,
                       ClientHTTPResponse(400, U8("\r\nError: no computer ID specified\r\n")));
    return;
  }
  // A value given twice throws here: the framework logs it and resets the connection.
  const uint64_t named = ReadAsciiDecimalNumeral64WithDefault(
      TextView::Bytes(parameters.GetSingleValueString(U8("computer-id"))), 0);
  const uint64_t own = LocalComputerID();
  if (named != own)
    Debug("OpenPersistentConnection: ignoring computer ID " + std::to_string(named));
  parentConnection_.OpenRelayPersistentConnection(ReadLocalClientParentURL(), own);
  StartReceiveAndEnd(interface->response, HTTPResponse(200, U8("")));
}
