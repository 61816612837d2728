/*
 * Assembles HTML by joining small helpers that each return one piece of markup, such as a heading,
 * a labelled line or a radio button. The section functions chain these pieces with the form token,
 * which goes into forms as a hidden field and into links as a query parameter. The site options
 * are the part that grows with the data, so their length is counted and reserved before they are
 * appended. Apart from the arguments, only the broadcast setting is read, and nothing is kept
 * between calls.
 */
#include "diagnostics/RelayDiagnosticsActionSections.h"

#include <string_view>

#include "config/RegistryImplementation.h"
#include "core/TextView.h"
#include "diagnostics/RelayDiagnosticsSettingsSections.h"
#include "gather/URLToGatherIDMap.h"

namespace {

using TextView::Ref;
using TextView::StdView;

// The hidden token field of a form; without a token, nothing.
std::string TokenField(const UStringRef<UTF8>& token) {
  // An empty token gives no markup at all, so callers join the result in without a test of their
  // own.
  if (token.IsEmpty())
    return {};
  // The value stands between double quotes in an attribute, hence the pass through
  // DiagnosticsText.
  return "<input type=\"hidden\" name=\"rdt\" value=\"" + DiagnosticsText(StdView(token)) + "\">";
}

// The token as a further query parameter of a link, percent-encoded ("+" would read as a blank).
std::string TokenParameter(const UStringRef<UTF8>& token) {
  if (token.IsEmpty())
    return {};
  // Indexed by a half byte, 0 to 15, so the digits must stay in this order.
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Written as "&amp;" because the text lands inside an href attribute, where the browser reads it
  // back as "&". It continues a query, so the link must already hold a "?" parameter.
  std::string out = "&amp;rdt=";
  // Unsigned, so a byte from 0x80 up stays positive; a negative value would index kHex out of
  // range below.
  for (const unsigned char c : StdView(token)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // For "+", which is 0x2B, the high half is 2 and the low half 11, giving "%2B"; a token
      // "a+b=" becomes "a%2Bb%3D".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Heading(std::string_view text) {
  return "<div class=\"sectiontitle\">" + std::string(text) + "</div><br>";
}

std::string FormTitle(std::string_view text) {
  return "<div class=\"formtitle\">" + std::string(text) + "<br></div><br>";
}

// Leaves two div elements open, so each use must be followed by the control and then kLineEnd. It
// is separate from Line for the site list, whose control is written in place rather than passed as
// a string.
std::string LineStart(std::string_view label) {
  return "<div class=\"formline\"><div class=\"formlabel\">" + std::string(label) +
         "</div><div class=\"forminput\">";
}

constexpr std::string_view kLineEnd = "</div></div>";

// The control is markup and goes in as it stands; a caller with outside text has to escape it
// first.
std::string Line(std::string_view label, std::string_view control) {
  return LineStart(label) + std::string(control) + std::string(kLineEnd);
}

std::string SubmitLine(std::string_view control) {
  return "<div class=\"formline\"><div class=\"formlabel\"></div><div class=\"formsubmit\">" +
         std::string(control) + "</div></div>";
}

// Neither name nor value is escaped, so both must be free of double quotes; the callers here pass
// fixed text.
std::string Hidden(std::string_view name, std::string_view value) {
  return "<INPUT TYPE=HIDDEN NAME=\"" + std::string(name) + "\" VALUE=\"" + std::string(value) + "\">";
}

// A disabled field is shown but left out when the browser submits the form, until a script enables
// it.
std::string TextField(std::string_view name, bool disabled, std::string_view value = "") {
  return "<INPUT TYPE=TEXT NAME=\"" + std::string(name) + "\" SIZE=25 VALUE=\"" + std::string(value) + "\"" +
         (disabled ? " DISABLED=\"true\"" : "") + ">";
}

// One radio button: the submitted value, the label beside it and the script call made on a click.
// The views own nothing, so they must refer to text that outlives the table, as the literals here
// do.
struct Choice {
  std::string_view value;
  std::string_view text;
  std::string_view onClick;
};

// The buttons share the name "Body", which makes them exclude each other within one form. None is
// preselected.
std::string Radio(const Choice& choice, bool disabled = false) {
  return "<INPUT TYPE=RADIO NAME=\"Body\" VALUE=\"" + std::string(choice.value) + "\" onClick=\"" +
         std::string(choice.onClick) + "\"" + (disabled ? " disabled" : "") + ">" + std::string(choice.text);
}

// The break goes between buttons and not after the last: seven choices get six. A caller that
// joins a group to other buttons adds the break itself.
template <std::size_t N>
std::string RadioGroup(const Choice (&choices)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i)
    out += Radio(choices[i]) + (i + 1 < N ? "<br>" : "");
  return out;
}

// The whole text must match, so "true" or "01" leaves broadcasting off. The value is read at each
// call, that is, each time the section is built.
bool BroadcastAllowed() {
  CopiedUString<UTF8> text;
  RegistryImplementation::ReadString(ConfigurationTypeClient, U8("QRNRelay"), U8("Notify"),
                                     U8("AllowExpensiveBroadcast"), text);
  return StdView(text.Ref()) == "1";
}

// Resolved by the browser against the page's own address: from
// "/cgi-bin/kventerprise/RelayDiagnostics.exe" two steps up reach the root, and from "/rd" the
// browser stops at the root, so both lead to "/rd-proxy".
constexpr std::string_view kProxy = "../../rd-proxy";

} // namespace

namespace {

void AppendSiteOptions(std::string& out, const std::map<CopiedUString<UTF8>, uint32_t>& sites) {
  static constexpr std::string_view kOpen = "<option>";
  static constexpr std::string_view kClose = "</option>";
  // Starts from what out already holds, since reserve takes a total and not an addition. For an
  // empty out and two URLs of 30 units this makes 2 × (8 + 30 + 9) = 94, and the reservation 94 +
  // 23 + 1024 = 1141.
  std::size_t size = out.size();
  for (const auto& site : sites)
    size += kOpen.size() + site.first.Ref().SizeInUnits() + kClose.size();
  // Escaping lengthens the URLs a little; the rest of the section follows.
  out.reserve(size + size / 4 + 1024);
  for (const auto& site : sites) {
    out += kOpen;
    AppendDiagnosticsText(out, StdView(site.first.Ref()));
    out += kClose;
  }
}

} // namespace

// Gives the bare options; the caller supplies the SELECT element around them.
std::string DiagnosticsSiteOptions(const std::map<CopiedUString<UTF8>, uint32_t>& sites) {
  std::string out;
  AppendSiteOptions(out, sites);
  return out;
}

std::string GatherActionSection(const URLToGatherIDMap* sites, const UStringRef<UTF8>& formToken) {
  // Only the last choice calls the enabling script function, because the version and CRC controls
  // further down start disabled.
  static constexpr Choice kChoices[] = {
      {"SiteContents", "Site Contents", "disableCRCandRequest(form)"},
      {"GetCurrentVersion", "Get Current Version", "disableCRCandRequest(form)"},
      {"GetParentsVersion", "Get Parents Version", "disableCRCandRequest(form)"},
      {"GatherLatestVersion", "Gather Latest Version", "disableCRCandRequest(form)"},
      {"GatherSpecifiedVersion", "Gather Specified Version", "enableCRCandRequest(form)"},
  };
  // Made once for both forms of the section; the status link takes the percent-encoded form
  // instead.
  const std::string token = TokenField(formToken);
  // Ends inside an open SELECT, which is closed after the options have been appended.
  std::string out =
      Heading("Site Gathering Information") + "<a href=\"" + std::string(kProxy) +
      "?RequestUrl=cgi-bin/kventerprise/QRNGatherMirrorNew.exe" + TokenParameter(formToken) +
      "\">Gather Status Page</a><br><br>"
      "<form action=\"" +
      std::string(kProxy) + "\" method=\"get\">" +
      Hidden("RequestUrl", "../../cgi-bin/kventerprise/QRNGatherMirrorNew.exe/-gatherall") + token +
      "<INPUT TYPE=SUBMIT VALUE=\"Gather All Sites\"></form>" + FormTitle("Vendik Site Requests") +
      "<form action=\"" + std::string(kProxy) + "\" method=\"get\">" +
      Hidden("RequestUrl", "../../cgi-bin/kventerprise/QRNGatherMirrorNew.exe") + token +
      Line("Request Type:", RadioGroup(kChoices)) + LineStart("Site URL:") + "<SELECT NAME=\"url\">";
  // The site list is most of the page: written in place from the map itself rather than from a copy.
  if (sites != nullptr) {
    static constexpr std::size_t kTags = std::string_view("<option></option>").size();
    std::size_t size = out.size();
    // This walk only sizes the reservation. Should the second walk meet other sites, the string
    // grows as needed and the list is still right.
    sites->ForEachSite([&size](const UStringRef<UTF8>& key, uint32_t) { size += kTags + key.SizeInUnits(); });
    // Escaping lengthens the URLs a little; the rest of the section follows.
    out.reserve(size + size / 4 + 1024);
    sites->ForEachSite([&out](const UStringRef<UTF8>& key, uint32_t) {
      out += "<option>";
      AppendDiagnosticsText(out, StdView(key));
      out += "</option>";
    });
  }
  // Written for a null map too, which leaves a valid list without options.
  out += "</SELECT>";
  // Closes the two elements that LineStart opened for "Site URL:".
  out += kLineEnd;
  out += Line("Version:", TextField("version", true)) +
         Line("UseCRC:",
              "<SELECT NAME=\"useCRC\" DISABLED=\"true\"><option>0</option><option>1</option></SELECT>") +
         "<br>" +
         SubmitLine("<INPUT TYPE=SUBMIT VALUE=\"Submit\" onClick=\"requestGatherSiteRequest(this.form)\">") +
         "</form><hr>";
  return out;
}

std::string ClientRegisterActionSection(const UStringRef<UTF8>& formToken) {
  // Each choice names the script function that sets the text fields for it: "DownloadAvailable"
  // calls the one for the action ID, "ResendReport" the one for the report fields. Those fields
  // start disabled, while the computer ID starts enabled.
  static constexpr Choice kSingle[] = {
      {"GatherAction", "Gather Actionsite", "disableSingleComputerFields(this.form)"},
      {"ForceRefresh", "Force Refresh", "disableSingleComputerFields(this.form)"},
      {"Register", "Force Registration", "disableSingleComputerFields(this.form)"},
      {"IsDescendant", "IsDescendant?", "disableSingleComputerFields(this.form)"},
      {"FetchCommands", "Fetch Client Commands", "disableSingleComputerFields(this.form)"},
      {"DownloadAvailable", "Downloads Available", "enableSingleComputerAcionIDField(this.form)"},
      {"ResendReport", "Resend Report", "enableSingleComputerResendReportFields(this.form)"},
  };
  // The all-computer choices are not one table, since whether "Force Refresh" is disabled is known
  // only at run time.
  static constexpr Choice kAllGather = {"GatherAction", "Gather Actionsite",
                                        "disableAllComputerFields(this.form)"};
  static constexpr Choice kAllRefresh = {"ForceRefresh", "Force Refresh",
                                         "disableAllComputerFields(this.form)"};
  static constexpr Choice kAllRest[] = {
      {"Register", "Force Registration", "disableAllComputerFields(this.form)"},
      {"DownloadAvailable", "Downloads Available", "enableAllComputerDownloadAvailableFields(this.form)"},
  };
  const std::string token = TokenField(formToken);
  const std::string allChoices =
      Radio(kAllGather) + "<br>" + Radio(kAllRefresh, !BroadcastAllowed()) + "<br>" + RadioGroup(kAllRest);
  // Both request groups use a pair of forms: one shows the choices, the other holds the hidden
  // fields, the token and the Submit button. The button hands its own form to the script. "Get
  // Computer ID" needs no script, as its endpoint's query is already part of RequestUrl, where
  // ProxyTargetURL splits it off.
  return Heading("Client Register") + "<form action=\"rd-proxy\" method=\"get\">" +
         Hidden("RequestUrl", "../../cgi-bin/kventerprise/ClientRegister.exe?RequestType=GetComputerID") +
         token + "<INPUT TYPE=SUBMIT VALUE=\"Get Computer ID\"></form>" +
         FormTitle("Single Computer Requests") + "<form ID=\"SingleComputerRequestsForm\">" +
         Line("Request Type:", RadioGroup(kSingle)) + Line("Computer ID: ", TextField("ComputerID", false)) +
         Line("Action ID: ", TextField("ActionID", true)) +
         Line("First Report Number: ", TextField("ReportNum1", true)) +
         Line("Last Report Number: ", TextField("ReportNum2", true)) + "</form>" + "<form action=\"" +
         std::string(kProxy) + "\" method=\"get\">" +
         Hidden("RequestUrl", "/cgi-bin/kventerprise/ClientRegister.exe") + Hidden("RequestType", "") +
         Hidden("Body", "") + Hidden("ComputerID", "") + Hidden("Argument", "") + Hidden("Argument2", "") +
         token +
         SubmitLine("<INPUT TYPE=SUBMIT VALUE=\"Submit\" "
                    "onClick=\"singleComputerClientRegisterRequest(this.form)\">") +
         "</form>" + FormTitle("All Computer Requests") + "<form ID=\"AllComputerRequestsForm\">" +
         Line("Request Type:", allChoices) + Line("Action ID: ", TextField("ActionID", true)) + "</form>" +
         "<form action=\"" + std::string(kProxy) + "\" method=\"get\">" +
         Hidden("RequestUrl", "/cgi-bin/kventerprise/ClientRegister.exe") +
         Hidden("RequestType", "NotifyAllClients") + Hidden("Body", "") + Hidden("Argument", "") +
         Hidden("Argument2", "") + token +
         SubmitLine(
             "<INPUT TYPE=SUBMIT VALUE=\"Submit\" onClick=\"allComputerClientRegisterRequest(this.form)\">") +
         "</form><hr>";
}

std::string DownloadActionSection(const UStringRef<UTF8>& formToken) {
  // Both status links share this text; the form below carries the same token as a hidden field.
  const std::string parameter = TokenParameter(formToken);
  // The form's button is of type BUTTON, which submits nothing by itself, so the request depends
  // on the script call in onClick.
  return Heading("Download Information") + "<a href=\"" + std::string(kProxy) +
         "?RequestUrl=cgi-bin/kventerprise/QRNMirrorRequest.exe" + parameter +
         "\">Download Status Page</a><br><br>"
         "<a href=\"" +
         std::string(kProxy) + "?RequestUrl=cgi-bin/kventerprise/QRNMirrorRequest.exe/-textreport" +
         parameter + "\">Download Status Text Page</a><br><br>" + FormTitle("Download Requests") +
         "<form action=\"../../\" method=\"get\">" + TokenField(formToken) +
         Line("Action ID:", TextField("ActionID", false)) + Line("Url ID:", TextField("UrlID", false, "1")) +
         "<br>" +
         SubmitLine("<INPUT TYPE=BUTTON VALUE=\"Gather Download Request\" "
                    "onClick=\"addRequestDownloadID(this.form)\">") +
         "</form><hr>";
}
