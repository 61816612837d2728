#pragma once

// One gather request as it is queued and handed to a gather thread: which site, what it held when the
// request was made, what is asked for, and the flags that tell one kind of request from another. A plain
// value, copied into the site's status as its last request.

#include <cstdint>

#include "core/ManyVersion.h"
#include "core/Time.h"
#include "core/UString.h"
#include "gather/VersionOrCRC.h"

struct SiteGatherParams {
  uint32_t siteID = 0;
  // The site's committed version when the request was made; 0 for a site without status.
  uint32_t committedVersion = 0;
  // Empty when no particular version is asked for.
  VersionOrCRC requestedVersion;
  // The site's committed many version when the request was made.
  ManyVersionOfSize<128u> currentManyVersion;
  CopiedUString<UTF8> siteURL;
  TimeObject actionSiteEpoch;
  // The deployment masthead's serial number for requests made from the masthead, else 0.
  uint32_t deploymentSerialNumber = 0;
  // A site version the request carries; the listing request asks for the larger of this and the committed
  // version.
  uint32_t requestVersion = 0;
  ManyVersionOfSize<128u> requestedManyVersion;
  // Goes on when the version is already committed, cleaning the site's corrupted cache entries first.
  bool forcedGather = false;
  // Gathered for the web user interface, which keeps its own number of versions.
  bool webUserInterface = false;
  bool unsubscribe = false;
  bool repair = false;
  // For a site that only a client has named and the relay never had: it waits behind every other request.
  bool clientNamed = false;
};
