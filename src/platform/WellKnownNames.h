#pragma once
// The fixed file and folder names of the deployment's storage layout. Every component spells a name through
// these constants; none carries a "/": join them to a directory as a child name or append them to a name.
//
// Each constant is a view over a fixed text, set before first use by whichever static initialisation runs
// first (every source file that includes this header takes part), and never changed afterwards, so code
// that runs during static initialisation may use them too.
#include "core/Text.h"

// Names the system reads.
#define QRN_WELL_KNOWN_NAMES(X)                                                                              \
  X(cRESERVED_FILENAME_UIAPP, "XQRNClientUI")                                                                \
  X(cRESERVED_FILENAME_UITRIGGERAPP, "TriggerClientUI")                                                      \
  X(cRESERVED_DIRECTORY_UIREFERENCE, "Reference")                                                            \
  X(cRESERVED_CLIENT_KEYSTORAGE_DIR, "KeyStorage")                                                           \
  X(cRESERVED_CLIENT_KEYSTORAGE_KEY, "__ClientKey.pvk")                                                      \
  X(cRESERVED_CLIENT_KEYSTORAGE_CLIENT_CERTIFICATE, "__ClientCertificate.crt")                               \
  X(cRESERVED_CLIENT_KEYSTORAGE_CLIENTCA_CERTIFICATE, "__ClientCACertificate.crt")                           \
  X(cRESERVED_CLIENT_KEYSTORAGE_CLIENT_CERTIFICATE_LEGACY, "__ClientCertLegacy.crt")                         \
  X(cRESERVED_CLIENT_KEYSTORAGE_CLIENTCA_CERTIFICATE_LEGACY, "__ClientCACertLegacy.crt")                     \
  X(cRESERVED_DIRECTORY_DATA, "__QRNData")                                                                   \
  X(cRESERVED_DIRECTORY_UISUPPORT, "__UISupport")                                                            \
  X(cRESERVED_DIRECTORY_UICACHE, "__UICache")                                                                \
  X(cRESERVED_DIRECTORY_UISESSION, "__UISession")                                                            \
  X(cRESERVED_DIRECTORY_GLOBAL, "__Global")                                                                  \
  X(cRESERVED_FILENAME_GLOBAL_OPTIONS, "Options")                                                            \
  X(cRESERVED_FILENAME_TEMPORARY_BITMAP, "addsite.bmp")                                                      \
  X(cRESERVED_DIRECTORY_LOGGING, "Logs")                                                                     \
  X(cRESERVED_DIRECTORY_ACTIONHISTORY, "ActionHistory.db")                                                   \
  X(cRESERVED_DIRECTORY_POWERHISTORY, "PowerHistory.db")                                                     \
  X(cRESERVED_DIRECTORY_USERSETTINGS, "UserSettings.db")                                                     \
  X(cRESERVED_DIRECTORY_RELAYCHAIN, "RelayChain")                                                            \
  X(cRESERVED_PROFILE_TEMPNAME, "__ofile.htm")                                                               \
  X(cRESERVED_UIIMAGE_FILENAME, "_clientui.ico")                                                             \
  X(cRESERVED_FILENAME_COMPUTERS_REVOCATIONSLIST, "ComputersRevoked.crl")                                    \
  X(cRESERVED_MARKER, "__")                                                                                  \
  X(cRESERVED_EXCEPTION_PREFIX, "__ok")                                                                      \
  X(cRESERVED_EXTENSION, ".htm")                                                                             \
  X(cRESERVED_EXTENSION_LONG, ".html")                                                                       \
  X(cRESERVED_FILE_EXTENSION_TEXT, ".txt")                                                                   \
  X(cRESERVED_FILE_EXTENSION_ADVICE_FILE, ".vdf")                                                            \
  X(cRESERVED_FILE_EXTENSION_ADVICE_POOL, ".vdg")                                                            \
  X(cRESERVED_FILE_EXTENSION_SITE_DEFINITION, ".vdm")                                                        \
  X(cRESERVED_FILE_EXTENSION_SITE_LOG_FILE, ".log")                                                          \
  X(cRESERVED_FILE_EXTENSION_SITE_BACKUP_LOG_FILE, ".bkg")                                                   \
  X(cRESERVED_FILE_EXTENSION_NOTATION_TEMP, ".tmp")                                                          \
  X(cRESERVED_FILE_EXTENSION_NOTATION, ".dat")                                                               \
  X(cRESERVED_FILE_EXTENSION_DLL, ".so")                                                                     \
  X(cRESERVED_FILE_EXTENSION_SITE_DATA, "")                                                                  \
  X(cRESERVED_FILE_EXTENSION_PREFERENCES, "")                                                                \
  X(cRESERVED_FILE_EXTENSION_PROFILE, "")

// Names defined alongside the others that nothing in the system reads.
#define QRN_UNREAD_WELL_KNOWN_NAMES(X)                                                                       \
  X(cRESERVED_FILENAME_DEPLOY_MASTHEAD, "ActionSite.avdm")                                                   \
  X(cRESERVED_DIRECTORY_LIB, "QRNLib")                                                                       \
  X(cRESERVED_DIRECTORY_TQXLIB, "TQXLib")                                                                    \
  X(cRESERVED_CLIENT_KEYSTORAGE_CERT_REQUEST, "__ClientCertRequest.req")                                     \
  X(cRESERVED_CLIENT_KEYSTORAGE_CLIENT_CERTIFICATE_CHAIN, "__ClientCertificateChain.crt")                    \
  X(cRESERVED_FILENAME_REPORT, "__report")                                                                   \
  X(cRESERVED_FAST_EVAL_FILENAME_REPORT, "__fasteval_report")                                                \
  X(cRESERVED_FILENAME_ENCRYPTED_REPORT, "__encrypted_report")                                               \
  X(cRESERVED_FILENAME_RELAYLIST, "Relays.dat")                                                              \
  X(cRESERVED_FILENAME_REVOCATIONSTORE, "__revocations")                                                     \
  X(cRESERVED_FILENAME_REVOCATIONLIST, "Revocations.crl")                                                    \
  X(cRESERVED_FILENAME_REVOCATIONDAT, "Revocations.dat")                                                     \
  X(cRESERVED_FILENAME_FULL_REPORT_NEEDED, "__fullReportNeeded")                                             \
  X(cRESERVED_FILENAME_REPORT_SEQUENCE_DATA, "ReportSequenceData")                                           \
  X(cRESERVED_USAGE_DIRECTORY_STATISTICS, "UsageData")                                                       \
  X(cRESERVED_TECH_SUPPRT_SITE_NAME, "Kelvar")                                                               \
  X(cRESERVED_SITE_ICONFILENAME, "siteicon.bmp")                                                             \
  X(cRESERVED_SITE_ICONFILENAME_SMALL, "siteicos.bmp")                                                       \
  X(cRESERVED_SITE_ICONFILENAME_LARGE, "siteicol.bmp")                                                       \
  X(cRESERVED_PROFILE_FILENAME, "Profile.htm")                                                               \
  X(cRESERVED_APPEND_FILENAME, "__appendfile")                                                               \
  X(cRESERVED_CREATE_FILENAME, "__createfile")                                                               \
  X(cRESERVED_CERTIFICATES_FILENAME, "CertStore.dat")                                                        \
  X(cRESERVED_DIRECTORY_DOWNLOAD, "__Download")                                                              \
  X(cRESERVED_DIRECTORY_DEBUGDOWNLOAD, "__DebugDownload")                                                    \
  X(cRESERVED_DIRECTORY_CACHE, "__Cache")                                                                    \
  X(cRESERVED_DIRECTORY_PEERCACHE, "__PeerCache")                                                            \
  X(cRESERVED_DIRECTORY_PLUGINS, "__Plugins")                                                                \
  X(cRESERVED_DIRECTORY_COMPLIANCE_DOCS, "__Compliance")                                                     \
  X(cRESERVED_DIRECTORY_LOCAL, "__Local")                                                                    \
  X(cRESERVED_DIRECTORY_NOTATIONS, "Tmp")                                                                    \
  X(cRESERVED_DIRECTORY_GATHERING, "Get")                                                                    \
  X(cRESERVED_SITE_FILELIST, "FileList")                                                                     \
  X(cRESERVED_SITE_FILELIST_NEW, "FileLNew")                                                                 \
  X(cRESERVED_SITE_MASTHEAD, "Masthead")                                                                     \
  X(cRESERVED_SITE_ALTERNATE_MASTHEAD, "masthead")                                                           \
  X(cRESERVED_SITE_DELETED_STORE, "Deleted")                                                                 \
  X(cRESERVED_SITE_SITEDATA, "SiteData")                                                                     \
  X(cRESERVED_SITE_SITEDATATEMP, "SiteTemp")                                                                 \
  X(cRESERVED_SITE_SITEDATA_DB, "SiteData.db")                                                               \
  X(cRESERVED_SITE_PROFILE, "SiteVars")                                                                      \
  X(cRESERVED_DELETE_PREFIX, "__del")                                                                        \
  X(cRESERVED_FILE_EXTENSION_QNA_FILE, ".qna")                                                               \
  X(cRESERVED_COMPANY_NAME, "Kelvar")

#define QRN_DECLARE_WELL_KNOWN_NAME(name, text) extern const UStringRef<UTF8>& name;
QRN_WELL_KNOWN_NAMES(QRN_DECLARE_WELL_KNOWN_NAME)
QRN_UNREAD_WELL_KNOWN_NAMES(QRN_DECLARE_WELL_KNOWN_NAME)
#undef QRN_DECLARE_WELL_KNOWN_NAME

namespace WellKnownNamesDetail {
// Sets every constant once; later calls do nothing.
void Initialize();
struct Initializer {
  Initializer() { Initialize(); }
};
// One per source file that includes this header, so the names are set before that file's own statics.
static const Initializer initializer;
} // namespace WellKnownNamesDetail
