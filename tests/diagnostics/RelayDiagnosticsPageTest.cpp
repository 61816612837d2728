// The pieces of the diagnostics page: the three short documents, the frame and its order, and the status
// information with real report settings, a real buffer directory and the process's fast-query stores.

#include "diagnostics/RelayDiagnosticsPage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "config/RegistryImplementation.h"
#include "config/SettingsTestSupport.h"
#include "crypto/CryptoTestSetUp.h"
#include "diagnostics/RelayDiagnosticsStatusPages.h"
#include "notify/SerializedFastQuestion.h"
#include "reports/PostResultsConfiguration.h"
#include "reports/fastquery/FastQuestionCollection.h"
#include "reports/fastquery/RawFastQuestionResultCollection.h"
#include "support/TextTestSupport.h"
#include "text/FloatText.h"

namespace {

using TestSupport::Ref;
using TestSupport::Str;

// Works for any text type whose AsConstData gives its bytes, and copies them into a std::string
// that gtest can compare and print.
template <class Text>
std::string Ascii(const Text& text) {
  const ConstData bytes = text.AsConstData();
  return std::string(reinterpret_cast<const char*>(bytes.Start()), bytes.Length());
}

// Compares the full documents, so a change of one character in a text is caught. The tabs in the
// first one belong to the expected output.
TEST(RelayDiagnosticsStatusPages, TheThreeDocumentsAreFixedTexts) {
  const std::string disabled = Str(RelayDiagnosticsDisabledOut().Ref());
  EXPECT_EQ(disabled, "<html>\t<head><title>RelayDiagnostics page is not enabled</title></head>\t<body>"
                      "RelayDiagnostics is not enabled.<br>To enable RelayDiagnostics and optionally set a "
                      "password to protect the page, see Kelvar Official Documentation.</body></html>");
  EXPECT_EQ(std::count(disabled.begin(), disabled.end(), '\t'), 2);
  EXPECT_EQ(
      Str(RelayDiagnosticsLockoutOut().Ref()),
      "<html><head><title>RelayDiagnostics Lockout</title></head><body><h1>RelayDiagnostics Lockout</h1>"
      "Too many failed login attempts. Try again later.</body></html>");
  EXPECT_EQ(
      Str(RelayDiagnosticsNotAuthenticated().Ref()),
      "<html><head><title>Relay Diagnostics Unavailable Informations</title></head><body><h1>Relay "
      "Diagnostics Unavailable Informations</h1>This Relay is an Authenticating Relay. This information is "
      "enabled only when the Relay Diagnostic is password protected.</body></html>");
}

TEST(RelayDiagnosticsPage, TheFrameKeepsTheSectionsInOrderAroundOneRule) {
  // The aggregate is filled by position, so each marker stands for the member at that place. The
  // frame must emit them as 1 to 8, the rule, then 9 to 13; two members swapped in the struct or
  // in the frame break the match.
  RelayDiagnosticsSections s{"[1]", "[2]", "[3]",  "[4]",  "[5]",  "[6]", "[7]",
                             "[8]", "[9]", "[10]", "[11]", "[12]", "[13]"};
  EXPECT_EQ(Str(RelayDiagnosticsFrame(s).Ref()),
            "<HTML><HEAD><TITLE>Relay Diagnostics</TITLE><LINK rel=\"stylesheet\" type=\"text/css\" "
            "href=\"../../Diagnostics/RelayDiagnostics.css\" /><SCRIPT type=\"text/javascript\" "
            "src=\"../../Diagnostics/RelayDiagnostics.js\"></SCRIPT></"
            "HEAD><BODY>[1][2][3][4][5][6][7][8]<hr>[9][10]"
            "[11][12][13]</BODY></HTML>");
  // Section texts go in as they are: a brace in them is no variable.
  s.title = "{version}";
  EXPECT_NE(Str(RelayDiagnosticsFrame(s).Ref()).find("<BODY>{version}[2]"), std::string::npos);
  EXPECT_EQ(Str(RelayDiagnosticsTitleSection().Ref()), "<div class=\"titletext\">Relay Diagnostics</div><div "
                                                       "class=\"versioninfo\">(Version: 10.0.5.50)</div>");
}

TEST(RelayDiagnosticsPage, PercentagesAsTheFloatWriterGivesThem) {
  // Rows without a text get their expectation from the float writer itself; the zero limits are
  // spelled out. A double divided by zero gives infinity for 7/0 and NaN for 0/0, and multiplying
  // by 100 changes neither, so no special case is needed for them.
  const struct {
    uint64_t value;
    uint64_t limit;
    const char* text;
  } cases[] = {
      {250, 1000, nullptr}, {1, 3, nullptr},     {524288, 1048576, nullptr},
      {0, 5, nullptr},      {7, 0, "+infinity"}, {0, 0, "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.limit));
    // The cast makes this a floating-point division. As integers, 250 / 1000 would already be 0
    // before the multiplication.
    const std::string expected =
        c.text != nullptr ? c.text
                          : Ascii(MakeAsciiFloatingPoint(static_cast<double>(c.value) / c.limit * 100, 0.01));
    EXPECT_EQ(DiagnosticsPercentage(c.value, c.limit), expected);
  }
  // Two results as literals, so that the rounding and the single decimal are pinned down and not
  // merely compared with the same writer.
  EXPECT_EQ(DiagnosticsPercentage(250, 1000), "25.0");
  EXPECT_EQ(DiagnosticsPercentage(524288, 1048576), "50.0");
}

// Each test gets its own settings root and storage directory, writes the settings it needs, then
// builds the section and searches it for whole lines made by Line.
class StatusInformationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { TestSupport::CryptoSetUp().SetUp(); }
  void SetUp() override {
    Setting(ConfigurationTypeNative, "Razedaredu Riraro", "GlobalOptions", "StoragePath", storage_.Path());
  }
  // Both collections belong to the process and outlive the fixture. A question left by one test
  // would show up in the queue sizes of the next, where zeros are expected.
  void TearDown() override {
    FastQuestionCollection::The().CleanUpQueues(Instant::Earliest(), 0);
    RawFastQuestionResultCollection::The().ClearCollection();
  }
  static void Setting(ConfigurationType type, const char* application, const char* section, const char* name,
                      const std::string& value) {
    ASSERT_TRUE(
        RegistryImplementation::WriteString(type, Ref(application), Ref(section), Ref(name), Ref(value)));
  }
  static void Report(const char* name, const std::string& value) {
    Setting(ConfigurationTypeNative, "Razedaredu Riraro", "PostResults", name, value);
  }
  // The configuration is made anew on each call, after the test has written its settings. The
  // forwarding directory is created before the section is built, and its path is kept so that a
  // test can add files to it afterwards.
  std::string Section() {
    PostResultsConfiguration configuration;
    forwarding_ = configuration.ForwardingDirectory().LibPath().CString();
    std::filesystem::create_directories(forwarding_);
    return Str(RelayDiagnosticsStatusInformationSection(configuration, counter_).Ref());
  }
  static std::string Line(const std::string& label, const std::string& value) {
    return "<div class=\"formline\"><div class=\"formlabel\">" + label + "</div><div class=\"forminput\">" +
           value + "</div></div>";
  }

  TestSupport::SettingsRoot settings_;
  TestSupport::TempDir storage_;
  BufferDirCounter counter_;
  std::string forwarding_;
};

TEST_F(StatusInformationTest, TheSectionWithDefaultsAndAnEmptyBuffer) {
  // The open-file limit depends on the machine, so it is asked for here and not written as a
  // literal. The cast to 32 bits is part of the expected format: on Linux an unlimited value, all
  // bits set, prints as 4294967295.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // One string for the entire section, which fixes the order of the lines, the default limits and
  // the spacing inside the brackets. Empty directories and queues against limits above zero give
  // "0.0%", never NaN.
  const std::string expected =
      "<div class=\"sectiontitle\">Relay Status Information</div><br>" +
      Line("PackDB File Size Limit:", "0.0% ( 0 / 3145728 Bytes )") +
      Line("PackDB File Count Limit:", "0.0% ( 0 / 10000 Files )") +
      Line("Max Open File Limit:", std::to_string(static_cast<uint32_t>(limit.rlim_cur)) + " Files ") +
      Line("Timeout for queries in queue:", "60 minutes") +
      Line("Size of queries in queue:", "0.0% ( 0 / 104857600 Bytes )") +
      Line("Size of results queue:", "0.0% ( 0 / 104857600 Bytes )") +
      "<br><BUTTON onClick=\"queryChannelEmptyQueues()\">Empty Query Queues</BUTTON><br><br><hr>";
  EXPECT_EQ(Section(), expected);
}

TEST_F(StatusInformationTest, CountsLimitsAndTheOverloadWarning) {
  Report("BufferDirectoryMaxCount", "4");
  Report("BufferDirectoryMaxSize", "1000");
  Setting(ConfigurationTypeClient, "QRNRelay", "Query", "MinTime", "5");
  Setting(ConfigurationTypeClient, "QRNRelay", "Query", "MemoryLimit", "1");
  // The queue size counts the text of the question: 524288 bytes against a MemoryLimit of 1, shown
  // as 1048576 bytes, is 50.0%.
  ASSERT_TRUE(FastQuestionCollection::The().AddFastQuestion(
      SerializedFastQuestion(9, 1, Ref(std::string(524288, 'q')), std::nullopt)));
  std::string section = Section();
  EXPECT_NE(section.find(Line("PackDB File Count Limit:", "0.0% ( 0 / 4 Files )")), std::string::npos);
  EXPECT_EQ(section.find("Warning!"), std::string::npos);
  EXPECT_NE(section.find(Line("Timeout for queries in queue:", "5 minutes")), std::string::npos);
  EXPECT_NE(section.find(Line("Size of queries in queue:", "50.0% ( 524288 / 1048576 Bytes )")),
            std::string::npos);

  // One file in the forwarding directory: a quarter of the count; then four, which is the limit.
  TestSupport::WriteFileBytes(forwarding_ + "/1", std::string(100, 'r'));
  // A new counter for each measurement, so the result cannot rest on what an earlier counter found
  // before the files were added.
  BufferDirCounter fresh;
  {
    PostResultsConfiguration configuration;
    section = Str(RelayDiagnosticsStatusInformationSection(configuration, fresh).Ref());
  }
  EXPECT_NE(section.find(Line("PackDB File Size Limit:", "10.0% ( 100 / 1000 Bytes )")), std::string::npos)
      << section;
  EXPECT_NE(section.find(Line("PackDB File Count Limit:", "25.0% ( 1 / 4 Files )")), std::string::npos);
  EXPECT_EQ(section.find("Warning!"), std::string::npos);
  // Three files of one byte bring the count to 4 of 4 while the size is just 103 of 1000 bytes.
  // The warning below is therefore caused by the count alone, and by reaching the limit, not by
  // passing it.
  for (int i = 2; i <= 4; ++i)
    TestSupport::WriteFileBytes(forwarding_ + "/" + std::to_string(i), "r");
  BufferDirCounter full;
  {
    PostResultsConfiguration configuration;
    section = Str(RelayDiagnosticsStatusInformationSection(configuration, full).Ref());
  }
  // The warning stands directly after the open-file line.
  const std::size_t openFiles = section.find("Max Open File Limit:");
  const std::size_t warning =
      section.find("<div class=\"warning\">Warning! The PackDB buffer directory is overloaded "
                   "and new posts will not be accepted.</div>");
  ASSERT_NE(warning, std::string::npos) << section;
  // The open-file line closes with "</div></div>", which is 12 characters long, so adding 12 gives
  // the position right behind it. Equality with the warning's position means that nothing stands
  // between the two.
  EXPECT_EQ(section.find("</div></div>", openFiles) + 12, warning);
}

TEST_F(StatusInformationTest, AZeroLimitShowsInfinityOrNaN) {
  Report("BufferDirectoryMaxSize", "0");
  Report("BufferDirectoryMaxCount", "0");
  // Called first because it also creates the forwarding directory, into which the next file is
  // written. With nothing stored, both the value and the limit are 0, which gives NaN; three bytes
  // against 0 give infinity.
  std::string section = Section();
  EXPECT_NE(section.find(Line("PackDB File Size Limit:", "NaN% ( 0 / 0 Bytes )")), std::string::npos)
      << section;
  TestSupport::WriteFileBytes(forwarding_ + "/1", "abc");
  BufferDirCounter fresh;
  PostResultsConfiguration configuration;
  section = Str(RelayDiagnosticsStatusInformationSection(configuration, fresh).Ref());
  EXPECT_NE(section.find(Line("PackDB File Size Limit:", "+infinity% ( 3 / 0 Bytes )")), std::string::npos)
      << section;
  EXPECT_NE(section.find(Line("PackDB File Count Limit:", "+infinity% ( 1 / 0 Files )")), std::string::npos);
}

TEST_F(StatusInformationTest, TheFormTokenIsAHiddenInputOfItsOwn) {
  // No token means no input element at all, so a page served without a session carries no empty
  // field. A token goes in unchanged, "+" and "/" included.
  EXPECT_EQ(DiagnosticsFormTokenInput(U8("")), "");
  EXPECT_EQ(DiagnosticsFormTokenInput(U8("a+/b")),
            "<input type=\"hidden\" id=\"rdt\" name=\"rdt\" value=\"a+/b\" />");
  const std::string page = Str(RelayDiagnosticsOut(counter_, counter_, U8("tok")).Ref());
  // The match spans the end of the status section, the input and the beginning of the next
  // section, which proves where the token stands as well as that it is there.
  EXPECT_NE(page.find("<br><br><hr><input type=\"hidden\" id=\"rdt\" name=\"rdt\" value=\"tok\" /><div "
                      "class=\"sectiontitle\">Site Gathering Information</div>"),
            std::string::npos)
      << page;
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 0);
}

} // namespace
