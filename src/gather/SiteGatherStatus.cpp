/*
 * Keeps the gather record of one site: what is committed, which version is expected, how the last
 * gather ended and which requested versions are still being worked on. Starting a gather adds its
 * version to the pending set, and completion or failure takes it out; while the set holds
 * anything, the status reads as pending whatever the last outcome was. The record is written as an
 * XML element and can be rebuilt from one, where a gather that was pending becomes an error. User
 * names and passwords in URLs are cut from failure messages before the record keeps them.
 */
#include "gather/SiteGatherStatus.h"

#include <algorithm>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "core/VersionChecksum.h"
#include "text/TimeText.h"

const char* const GatherStatusHeader = "x-qrn-gather-mirror-status";

namespace {

using TextView::Bytes;
using TextView::Ref;

using Attribute = Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>;

// 0 for the empty text and for anything but a decimal numeral of at most 32 bits.
bool ReadDecimal(const UStringRef<UTF8>& text, uint32_t& value) {
  return !text.IsEmpty() && TryReadAsciiDecimalNumeral(Bytes(text), value) == ReadNumeralResult::Read;
}

bool SameName(const UStringRef<UTF8>& a, const char* b) {
  const UStringRef<UTF8> wanted = Ref(b);
  // The sizes must be compared first, because this form of std::equal reads as many bytes of the
  // second text as the first one has. Case matters.
  return a.SizeInUnits() == wanted.SizeInUnits() && std::equal(a.begin(), a.end(), wanted.begin());
}

// Where the authority after "://" ends: a path, query or fragment, or a byte no URL in running text holds.
bool EndsAuthority(uint8_t b) {
  // The bytes are unsigned, so the test against the space catches spaces and control characters
  // but not the bytes of multi-byte UTF-8 characters.
  return b == '/' || b == '?' || b == '#' || b <= ' ' || b == '"' || b == '\'' || b == '<' || b == '>';
}

} // namespace

void SiteGatherStatus::Start(const SiteGatherParams& params) {
  // Asking twice for the same version is ended by one completion or failure, as erase removes
  // whatever equals it.
  pending_.insert(params.requestedVersion);
  state_ = GatherPending;
  InternalStart(params);
}

SiteGatherStatus::GatherStatus SiteGatherStatus::CurrentStatus() const noexcept {
  // With 5 and 6 requested, completing 5 sets state_ to GatherComplete, yet the answer stays
  // GatherPending until 6 ends too; if 6 then fails, it becomes GatherError.
  return pending_.empty() ? state_ : GatherPending;
}

void SiteGatherStatus::CompleteSameVersion(const VersionOrCRC& version) {
  // Only the outcome and its time change; the committed and expected versions and the location
  // stay as they were.
  pending_.erase(version);
  state_ = GatherComplete;
  lastCompleted_ = Instant::Now();
}

void SiteGatherStatus::Complete(uint32_t version, ConstManyVersionRef many, const VersionOrCRC& pending,
                                const FileLocation& location) {
  // The key is the version as it was requested, which may be empty or differ from the number
  // committed, so it is passed separately.
  pending_.erase(pending);
  InternalCompletion(version, many, location);
}

void SiteGatherStatus::InternalCompletion(uint32_t version, ConstManyVersionRef many,
                                          const FileLocation& location) {
  // The location may be this record's own: copy before anything is overwritten.
  const FileLocation committed = location;
  const ManyVersionOfSize<128u> padded(many);
  committedLocation_ = committed;
  committedVersion_ = version;
  // The checksum is taken over the padded form, the same form LoadFromXML takes it over, so both
  // ways of filling the record agree.
  committedManyVersionCRC_ = CRC(padded);
  committedManyVersion_ = padded;
  // What was just committed is also what is expected, so the two do not differ right after a
  // commit.
  expectedVersion_ = version;
  expectedManyVersionCRC_ = committedManyVersionCRC_;
  lastCompleted_ = Instant::Now();
  message_ = CopiedUString<UTF8>();
  state_ = GatherComplete;
}

void SiteGatherStatus::Failed(const UStringRef<UTF8>& message, const VersionOrCRC& version) {
  pending_.erase(version);
  // The message goes out through the mirror status and the XML, so it is cleaned before it is
  // stored. The committed version and location are left alone, and an earlier version stays on
  // record after a failure.
  message_ = WithoutURLUserInfo(message).Ref();
  state_ = GatherError;
  lastFailed_ = Instant::Now();
}

void SiteGatherStatus::SetExpectedVersion(uint32_t version) {
  expectedVersion_ = version;
  // The time moves even when the number is the same: it tells when the expectation was last set,
  // not when it last changed.
  expectedVersionTime_ = Instant::Now();
}

void SiteGatherStatus::SetExpectedManyVersionCRC(uint32_t crc) {
  expectedManyVersionCRC_ = crc;
  expectedCRCTime_ = Instant::Now();
}

GatherMirrorStatus SiteGatherStatus::GetMirrorStatus() const {
  GatherMirrorStatus status;
  status.committedVersion = committedVersion_;
  // Asks CurrentStatus, not state_, so an unfinished request outweighs an earlier completion or
  // failure.
  switch (CurrentStatus()) {
  case GatherComplete:
    status.status = 4;
    status.message = U8("Site available.");
    status.time = lastCompleted_;
    status.lastRequested = lastRequested_;
    break;
  case GatherPending:
    status.status = 2;
    status.message = U8("Gather in progress.");
    status.time = Instant::Now();
    status.lastRequested = lastRequested_;
    break;
  case GatherError:
    status.status = 18;
    status.message = message_;
    status.time = Instant::Now();
    break;
  default:
    status.status = 18;
    status.message = U8("Unknown error.");
    status.time = Instant::Now();
    break;
  }
  return status;
}

void SiteGatherStatus::WriteXML(XMLWriterPL& writer, uint32_t siteID) const {
  XMLAttributeListPL attributes;
  auto add = [&](const char* name, const UStringRef<UTF8>& value) {
    attributes.Append(Attribute(CopiedUString<UTF8>(Ref(name)), CopiedUString<UTF8>(value)));
  };
  add("SiteID", Ref(MakeAsciiDecimalNumeral(siteID, 1).AsConstData()));
  add("CommittedLocation", committedLocation_.PathRef());
  // The expected version is not written. On loading, its absence makes the expected version equal
  // the committed one.
  add("CommittedVersion", Ref(MakeAsciiDecimalNumeral(committedVersion_, 1).AsConstData()));
  add("CommittedManyVersion", Ref(ManyVersionToText(committedManyVersion_).AsConstData()));
  const GatherStatus current = CurrentStatus();
  add("Status", current == GatherPending    ? U8("GatherPending")
                : current == GatherComplete ? U8("GatherComplete")
                                            : U8("GatherError"));
  add("LastRequestedTime", Ref(TimeToText(lastRequested_, TimeZone(0)).AsConstData()));
  writer.BeginElement(U8("SiteStatus"), attributes);
  writer.WriteString(message_.Ref());
  writer.EndElement();
}

namespace {

// The attributes a record reads; a later one of the same name replaces an earlier, a missing one is empty.
struct RecordAttributes {
  enum : std::size_t {
    SiteID,
    ExpectedVersion,
    CommittedLocation,
    CommittedVersion,
    CommittedManyVersion,
    Status,
    LastRequestedTime,
    Count
  };

  explicit RecordAttributes(const XMLElementPL& element) {
    // The order must match the enumeration above, since the index of a name selects its slot.
    static const char* const kNames[Count] = {"SiteID",           "ExpectedVersion",      "CommittedLocation",
                                              "CommittedVersion", "CommittedManyVersion", "Status",
                                              "LastRequestedTime"};
    for (const XMLAttributePL& a : element.Attributes())
      for (std::size_t i = 0; i < Count; ++i)
        if (SameName(a.first.Ref(), kNames[i])) {
          // A view into the element's own text, so the element must outlive this object.
          values[i] = a.second.Ref();
          given[i] = true;
          break;
        }
  }

  UStringRef<UTF8> values[Count];
  bool given[Count] = {};
};

uint32_t SiteIDOf(const RecordAttributes& a) {
  uint32_t id = 0;
  return ReadDecimal(a.values[RecordAttributes::SiteID], id) ? id : 0;
}

} // namespace

std::pair<uint32_t, SiteGatherStatus> SiteGatherStatus::LoadFromXML(const XMLElementPL& element) {
  std::pair<uint32_t, SiteGatherStatus> loaded(SiteIDFromXML(element), SiteGatherStatus());
  LoadFromXML(element, loaded.second);
  return loaded;
}

uint32_t SiteGatherStatus::SiteIDFromXML(const XMLElementPL& element) {
  return SiteIDOf(RecordAttributes(element));
}

void SiteGatherStatus::LoadFromXML(const XMLElementPL& element, SiteGatherStatus& status) {
  const RecordAttributes a(element);
  const UStringRef<UTF8>& locationText = a.values[RecordAttributes::CommittedLocation];
  const UStringRef<UTF8>& manyText = a.values[RecordAttributes::CommittedManyVersion];
  const UStringRef<UTF8>& statusText = a.values[RecordAttributes::Status];

  // An empty location or many version leaves what the given record already held, whereas an
  // unreadable committed version is set to 0.
  if (!locationText.IsEmpty())
    status.committedLocation_ = FileLocation(locationText);
  if (!ReadDecimal(a.values[RecordAttributes::CommittedVersion], status.committedVersion_))
    status.committedVersion_ = 0;
  if (!manyText.IsEmpty())
    status.committedManyVersion_ = TextToManyVersion(Bytes(manyText));
  status.committedManyVersionCRC_ = CRC(status.committedManyVersion_);
  if (!a.given[RecordAttributes::ExpectedVersion] ||
      !ReadDecimal(a.values[RecordAttributes::ExpectedVersion], status.expectedVersion_))
    status.expectedVersion_ = status.committedVersion_;
  status.expectedManyVersionCRC_ = status.committedManyVersionCRC_;
  // Stale on purpose, so that the gather state asks the parent again.
  status.expectedVersionTime_ = Instant::Earliest();
  status.expectedCRCTime_ = Instant::Earliest();

  // Text from the XML is cleaned just as Failed cleans its messages.
  AutoUString<UTF8> message = WithoutURLUserInfo(element.Text());
  if (SameName(statusText, "GatherComplete")) {
    status.state_ = GatherComplete;
    message = AutoUString<UTF8>();
  } else if (SameName(statusText, "GatherPending")) {
    // Loading puts nothing into the pending set, so no completion would come to end a pending
    // state; an error is recorded instead.
    status.state_ = GatherError;
    message += U8(" (Relay/RootServer shutdown while in GatherPending state.)");
  } else if (SameName(statusText, "GatherError")) {
    status.state_ = GatherError;
  } else {
    status.state_ = GatherError;
    message += U8(" (Unrecognized gather state treated as GatherError.)");
  }
  status.message_ = message.Ref();
  status.lastRequested_ = Instant(TextToTime(a.values[RecordAttributes::LastRequestedTime]));
}

AutoUString<UTF8> WithoutURLUserInfo(const UStringRef<UTF8>& text) {
  AutoUString<UTF8> out;
  const uint8_t* copied = text.begin();
  const uint8_t* const end = text.end();
  for (const uint8_t* p = text.begin(); end - p >= 3; ++p) {
    if (p[0] != ':' || p[1] != '/' || p[2] != '/')
      continue;
    const uint8_t* const authority = p + 3;
    const uint8_t* q = authority;
    const uint8_t* at = nullptr;
    for (; q < end && !EndsAuthority(*q); ++q)
      if (*q == '@')
        at = q;
    if (at != nullptr) {
      // Copies up to and including the "//" and then moves the start of the next copy past the
      // '@', which drops what lies between them.
      out += UStringRef<UTF8>(copied, authority);
      copied = at + 1;
    }
    // The loop's own step then resumes at q, so the authority is not scanned again.
    p = q - 1;
  }
  // Adds what follows the last cut, or the entire text when nothing was cut.
  out += UStringRef<UTF8>(copied, end);
  return out;
}
