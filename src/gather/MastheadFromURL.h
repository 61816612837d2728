#pragma once

// The masthead that governs a gathered site, needed before its signed file list can be trusted. The
// process's masthead collection answers first; when it holds none for the site, the masthead files that the
// client and the server components keep on this machine are loaded one by one until one matches. Nothing is
// fetched over the network. Every masthead loaded on the way stays in the collection, so the next lookup
// finds it without touching the disk.
//
// No state of its own: gather threads may call it at once (the collection guards itself; two that miss at
// once may both load the same files). The environment is not read here: getenv on a gather thread would race
// with any setenv, so the masthead path is the one start-up read.

#include "core/DebuggableException.h"
#include "gather/GatherOptionsManager.h"
#include "net/URL.h"
#include "platform/FileLocation.h"
#include "sitefiles/FileListHeaderSet.h"
#include "sitefiles/STDFileList.h"
#include "trust/MastheadItem.h"

// No masthead governs the URL.
class NoMastheadMatchesURL : public DebuggableException {};

// Custom and operator sites are verified with the action site's masthead of the same server. The search:
// the collection; the file at clientMastheadFile ("QRNClientActionMastheadPath"; empty when unset);
// "*.?vdm" in the client's action-site folder, "*.*vdm" in "__Global" beside it, "*.?vdm" in "gather"
// inside the gather database data folder, each in byte order. Only enterprise, action-site and evaluation
// action-site mastheads are accepted. A file that fails to load is skipped; a folder that is missing is
// nothing found there. NoMastheadMatchesURL when the search ends without a match.
MastheadItem GetMastheadFromURL(const URL& url, const GatherOptionsManager& options,
                                const FileLocation& clientMastheadFile);
// With the variable as the process read it at start-up (DeploymentMastheadLocationAsRead).
MastheadItem GetMastheadFromURL(const URL& url, const GatherOptionsManager& options);

// Reads the site's signed file list with the signature policy of the site's kind over the signers of the
// masthead that governs it (custom sites: owner or user; others: the file-list policy, operator sites by
// their number). The reader's refusal, or NoMastheadMatchesURL, passes on.
void ParseAndVerifySiteFileList(const URL& site, const GatherOptionsManager& options,
                                const FileLocation& file, STDFileList& list, FileListHeaderSet& headers);
