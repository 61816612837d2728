#pragma once

// The record the gather state keeps per site: what is committed (folder, version, many version), what is
// being gathered, the last request, what the parent is believed to hold, and the last outcome. The gather
// state serialises every call under its own lock, so nothing here locks. Only the committed part, the
// outcome and the last-requested time are stored ("GatherState.xml", gather/GatherStateFile.h); what is
// pending or expected is rebuilt after a start.

#include <cstdint>
#include <set>
#include <utility>

#include "core/Holders.h"
#include "core/ManyVersion.h"
#include "core/Time.h"
#include "core/UString.h"
#include "formats/SimpleXMLParserPL.h"
#include "formats/XMLWriterPL.h"
#include "gather/SiteGatherParams.h"
#include "gather/VersionOrCRC.h"
#include "platform/FileLocation.h"

// The name of the answer header that carries a site's mirror status to a child relay.
extern const char* const GatherStatusHeader;

// What the mirror endpoints report for a site.
struct GatherMirrorStatus {
  // 4 site available, 2 gather in progress, 18 error; 16 is the gather state's "no such site".
  using GatherStatus = uint32_t;

  CopiedUString<UTF8> message;
  GatherStatus status = 0;
  uint32_t committedVersion = 0;
  Instant time;
  Instant lastRequested;
};

class SiteGatherStatus {
public:
  enum GatherStatus : uint32_t { GatherPending = 0, GatherError = 1, GatherComplete = 2 };

  SiteGatherStatus() = default;

  // Adds the requested version to the pending ones and makes it the last request.
  void Start(const SiteGatherParams& params);
  void UpdateLastRequest(const SiteGatherParams& params) { InternalStart(params); }
  bool CurrentlyGathering(const VersionOrCRC& version) const { return pending_.count(version) != 0; }
  // GatherPending while any version is pending, whatever the state says.
  GatherStatus CurrentStatus() const noexcept;
  void ClearPendingState(const VersionOrCRC& version) { pending_.erase(version); }

  // The gather found nothing new: the committed fields and the message stay.
  void CompleteSameVersion(const VersionOrCRC& version);
  void Complete(uint32_t version, ConstManyVersionRef many, const VersionOrCRC& pending,
                const FileLocation& location);
  // A commit that ends no pending gather (a copy from elsewhere).
  void UpdateOnCopy(uint32_t version, ConstManyVersionRef many, const FileLocation& location) {
    InternalCompletion(version, many, location);
  }
  void UpdateManyVersion(ConstManyVersionRef many) {
    InternalCompletion(committedVersion_, many, committedLocation_);
  }
  // The message is kept without the user information of the URLs in it: it is stored and sent to children.
  void Failed(const UStringRef<UTF8>& message, const VersionOrCRC& version);
  void SetExpectedVersion(uint32_t version);
  void SetExpectedManyVersionCRC(uint32_t crc);
  void SetExpectedVersionQuery(bool value) noexcept { expectedVersionQuery_ = value; }
  // The gather state stamps its own clock's time before it asks the parent and restores it on failure.
  void SetExpectedVersionTime(Instant when) noexcept { expectedVersionTime_ = when; }
  void SetExpectedCRCTime(Instant when) noexcept { expectedCRCTime_ = when; }
  // For the gather state's requests: set when a gather of the site is asked for.
  void SetLastRequested(Instant when) noexcept { lastRequested_ = when; }

  SiteGatherParams GetLastRequest() const {
    return lastRequest_.IsNull() ? SiteGatherParams() : *lastRequest_;
  }
  GatherMirrorStatus GetMirrorStatus() const;

  // One "SiteStatus" element on its own line.
  void WriteXML(XMLWriterPL& writer, uint32_t siteID) const;
  // The site ID (0 when unusable) and the record. TextToTime's errors pass out for a bad LastRequestedTime;
  // the element's name is not looked at.
  static std::pair<uint32_t, SiteGatherStatus> LoadFromXML(const XMLElementPL& element);
  // The same in two steps, for a reader that fills its map in place (a record is large): the site ID, then
  // the record into a new one.
  static uint32_t SiteIDFromXML(const XMLElementPL& element);
  static void LoadFromXML(const XMLElementPL& element, SiteGatherStatus& record);

  const std::set<VersionOrCRC>& PendingVersions() const noexcept { return pending_; }
  GatherStatus State() const noexcept { return state_; }
  const FileLocation& CommittedLocation() const noexcept { return committedLocation_; }
  uint32_t CommittedVersion() const noexcept { return committedVersion_; }
  uint32_t CommittedManyVersionCRC() const noexcept { return committedManyVersionCRC_; }
  const ManyVersionOfSize<128u>& CommittedManyVersion() const noexcept { return committedManyVersion_; }
  uint32_t ExpectedVersion() const noexcept { return expectedVersion_; }
  uint32_t ExpectedManyVersionCRC() const noexcept { return expectedManyVersionCRC_; }
  Instant ExpectedVersionTime() const noexcept { return expectedVersionTime_; }
  Instant ExpectedCRCTime() const noexcept { return expectedCRCTime_; }
  bool ExpectedVersionQuery() const noexcept { return expectedVersionQuery_; }
  Instant LastCompleted() const noexcept { return lastCompleted_; }
  Instant LastRequested() const noexcept { return lastRequested_; }
  Instant LastFailed() const noexcept { return lastFailed_; }
  const CopiedUString<UTF8>& Message() const noexcept { return message_; }

private:
  void InternalStart(const SiteGatherParams& params) { lastRequest_.Reset(new SiteGatherParams(params)); }
  void InternalCompletion(uint32_t version, ConstManyVersionRef many, const FileLocation& location);

  std::set<VersionOrCRC> pending_;
  GatherStatus state_ = GatherPending;
  // Null for the all-zero request of a record never started: a request holds two 128-part versions, and a
  // relay loads thousands of records that have none.
  DuplicatingPtr<SiteGatherParams> lastRequest_;
  FileLocation committedLocation_;
  uint32_t committedVersion_ = 0;
  uint32_t committedManyVersionCRC_ = 0;
  ManyVersionOfSize<128u> committedManyVersion_;
  uint32_t expectedVersion_ = 0;
  uint32_t expectedManyVersionCRC_ = 0;
  Instant expectedVersionTime_;
  Instant expectedCRCTime_;
  bool expectedVersionQuery_ = false;
  Instant lastCompleted_;
  Instant lastRequested_;
  Instant lastFailed_;
  CopiedUString<UTF8> message_;
};

// The instant of TextToTime (whose errors pass out). The form the writer gives, "Sun, 09 Sep 2001 01:46:40
// +0000" from 1970 on, is read directly: the time language is most of the cost of reading a state file.
Instant ReadTimeText(const UStringRef<UTF8>& text);

// The text with the user information ("user:password@") of every "scheme://" URL in it removed. For a text
// with URLs among other words (an error message, a stored status); one URL alone takes URLForLog.
AutoUString<UTF8> WithoutURLUserInfo(const UStringRef<UTF8>& text);
