/*
 * Takes download states and error codes through their XML text in both directions, using one
 * helper that saves a value into an element and one that loads it from an element. Values and
 * texts outside the known set have to throw: InvalidDownloadStateStatus for states,
 * RequirementFailure for error codes.
 */
#include "downloads/DownloadXML.h"

#include <gtest/gtest.h>

#include <string>

#include "downloads/DownloadTargetText.h"
#include "formats/XMLElement.h"
#include "formats/XMLWriter.h"
#include "log/RequirementFailure.h"

namespace {

struct TextCollector : UTextReceiver<UTF8> {
  // Appends, so the text is complete however many pieces the writer delivers.
  void Receive(ConstArrayOf<uint8_t> units) override {
    text.append(reinterpret_cast<const char*>(units.begin()), units.Size());
  }
  std::string text;
};

UStringRef<UTF8> V(const std::string& s) {
  return UStringRef<UTF8>(reinterpret_cast<const uint8_t*>(s.data()),
                          reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

// What the value makes between the tags of an element "v".
template <class T>
std::string Saved(T value) {
  TextCollector out;
  XMLWriter w(out, XMLWriter::XMLFormatStyle{0});
  w.BeginDocument(XMLWriter::DeclareUTF8).BeginElement("v");
  XMLSave(w, value);
  w.EndDocument(XMLWriter::NoFinalLineBreak);
  // The 3 is the length of the start tag. For an element holding Generic, the cut runs from behind
  // that tag to the last end tag and yields Generic.
  const std::size_t start = out.text.find("<v>") + 3;
  return out.text.substr(start, out.text.rfind("</v>") - start);
}

template <class T>
T Loaded(const std::string& text) {
  XMLElement e(V("v"), {});
  e.AppendCharacters(V(text));
  T value{};
  XMLLoad(e, value);
  return value;
}

TEST(DownloadXML, StatesAreTheirTextsBothWays) {
  // States 0 to 6 have a text and 7 is the first value without one. DownloadStatusToText supplies
  // the expected text, so a renamed state needs no change in this loop.
  for (uint32_t i = 0; i <= 6; ++i) {
    const auto state = static_cast<DownloadStatus::State>(i);
    const std::string text = Saved(state);
    const AutoUString<UTF8> expected = DownloadStatusToText(state);
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(expected.Ref().begin()),
                                expected.Ref().SizeInUnits()));
    EXPECT_EQ(Loaded<DownloadStatus::State>(text), state);
  }
  EXPECT_THROW(Saved(static_cast<DownloadStatus::State>(7)), InvalidDownloadStateStatus);
  // The match is exact: other case, a trailing space, no text and extra letters are all refused.
  for (const char* other : {"new", "NEW ", "", "FAILEDX"})
    EXPECT_THROW(Loaded<DownloadStatus::State>(other), InvalidDownloadStateStatus) << other;
}

TEST(DownloadXML, ErrorCodesAreTheirNamesAndAnythingElseFailsTheRequirement) {
  const std::pair<DownloadError::DownloadErrorCode, const char*> codes[] = {
      {DownloadError::DownloadWhitelistFailure, "DownloadWhitelistFailure"},
      {DownloadError::RemovedFromCache, "RemovedFromCache"},
      {DownloadError::Generic, "Generic"}};
  for (const auto& [code, name] : codes) {
    EXPECT_EQ(Saved(code), name);
    EXPECT_EQ(Loaded<DownloadError::DownloadErrorCode>(name), code);
  }
  EXPECT_THROW(Saved(static_cast<DownloadError::DownloadErrorCode>(3)), RequirementFailure);
  // Digits are not accepted in place of a name.
  for (const char* other : {"generic", "Generic ", "", "2"})
    EXPECT_THROW(Loaded<DownloadError::DownloadErrorCode>(other), RequirementFailure) << other;
}

} // namespace
