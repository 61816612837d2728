#include "gather/SiteGatherStatus.h"

#include <algorithm>
#include <cstring>
#include <optional>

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

bool SameName(const UStringRef<UTF8>& a, const UStringRef<UTF8>& b) {
  return a.SizeInUnits() == b.SizeInUnits() && std::equal(a.begin(), a.end(), b.begin());
}

// Where the authority after "://" ends: a path, query or fragment, or a byte no URL in running text holds.
bool EndsAuthority(uint8_t b) {
  return b == '/' || b == '?' || b == '#' || b <= ' ' || b == '"' || b == '\'' || b == '<' || b == '>';
}

// Two decimal digits at p, or -1.
int TwoDigits(const uint8_t* p) {
  if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
    return -1;
  return (p[0] - '0') * 10 + (p[1] - '0');
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar.
int64_t DaysFromEpoch(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = year / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The writer's form exactly ("Sun, 09 Sep 2001 01:46:40 +0000", year 1970 to 9999, every field in range and
// the day name right); nullopt for anything else, which TextToTime then judges.
std::optional<Instant> ReadWrittenTime(const UStringRef<UTF8>& text) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.SizeInUnits() != 31)
    return std::nullopt;
  const uint8_t* t = text.begin();
  if (t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t[25] != ' ' || std::memcmp(t + 26, "+0000", 5) != 0)
    return std::nullopt;
  const int day = TwoDigits(t + 5);
  const int century = TwoDigits(t + 12);
  const int yearInCentury = TwoDigits(t + 14);
  const int hour = TwoDigits(t + 17);
  const int minute = TwoDigits(t + 20);
  const int second = TwoDigits(t + 23);
  if (day < 1 || century < 19 || yearInCentury < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return std::nullopt;
  const int year = century * 100 + yearInCentury;
  int month = 0;
  while (month < 12 && std::memcmp(t + 8, kMonths + 3 * month, 3) != 0)
    ++month;
  ++month;
  if (year < 1970 || month > 12)
    return std::nullopt;
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0))
    return std::nullopt;
  const int64_t days = DaysFromEpoch(year, month, day);
  if (std::memcmp(t, kDays + 3 * ((days + 4) % 7), 3) != 0)
    return std::nullopt;
  return Instant::FromSeconds(days * 86400 + hour * 3600 + minute * 60 + second);
}

} // namespace

Instant ReadTimeText(const UStringRef<UTF8>& text) {
  if (const std::optional<Instant> written = ReadWrittenTime(text))
    return *written;
  return Instant(TextToTime(text));
}

void SiteGatherStatus::Start(const SiteGatherParams& params) {
  pending_.insert(params.requestedVersion);
  state_ = GatherPending;
  InternalStart(params);
}

SiteGatherStatus::GatherStatus SiteGatherStatus::CurrentStatus() const noexcept {
  return pending_.empty() ? state_ : GatherPending;
}

void SiteGatherStatus::CompleteSameVersion(const VersionOrCRC& version) {
  pending_.erase(version);
  state_ = GatherComplete;
  lastCompleted_ = Instant::Now();
}

void SiteGatherStatus::Complete(uint32_t version, ConstManyVersionRef many, const VersionOrCRC& pending,
                                const FileLocation& location) {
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
  committedManyVersionCRC_ = CRC(padded);
  committedManyVersion_ = padded;
  expectedVersion_ = version;
  expectedManyVersionCRC_ = committedManyVersionCRC_;
  lastCompleted_ = Instant::Now();
  message_ = CopiedUString<UTF8>();
  state_ = GatherComplete;
}

void SiteGatherStatus::Failed(const UStringRef<UTF8>& message, const VersionOrCRC& version) {
  pending_.erase(version);
  message_ = WithoutURLUserInfo(message).Ref();
  state_ = GatherError;
  lastFailed_ = Instant::Now();
}

void SiteGatherStatus::SetExpectedVersion(uint32_t version) {
  expectedVersion_ = version;
  expectedVersionTime_ = Instant::Now();
}

void SiteGatherStatus::SetExpectedManyVersionCRC(uint32_t crc) {
  expectedManyVersionCRC_ = crc;
  expectedCRCTime_ = Instant::Now();
}

GatherMirrorStatus SiteGatherStatus::GetMirrorStatus() const {
  GatherMirrorStatus status;
  status.committedVersion = committedVersion_;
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
    static const UStringRef<UTF8> kNames[Count] = {
        U8("SiteID"),           U8("ExpectedVersion"),      U8("CommittedLocation"),
        U8("CommittedVersion"), U8("CommittedManyVersion"), U8("Status"),
        U8("LastRequestedTime")};
    for (const XMLAttributePL& a : element.Attributes())
      for (std::size_t i = 0; i < Count; ++i)
        if (SameName(a.first.Ref(), kNames[i])) {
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

  AutoUString<UTF8> message = WithoutURLUserInfo(element.Text());
  if (SameName(statusText, U8("GatherComplete"))) {
    status.state_ = GatherComplete;
    message = AutoUString<UTF8>();
  } else if (SameName(statusText, U8("GatherPending"))) {
    status.state_ = GatherError;
    message += U8(" (Relay/RootServer shutdown while in GatherPending state.)");
  } else if (SameName(statusText, U8("GatherError"))) {
    status.state_ = GatherError;
  } else {
    status.state_ = GatherError;
    message += U8(" (Unrecognized gather state treated as GatherError.)");
  }
  status.message_ = message.Ref();
  status.lastRequested_ = ReadTimeText(a.values[RecordAttributes::LastRequestedTime]);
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
      out += UStringRef<UTF8>(copied, authority);
      copied = at + 1;
    }
    p = q - 1;
  }
  out += UStringRef<UTF8>(copied, end);
  return out;
}
