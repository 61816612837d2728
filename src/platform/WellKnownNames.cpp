#include "platform/WellKnownNames.h"

#include <mutex>

namespace {

// Constant-initialised (empty) views, filled by Initialize before any user can run.
#define QRN_DEFINE_WELL_KNOWN_STORAGE(name, text) UStringRef<UTF8> name##_storage;
QRN_WELL_KNOWN_NAMES(QRN_DEFINE_WELL_KNOWN_STORAGE)
QRN_UNREAD_WELL_KNOWN_NAMES(QRN_DEFINE_WELL_KNOWN_STORAGE)
#undef QRN_DEFINE_WELL_KNOWN_STORAGE

// Kept to this file.
[[maybe_unused]] UStringRef<UTF8> cRESERVED_FILENAME_ACTION_MASTHEAD;
[[maybe_unused]] UStringRef<UTF8> cRESERVED_FILENAME_DOWNLOADSTATUSCACHE;

std::once_flag initializeOnce;

} // namespace

#define QRN_BIND_WELL_KNOWN_NAME(name, text) const UStringRef<UTF8>& name = name##_storage;
QRN_WELL_KNOWN_NAMES(QRN_BIND_WELL_KNOWN_NAME)
QRN_UNREAD_WELL_KNOWN_NAMES(QRN_BIND_WELL_KNOWN_NAME)
#undef QRN_BIND_WELL_KNOWN_NAME

void WellKnownNamesDetail::Initialize() {
  std::call_once(initializeOnce, [] {
#define QRN_SET_WELL_KNOWN_NAME(name, text) name##_storage = U8(text);
    QRN_WELL_KNOWN_NAMES(QRN_SET_WELL_KNOWN_NAME)
    QRN_UNREAD_WELL_KNOWN_NAMES(QRN_SET_WELL_KNOWN_NAME)
#undef QRN_SET_WELL_KNOWN_NAME
    cRESERVED_FILENAME_ACTION_MASTHEAD = U8("__action.vdm");
    cRESERVED_FILENAME_DOWNLOADSTATUSCACHE = U8("DownloadStatusCache.db");
  });
}
