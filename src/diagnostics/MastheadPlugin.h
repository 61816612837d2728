#pragma once

// "masthead" (and "masthead/masthead.avdm"): the deployment's masthead as this relay holds it, the copy
// "ActionSite.avdm" of the action site version gathered last, else the deployment masthead file named by the
// environment (also before the action site's first gather). Served byte for byte, whatever the method, query
// or header fields: the endpoint neither parses nor checks it.
//
// The file is opened once and sent from that descriptor with the size it had at open, so a masthead
// replaced on disk meanwhile still goes out whole, old or new, never a mix.

#include "core/UString.h"
#include "httpserver/HTTPPlugIn.h"
#include "net/URL.h"

class GatherState;

class MastheadPlugin : public HTTPPlugIn {
public:
  // The action site's URL is the deployment's gather URL, fixed here; its folder is asked at each request.
  MastheadPlugin(GatherState& gatherState, const URL& actionSiteURL);

  void Run(std::unique_ptr<HTTPPlugInInterface> interface) override;

private:
  GatherState& gatherState_;
  CopiedUString<UTF8> actionSiteURL_;
};
