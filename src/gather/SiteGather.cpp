/*
 * Runs one gather of a site from listing to commit and turns its ending into a report to the
 * gather state. The free ProcessSiteGatherRequest builds a context and calls the method of the
 * same name, which signals its early endings by exceptions that the caller maps to outcomes. The
 * method fetches and verifies the listing, picks and locks the version's folder, fills it, then
 * commits it through the state. Nothing is recorded as successful until the folder is complete.
 */
#include "gather/SiteGather.h"

#include <atomic>
#include <string>
#include <string_view>

#include "core/TextView.h"
#include "gather/GatherOptionsManager.h"
#include "gather/GatherState.h"
#include "gather/GatherURLFetch.h"
#include "gather/MirrorDirectoryLock.h"
#include "gather/SiteGatherContext.h"
#include "gather/SiteVersionExpiry.h"
#include "log/RequirementFailure.h"
#include "net/GatherURLInfo.h"
#include "platform/FileItem.h"
#include "platform/FileLoop.h"
#include "platform/FileOperations.h"
#include "platform/NamedLogLine.h"
#include "platform/TemporaryFile.h"
#include "relay/DeploymentMastheadLocation.h"
#include "sitefiles/CompressedFile.h"
#include "sitefiles/MirroredSiteLocation.h"
#include "text/Exceptions.h"
#include "text/Format.h"
#include "text/ICUResult.h"
#include "trust/ComputersRevoked.h"
#include "trust/MastheadItem.h"
#include "trust/MastheadTypes.h"

namespace {

using TextView::Ref;

std::string Text(const UStringRef<UTF8>& text) {
  return std::string(TextView::StdView(text));
}

void Debug(const std::string& line) {
  WriteNamedLogLine(U8("debug"), Ref(line));
}

// Callers ask this first so that the text of a debug line is put together only when the line will
// be written.
bool DebugWanted() {
  return IsNamedLogLineWanted(U8("debug"));
}

FileLocation Child(const FileLocation& folder, const char* name) {
  return folder.Child(FileName(Ref(name)));
}

// Zero leaves the context's own retry wait in force. It is atomic because gathers run on threads
// of their own and may read it while it is being set.
std::atomic<unsigned long> gRetryWaitSeconds{0};

// A list with a zero many-version is handled as a single-version site throughout this code, and
// any other value takes the many-version path.
bool IsZero(ConstManyVersionRef version) {
  return version == ManyVersionZero();
}

// The deployment's action masthead, loaded and verified again at each use: the revocation list of an action
// site counts only when a signer of that masthead issued it.
class DeploymentActionMasthead : public ActionMastheadSource {
public:
  const PKCS7SignatureSet& LoadVerifiedSignatures() override {
    // The signatures are returned by reference out of masthead_, so this object has to outlive
    // their use, and a further call loads into the same member again.
    const FileLocation& location = DeploymentMastheadLocationAsRead();
    if (location.PathRef().IsEmpty())
      throw UnknownMastheadLocation();
    masthead_.Load(location, MastheadTypes::ActionSite | MastheadTypes::EvaluationActionSite);
    return masthead_.Signatures();
  }

private:
  MastheadItem masthead_;
};

// Whether the list names the file at its top level.
bool ListNamesTopLevelFile(const STDFileList& list, const char* name) {
  const std::string_view wanted(name);
  // The comparison is by exact bytes, so a name differing only in letter case does not count, nor
  // does the same name inside a subfolder, whose item has a non-empty path.
  for (const STDFileItem& item : list.entries)
    if (item.path.Ref().IsEmpty() && TextView::StdView(item.name.NameText().Ref()) == wanted)
      return true;
  return false;
}

} // namespace

void PrepareMirrorFolder(const FileLocation& folder) {
  UnixPlatform::UnixFileInfo info;
  if (info.Set(folder) == 0 && info.Exists()) {
    // Only files are removed here; a folder found by the loop is left in place.
    for (FileLoop loop(folder, U8(""), false); loop.Unfinished(); ++loop)
      if ((*loop).IsFile())
        ForceNonexistence((*loop).Location());
    return;
  }
  CreateReadableDirectoryTree(folder);
}

void SiteGatherContext::ProcessSiteGatherRequest() {
  // Removed with the context's scope whatever ends the gather.
  const TemporaryFileLocation listing;
  GetNewDirectoryListing(listing);

  STDFileList list(0);
  FileListHeaderSet headers;
  ParseAndVerifyFileList(listing, list, headers);
  const uint32_t version = list.version;
  const ManyVersionOfSize<128u> manyVersion = list.sourceVersions;
  const bool single = IsZero(manyVersion);

  // This comes before the version comparison below, which would otherwise measure the new list
  // against version numbers of the earlier epoch. The state is asked to reset only when the
  // headers carry the epoch flag.
  if (headers.UseActionSiteEpochFlag() &&
      state.MaybeResetActionSiteEpoch(request.siteID, headers.ActionSiteEpoch()))
    throw EpochReset();

  // A forced gather skips the comparison and goes on even with an equal or older list. Otherwise,
  // with version 7 committed, a list of version 7 or 6 ends here and one of version 8 goes on; a
  // many-version list ends here when the current many-version dominates it.
  if (request.forcedGather)
    listingCache.CleanupCorrupted();
  else if (single ? request.committedVersion >= version : Dominates(request.currentManyVersion, manyVersion))
    throw GatherFinishedEarly();

  const FileLocation content = options.GetContentLocation();
  siteFolder = MakeMirroredSiteLocation(content, request.siteID, version, manyVersion);
  // Declared at function scope so that the token lives through the download, the commit and the
  // expiry. It must be acquired before PrepareMirrorFolder, which deletes files in the folder. Any
  // failure to acquire it becomes GatherFilesInUse, which the caller answers with a later retry
  // instead of a failure.
  MirrorDirectoryLockToken token;
  try {
    token.AcquireLock(siteFolder);
  } catch (...) {
    throw GatherFilesInUse();
  }

  // Must stay ahead of PrepareMirrorFolder: without it an unforced gather could empty the very
  // folder that is committed. A forced gather passes and refills that folder.
  if (!request.forcedGather && state.GetCurrentLocation(request.siteID) == siteFolder) {
    if (DebugWanted())
      Debug(std::to_string(request.siteID) +
            ": GatherFinishedEarly.  Site location already committed: " + Text(siteFolder.PathRef()));
    throw GatherFinishedEarly();
  }

  PrepareMirrorFolder(siteFolder);
  const FileLocation sdirlist = Child(siteFolder, cSDirList);
  const FileLocation sdirlistc = Child(siteFolder, cSDirListC);
  if (single) {
    ForceCopyFile(listing, sdirlistc);
    UncompressFile(listing, sdirlist);
    ProcessSingleSite(list, headers);
  } else {
    // The many-version list is kept in the listing cache under its many-version, because sdirlist
    // and sdirlistc in the site folder are to hold the single-version list fetched below.
    ForceCopyFile(listing, listingCache.CompressedFileListLocation(manyVersion));
    UncompressFile(listing, listingCache.FileListLocation(manyVersion));
    ProcessManySite(list, headers);
    const AutoUString<UTF8> prefix = GetHTTPLocalURL();
    try {
      // The try covers the unpacking too, so a compressed list that arrives but cannot be
      // uncompressed also leads to the plain one. A failure of that second fetch is not caught
      // here and ends the gather. Either way both forms of the list end up in the folder.
      const URL url = MakeRelativeURLFromFileName(Ref(cSDirListC)) + singleFullSiteURL;
      GetURLUsingProperProtocolWithRetries(retryCount, retryWait, url, sdirlistc, prefix.Ref());
      UncompressFile(sdirlistc, sdirlist);
    } catch (...) {
      // A parent without the compressed list may still offer the plain one.
      const URL url = MakeRelativeURLFromFileName(Ref(cSDirList)) + singleFullSiteURL;
      GetURLUsingProperProtocolWithRetries(retryCount, retryWait, url, sdirlist, prefix.Ref());
      CompressFile(sdirlist, sdirlistc);
    }
    STDFileList singleList(0);
    FileListHeaderSet singleHeaders;
    // This list came by a request of its own, so it is verified separately and its version
    // compared with the first list's: 12 against 13 means the two do not describe the same
    // content.
    ParseAndVerifyFileList(sdirlist, singleList, singleHeaders);
    if (list.version != singleList.version)
      ShowRequirementFailure(__FILE__, __LINE__, "fileList.GetVersion() == singleFileList.GetVersion()");
    ProcessSingleSite(singleList, singleHeaders);
    listingCache.Cleanup(content, request.siteID, options.GetNumVersionsToServe());
  }

  // Done before the commit, so an exception from the revocation update keeps this version from
  // being reported as successful.
  if (GatherURLInfo(request.siteURL.Ref()).IsActionSite()) {
    DeploymentActionMasthead masthead;
    UpdateComputersRevokedCRL(ListNamesTopLevelFile(list, "ComputersRevoked.crl"), siteFolder, masthead);
  }

  state.SuccessfulSiteGather(request.siteID, U8("Gather successful."), version, manyVersion,
                             request.requestedVersion, siteFolder);

  // Old versions go only once this one is committed, counted back from what is committed now: expiring
  // before the commit, from this gather's own version, could delete a newer version another gather of the
  // site committed meanwhile. Folders still held by a gather stay (the expiry asks the register). The
  // outcome is reported already, so a failure here is only logged.
  if (single) {
    // An exception leaving this block would reach the caller's handlers and report a failed gather
    // after the success above.
    try {
      // When another gather has committed a different folder in the meantime, nothing is expired
      // here.
      if (state.GetCurrentLocation(request.siteID) == siteFolder) {
        const uint32_t keep =
            request.webUserInterface ? options.GetNumWebUIVersionsToServe() : options.GetNumVersionsToServe();
        RemoveExpiredSiteVersions(content, request.siteID, version, keep);
      }
    } catch (...) {
      WriteNamedLogLine(U8("critical"),
                        Ref("Unable to remove expired versions of site " + std::to_string(request.siteID) +
                            ": " + Text(MakeDiagnosticMessage().Ref())));
    }
  }
}

// The request is held by value, so the parameters that the context and the handlers refer to stay
// alive until this body returns.
void ProcessSiteGatherRequest(std::shared_ptr<SiteGatherParams> request, const GatherOptionsManager& options,
                              const UnixPlatform::Event& stop, GatherState& state,
                              const RelayHTTPRequester& requester) {
  // A thread body: whatever happens, including a failing outcome call, stays here.
  try {
    const SiteGatherParams& r = *request;
    if (DebugWanted())
      Debug("Beginning gather of site " + Text(r.siteURL.Ref()));
    try {
      const HashAlgorithms algorithms = AllowableHashAlgorithms::The().GetSignatureAlgorithms();
      SiteGatherContext context(r, options, stop, state, requester, algorithms);
      // Read once into a local, so the value tested is the value used, and a change during a
      // gather does not affect it.
      if (const unsigned long wait = gRetryWaitSeconds.load(); wait != 0)
        context.retryWait = wait;
      context.ProcessSiteGatherRequest();
    } catch (const GatherFilesInUse&) {
      // Reported as a retry, not a failure: the folder was locked elsewhere and nothing in it has
      // been touched.
      state.RetrySiteGather(r.siteID, r.requestedVersion,
                            U8("Files in use by some other process.  Will try again later."));
    } catch (const InvalidActionSiteEpoch&) {
      const std::string id = std::to_string(r.siteID);
      state.FailedSiteGather(
          r.siteID, r.requestedVersion,
          MakeUString(UFormat(U8("Discarding site (id {id}) because it has an invalid action site epoch."),
                              U8("Discarding site (id {id}) because it has an invalid action site epoch.")) +
                      Ref(id))
              .Ref());
    } catch (const EpochReset&) {
      // The reset forgot the site: there is no status left to report to.
    } catch (const GatherCancelled&) {
      state.FailedSiteGather(r.siteID, r.requestedVersion, U8("Gather cancelled by stop request."));
    } catch (const GatherFinishedEarly&) {
      // Reached both when the version comparison finds nothing newer and when the target folder is
      // already the committed one.
      state.GatheredSameVersion(r.siteID, r.requestedVersion, U8("Already have latest version of site."));
    } catch (const ICUResult&) {
      const std::string id = std::to_string(r.siteID);
      const AutoUString<UTF8> why = MakeDiagnosticMessage();
      static constexpr const char* kEncodingFailure =
          "WARNING: gathering attempt of site with id: {site} failed due to an encoding error. If forcibly "
          "gathered, this site version could result unreliable.{_crlf}{errorMsg}";
      state.FailedSiteGather(
          r.siteID, r.requestedVersion,
          MakeUString(UFormat(Ref(kEncodingFailure), Ref(kEncodingFailure)) + Ref(id) + why.Ref()).Ref());
    } catch (...) {
      state.FailedSiteGather(r.siteID, r.requestedVersion, MakeDiagnosticMessage().Ref());
    }
  } catch (...) {
    // An exception thrown inside one of the handlers above is not caught by its neighbours and
    // lands here. Logging can throw as well, hence the inner try, whose empty handler keeps
    // anything from leaving the thread body.
    try {
      WriteNamedLogLine(U8("critical"),
                        Ref("Site gather of site " + std::to_string(request->siteID) +
                            " could not report its outcome: " + Text(MakeDiagnosticMessage().Ref())));
    } catch (...) {
    }
  }
}

// Takes effect for gathers whose context is created afterwards; passing zero restores the
// context's own wait.
void SiteGatherTesting::SetRetryWaitSeconds(unsigned long seconds) noexcept {
  gRetryWaitSeconds = seconds;
}
