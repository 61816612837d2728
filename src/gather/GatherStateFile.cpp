#include "gather/GatherStateFile.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/Numerals.h"
#include "core/Streams.h"
#include "core/TextView.h"
#include "formats/SimpleXMLParserPL.h"
#include "formats/XMLWriterPL.h"
#include "gather/GatherFileReading.h"
#include "platform/NamedLogLine.h"
#include "text/TimeText.h"

namespace {

using TextView::Bytes;
using TextView::Ref;

using Attribute = Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>;

// Reads the records as their elements end instead of building the whole tree first: a state file of many
// sites would otherwise be held twice, as a tree and as records. The result is the tree's: a later root
// replaces an earlier one (and its records), only the last root's name counts, and the text of a record is
// what lies directly inside its element.
class StateReader : public XMLHandler {
public:
  StateReader(std::map<uint32_t, SiteGatherStatus>& statuses, TimeObject& epoch)
      : statuses_(statuses), epoch_(epoch) {}

  void StartElement(const UStringRef<UTF8>& name,
                    const std::vector<const XMLAttributePL*>& attributes) override {
    if (depth_ >= GatherFileReading::kMaxDepth)
      throw GatherFileReading::NestingTooDeep();
    ++depth_;
    if (depth_ == 1) {
      statuses_.clear();
      seenRoot_ = true;
      failed_ = false;
      rootNamed_ = EqualIgnoringCase<UTF8>(name, U8("GatherStatus"));
      epochText_.reset();
      for (const XMLAttributePL* a : attributes)
        if (EqualIgnoringCase<UTF8>(a->first.Ref(), U8("ActionSiteEpoch"))) {
          epochText_ = CopiedUString<UTF8>(a->second.Ref());
          break;
        }
    } else if (depth_ == 2) {
      element_.Reset(name, attributes);
    }
  }

  void EndElement(const UStringRef<UTF8>&) override {
    if (depth_ == 0)
      return;
    // A bad record fails the load only if its root is the last one.
    if (depth_ == 2 && rootNamed_ && !failed_) {
      try {
        const auto [at, added] = statuses_.try_emplace(SiteGatherStatus::SiteIDFromXML(element_));
        failed_ = !added;
        if (added)
          SiteGatherStatus::LoadFromXML(element_, at->second);
      } catch (...) {
        failed_ = true;
      }
    }
    --depth_;
  }

  void Characters(const UStringRef<UTF8>& text) override {
    if (depth_ == 2)
      element_.AppendText(text);
  }

  // After the last byte.
  void Finish() {
    if (depth_ != 0 || !seenRoot_ || !rootNamed_ || failed_)
      throw MalformedFile();
    epoch_ = epochText_ ? TextToTime(epochText_->Ref()) : TimeObject();
  }

private:
  std::map<uint32_t, SiteGatherStatus>& statuses_;
  TimeObject& epoch_;
  XMLElementPL element_{U8(""), std::vector<XMLAttributePL>()};
  std::optional<CopiedUString<UTF8>> epochText_;
  std::size_t depth_ = 0;
  bool seenRoot_ = false;
  bool rootNamed_ = false;
  bool failed_ = false;
};

void Load(const FileLocation& file, std::map<uint32_t, SiteGatherStatus>& statuses, TimeObject& epoch) {
  StateReader reader(statuses, epoch);
  SimpleXMLParserPL parser(reader);
  GatherFileReading::ParseFile(file, parser);
  reader.Finish();
}

} // namespace

void LoadGatherStateXmlFromDisk(const FileLocation& file, std::map<uint32_t, SiteGatherStatus>& statuses,
                                TimeObject& epoch) {
  if (!GatherFileReading::Exists(file)) {
    if (IsNamedLogLineWanted(U8("debug")))
      WriteNamedLogLine(U8("debug"), U8("No GatherState XML file found.  Starting with no state."));
    statuses.clear();
    return;
  }
  try {
    Load(file, statuses, epoch);
  } catch (...) {
    // Whatever went wrong (file, syntax, a time or a record), a part of the state is worse than none.
    WriteNamedLogLine(U8("critical"), U8("GatherState XML file corrupted.  Resetting all gather state."));
    statuses.clear();
    epoch = TimeObject();
  }
}

void WriteGatherStateXml(DataReceiver& out, const std::map<uint32_t, SiteGatherStatus>& statuses,
                         const TimeObject& epoch) {
  {
    LineFlattener lines(LineFlattener::crlf, out);
    XMLWriterPL writer(lines, XMLWriterPL::Indented);
    XMLAttributeListPL attributes;
    attributes.Append(Attribute(CopiedUString<UTF8>(U8("ActionSiteEpoch")),
                                CopiedUString<UTF8>(Ref(TimeToText(epoch).AsConstData()))));
    writer.BeginDocument(U8("GatherStatus"), attributes, NullOr<CopiedUString<UTF8>>());
    for (const auto& [id, status] : statuses)
      status.WriteXML(writer, id);
    writer.EndDocument();
  }
}

void WriteGatherStateXmlToDisk(const FileLocation& file, const std::map<uint32_t, SiteGatherStatus>& statuses,
                               const TimeObject& epoch) {
  GatherFileReading::ReplaceFile(file, [&](DataReceiver& out) { WriteGatherStateXml(out, statuses, epoch); });
}

uint32_t HighestSiteIDInGatherState(const FileLocation& file) noexcept {
  // Collects SiteID attributes as elements arrive, so that a file cut short still gives what it held.
  class Scanner : public GatherFileReading::TreeParser {
  public:
    void StartElement(const UStringRef<UTF8>& name,
                      const std::vector<const XMLAttributePL*>& attributes) override {
      if (OpenElements().size() == 1)
        for (const XMLAttributePL* a : attributes) {
          uint32_t id = 0;
          if (a->first.Ref() == U8("SiteID") &&
              TryReadAsciiDecimalNumeral(Bytes(a->second.Ref()), id) == ReadNumeralResult::Read)
            highest = std::max(highest, id);
        }
      GatherFileReading::TreeParser::StartElement(name, attributes);
    }
    uint32_t highest = 0;
  };
  Scanner scanner;
  try {
    if (GatherFileReading::Exists(file))
      GatherFileReading::ParseFile(file, scanner);
  } catch (...) {
  }
  return scanner.highest;
}
