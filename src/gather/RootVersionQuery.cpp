/*
 * Asks the parent relay for the root's version of a site and falls back to the gather state when
 * that fails.
 */
#include "gather/RootVersionQuery.h"

#include <string>

#include "core/Numerals.h"
#include "core/TextView.h"
#include "gather/ParentVersionQuery.h"
#include "gather/SiteGatherStatus.h"
#include "platform/NamedLogLine.h"
#include "text/Exceptions.h"
#include "text/LogEscaping.h"

uint32_t GetCurrentVersionFromRoot(const URL& url, bool useCRC, const GatherState& state,
                                   const RelayHTTPRequester& requester) {
  try {
    const AutoUString<UTF8> value =
        RequestVersionFromParent(url, "-rootversion", "x-qrn-rootserver-siteversion", useCRC, requester);
    // Parsed inside the try, so an answer that cannot be read as a number also leads to the
    // fall-back.
    return ReadAsciiDecimalNumeral(TextView::Bytes(value.Ref()));
  } catch (...) {
    if (IsNamedLogLineWanted(U8("critical")))
      WriteNamedLogLine(U8("critical"),
                        TextView::Ref("GetCurrentVersionFromRoot Error: " +
                                      EscapeForLog(WithoutURLUserInfo(MakeDiagnosticMessage().Ref()).Ref())));
  }
  // Reached only after a caught failure, and outside the try, so an exception from here goes to
  // the caller.
  return useCRC ? state.GetExpectedManyVersionCRCOfSite(url, false)
                : state.GetExpectedVersionOfSite(url, false);
}
