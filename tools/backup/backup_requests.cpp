// The backup requests of a client.
#include "tools/backup/backup_requests.h"

#include "platform/basalt/vstream.h"
#include "structure/q7_request.h"
#include "tools/backup/backup_settings.h"

namespace {

constexpr int16_t kRequestBackupSettings = 48;
constexpr int16_t kRequestLastRestore = 50;

}  // namespace

void xBackupGetServerBKinfo(kelp::VString* text) {
  StQ7Request request(kRequestBackupSettings);
  if (kelp::VStream* out = request->GetOutputStream()) out->PutByte(text ? 1 : 0);
  int16_t error = request->Send();
  kelp::VStream* in = request->GetInputStream();
  if (text) {
    // The text is read whatever the send answered; a failed request leaves it as it was.
    if (in) in->GetString(*text);
  } else if (error == 0 && in) {
    if (VBackupPref* pref = VBackupPref::Get()) {
      // Read into a copy, so that a reply cut short changes nothing.
      sBackupPref settings = pref->GetPrefs();
      if (settings.FromStream(in) == kelp::VE_OK) pref->GetPrefs() = settings;
    }
  }
}

void xBackupGetServerRTinfo() {
  StQ7Request request(kRequestLastRestore);
  request->Send();
  if (kelp::VStream* in = request->GetInputStream()) {
    VRestoreInfo info = gLastRestore;
    if (info.ReadFromStream(in) == kelp::VE_OK) gLastRestore = info;
  }
}
