#pragma once

// The older gather-mirror endpoint's commands, apart from the plug-in that owns the gather thread: the
// request headers they read, their error with its mirror status, the status reply page, the table that
// picks a command by the last path component, and the version answers. Everything here writes the whole
// answer text itself through a ClientWriter, so that it runs the same behind a real connection, a test's
// writer or a fuzz target.
//
// The status reply answers a relay or an agent (its user agent holds "Kelvar") with 404 for every outcome
// but success, and a browser always with 200, the outcome being told in the page: the two readers look at
// different things.

#include <cstdint>
#include <functional>
#include <optional>

#include "core/Text.h"
#include "core/UString.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/SiteGatherStatus.h"
#include "httpserver/ClientWriter.h"
#include "net/HTTPHeaders.h"
#include "net/IPAddress.h"
#include "net/URL.h"
#include "relay/RelayHTTPRequester.h"
#include "text/Exceptions.h"
#include "text/Lexer.h"

// The request headers the commands read, each taken once when the request arrives; empty when absent.
struct QRNGatherHeaders {
  QRNGatherHeaders() = default;
  explicit QRNGatherHeaders(const HTTPHeaders& headers);

  // The value of name when it is there and not empty; else the value of alias, even an empty one; else "".
  static AutoUString<UTF8> GetHeader(const HTTPHeaders& headers, const UStringRef<UTF8>& name,
                                     const UStringRef<UTF8>& alias);

  CopiedUString<UTF8> clientSiteVersion;
  CopiedUString<UTF8> clientSiteManyVersion;
  CopiedUString<UTF8> childSiteVersion;
  CopiedUString<UTF8> clientValid;
  CopiedUString<UTF8> directory;
  CopiedUString<UTF8> userAgent;
  // Kept, but no command uses it.
  CopiedUString<UTF8> lastServerDate;
};

// Ends a command with a status reply: its message is the reply's text.
class QRNGatherError : public ExceptionPL {
public:
  QRNGatherError(GatherMirrorStatus::GatherStatus status, const UStringRef<UTF8>& message)
      : ExceptionPL(message), status_(status) {}
  GatherMirrorStatus::GatherStatus Status() const noexcept { return status_; }

private:
  GatherMirrorStatus::GatherStatus status_;
};

// The outcomes the endpoint puts into "x-qrn-gather-mirror-status".
namespace QRNGatherStatus {
inline constexpr GatherMirrorStatus::GatherStatus kVersion = 1;
inline constexpr GatherMirrorStatus::GatherStatus kUnknownCommand = 6;
inline constexpr GatherMirrorStatus::GatherStatus kMissingParameters = 7;
inline constexpr GatherMirrorStatus::GatherStatus kIncorrectMethod = 9;
inline constexpr GatherMirrorStatus::GatherStatus kFirstGather = 19;
inline constexpr GatherMirrorStatus::GatherStatus kRootVersionDiffers = 22;
} // namespace QRNGatherStatus

class ClientRegistrationList;
class MailboxState;

// What the commands reach besides the request. serverPort is this relay's own port: a parent setting that
// names this relay is never asked, or a request thread would wait on a request of its own. Without a
// mailbox state and a registration list a mailbox site is an unknown command.
struct QRNGatherServices {
  GatherOptionsManager& options;
  GatherState& state;
  const RelayHTTPRequester& requester;
  uint32_t serverPort = 0;
  MailboxState* mailbox = nullptr;
  const ClientRegistrationList* registrations = nullptr;
  // The computer the request's verified client certificate names, asked only when needed.
  std::function<std::optional<uint64_t>()> certifiedComputer = {};
};

// Writes a whole answer into out, or throws QRNGatherError.
using QRNGatherCommand = void (*)(ClientWriter& out, const QRNGatherHeaders& headers, const URL& requestURL,
                                  const UStringRef<UTF8>& method, bool agentRequest,
                                  QRNGatherServices& services, const IPAddressUnified& client);

// Sorted by the bytes of the names; looked up exactly, letter case included. The default answers
// "Unknown command.".
const TokenTable<QRNGatherCommand>& QRNGatherCommands();

// Where the endpoint's log lines go: the plug-in's sends them to the debug log with its prefix.
class GenericFunctor {
public:
  virtual ~GenericFunctor() = default;
  virtual void operator()(const UStringRef<UTF8>& /*text*/) {}
};

// The whole status reply: status line (404 for an agent unless status is 1, else 200, no reason phrase),
// the fixed no-cache block, Content-Length, "x-qrn-gather-mirror-status", the page. False when the client
// could not be written to.
bool WriteGatherStatusReply(ClientWriter& out, bool agentRequest, GatherMirrorStatus::GatherStatus status,
                            const UStringRef<UTF8>& message);

// The endpoint's body: runs the command of the table and answers a QRNGatherError with its status reply
// (the error's text then goes to log). Every other exception passes to the caller, which answers it.
void QRNGatherOut(ClientWriter& out, const UStringRef<UTF8>& command, const QRNGatherHeaders& headers,
                  const URL& requestURL, const UStringRef<UTF8>& method, GenericFunctor& log,
                  QRNGatherServices& services, const IPAddressUnified& client);

// The command word of a request path: its last component, percent-decoded; anything but the three version
// words (letter case ignored, their letters kept) is a site request, "-qrngather".
AutoUString<UTF8> QRNGatherCommandOf(const URL& requestURL);

// The commands.
void GatherVersionCommand(ClientWriter& out, const QRNGatherHeaders& headers, const URL& requestURL,
                          const UStringRef<UTF8>& method, bool agentRequest, QRNGatherServices& services,
                          const IPAddressUnified& client);
void GatherSiteVersionCommand(ClientWriter& out, const QRNGatherHeaders& headers, const URL& requestURL,
                              const UStringRef<UTF8>& method, bool agentRequest, QRNGatherServices& services,
                              const IPAddressUnified& client);
void GatherRootVersionCommand(ClientWriter& out, const QRNGatherHeaders& headers, const URL& requestURL,
                              const UStringRef<UTF8>& method, bool agentRequest, QRNGatherServices& services,
                              const IPAddressUnified& client);
// The site request (GatherSiteCommand.cpp): the site's current file list with the addresses of the mirror
// files the requester can fetch the site from, or a status reply when the site is not mirrored yet or its
// copy is behind the root, a gather being queued.
void GatherSiteCommand(ClientWriter& out, const QRNGatherHeaders& headers, const URL& requestURL,
                       const UStringRef<UTF8>& method, bool agentRequest, QRNGatherServices& services,
                       const IPAddressUnified& client);
void GatherUnknownCommand(ClientWriter& out, const QRNGatherHeaders& headers, const URL& requestURL,
                          const UStringRef<UTF8>& method, bool agentRequest, QRNGatherServices& services,
                          const IPAddressUnified& client);
