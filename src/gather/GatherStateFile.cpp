#include "gather/GatherStateFile.h"

#include <algorithm>
#include <utility>

#include "core/Numerals.h"
#include "core/Streams.h"
#include "core/TextView.h"
#include "formats/XMLWriterPL.h"
#include "gather/GatherFileReading.h"
#include "platform/NamedLogLine.h"
#include "text/TimeText.h"

namespace {

using TextView::Bytes;
using TextView::Ref;

using Attribute = Pair<CopiedUString<UTF8>, CopiedUString<UTF8>>;

void Load(const FileLocation& file, std::map<uint32_t, SiteGatherStatus>& statuses, TimeObject& epoch) {
  GatherFileReading::TreeParser parser;
  GatherFileReading::ParseFile(file, parser);
  const XMLElementPL* root = parser.Root();
  if (!parser.OpenElements().empty() || root == nullptr ||
      !EqualIgnoringCase<UTF8>(root->Name(), U8("GatherStatus")))
    throw MalformedFile();
  epoch = root->HasAttribute(U8("ActionSiteEpoch")) ? TextToTime(root->GetAttribute(U8("ActionSiteEpoch")))
                                                    : TimeObject();
  for (const XMLElementPL& element : root->GetElementList()) {
    auto [id, status] = SiteGatherStatus::LoadFromXML(element);
    if (!statuses.emplace(id, std::move(status)).second)
      throw MalformedFile();
  }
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
