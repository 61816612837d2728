#pragma once

// The newer gather-mirror endpoint ("QRNGatherMirrorNew", "cgi-bin/kventerprise/QRNGatherMirrorNew.exe"): an
// operator or a tool has the relay gather sites from its parent ("-gatherall", "-gatherlatest",
// "-gatherversion") and reads the state of every gathered site (the status report). The last component of
// the request path names the command. Every answer is a whole HTTP response written through a ClientWriter,
// so the same code runs behind a connection, a test's writer or a fuzz target.
//
// The gather commands change state on a GET: the plug-in's Referer/Origin check is their only guard, and a
// request that fails it queues nothing.

#include <memory>

#include "core/UString.h"
#include "gather/GatherState.h"
#include "gather/QRNGatherMirrorPlugInCommands.h"
#include "gather/SiteGatherStatus.h"
#include "gather/URLToGatherIDMap.h"
#include "httpserver/CGIUtility.h"
#include "httpserver/ClientWriter.h"
#include "httpserver/HTTPPlugIn.h"
#include "httpserver/HTTPPlugInInterface.h"
#include "net/URL.h"

class RelayGatherMirrorNewPlugIn : public HTTPPlugIn {
public:
  // Neither reference is owned; both must outlive the plug-in.
  RelayGatherMirrorNewPlugIn(const URLToGatherIDMap& siteIDs, GatherState& state);

  // A bad Referer or Origin gets 401 and runs nothing.
  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;

private:
  const URLToGatherIDMap& siteIDs_;
  GatherState& state_;
};

// The request's command: the three gather words, letter case ignored, else the table. What a command
// throws, but a request abort, is answered 500 "Unhandled Exception" and its diagnostic text goes to log.
// Gathers queued before a failure stay queued.
void RunGatherMirrorNewRequest(ClientWriter& out, const URL& requestURL, GatherState& state,
                               const URLToGatherIDMap& siteIDs, GenericFunctor& log);

// The table dispatch of every other command: the lower-cased last path component, looked up exactly.
void HandleGatherMirrorNewCommand(const URL& requestURL, ClientWriter& out, const GatherState& state,
                                  const URLToGatherIDMap& siteIDs);

// A short HTML reply with "STATUS: {code}" and, unless status is 0, "x-qrn-gather-mirror-status:
// {status},{version}" among its headers.
bool HttpMsg(ClientWriter& out, const UStringRef<UTF8>& message, CGIUtility::HTTP_STATUS_CODE code,
             GatherMirrorStatus::GatherStatus status, unsigned int version);
// The same reply as plain text.
bool TextMsg(ClientWriter& out, const UStringRef<UTF8>& message, CGIUtility::HTTP_STATUS_CODE code,
             GatherMirrorStatus::GatherStatus status, unsigned int version);

// The HTML report of every site in the map: failed, ready and in-process sections in URL order. It has no
// Content-Length; the connection's close ends it. Write failures are ignored.
void WriteGatherStatusReport(ClientWriter& out, const GatherState& state, const URLToGatherIDMap& siteIDs);
