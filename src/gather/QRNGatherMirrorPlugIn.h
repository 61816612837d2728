#pragma once

// The older gather-mirror endpoint ("QRNGatherMirror", "cgi-bin/kventerprise/QRNGatherMirror.exe"): child
// relays and agents ask it for a site and for the versions this relay and the root expect. Each request runs
// on a plug-in thread of its own; the command is the last component of the request path. The endpoint writes
// its whole answer itself (QRNGatherMirrorPlugInCommands.h).
//
// It also owns the relay's "GatherMain" thread, which the gather loop and the download work run on: the
// thread starts when the endpoint is registered and ends with it. Destroying the endpoint sets the
// service-wide stop event, which every part of the relay watches, and waits for the loop to return.

#include <memory>

#include "gather/GatherMain.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/QRNGatherMirrorPlugInCommands.h"
#include "gather/URLToGatherIDMap.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "mailbox/MailboxState.h"
#include "platform/Event.h"
#include "registration/ClientRegisterPlugIn.h"
#include "registration/ClientRegistration.h"
#include "relay/RelayHTTPRequester.h"

// The endpoint's log lines: at debug through the request's interface, with a prefix, control bytes
// escaped.
class PlugInLogFunctor : public GenericFunctor {
public:
  PlugInLogFunctor(const HTTPPlugInInterface& interface, const UStringRef<UTF8>& prefix)
      : interface_(interface), prefix_(prefix) {}
  void operator()(const UStringRef<UTF8>& text) override;

private:
  const HTTPPlugInInterface& interface_;
  CopiedUString<UTF8> prefix_;
};

class QRNGatherMirrorPlugIn : public HTTPPlugIn {
public:
  // The references must outlive the plug-in. Starts the gather thread; ThreadError when it cannot start.
  // Mailbox sites are answered from the mailbox state; certified names the computer of a connection's
  // verified client certificate (none without it).
  QRNGatherMirrorPlugIn(GatherOptionsManager& options, EventMaster& stop, URLToGatherIDMap& siteIDs,
                        GatherState& state, const RelayHTTPRequester& requester, MailboxState& mailbox,
                        const ClientRegistrationList& registrations, CertifiedComputerQuery certified = {});
  // Sets the stop event and joins the gather thread.
  ~QRNGatherMirrorPlugIn() override;

  // A bad Referer gets 401 and runs nothing. What a command throws, but a request abort, is logged at
  // debug and answered 500 with a fixed text: the diagnostic may name paths and internals.
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;

private:
  GatherOptionsManager& options_;
  EventMaster& stop_;
  URLToGatherIDMap& siteIDs_;
  GatherState& state_;
  const RelayHTTPRequester& requester_;
  MailboxState& mailbox_;
  const ClientRegistrationList& registrations_;
  CertifiedComputerQuery certified_;
  std::unique_ptr<GatherMainThread> gatherMain_;
};
