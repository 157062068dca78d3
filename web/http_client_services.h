// What the HTTP client side shares with the rest of the program: the kind of a media type (text,
// image or other), the authentication callback that asks the user for credentials in a dialog, and
// the Digest response the web server's digest check computes.
//
// The dialog is the internal form "HTTPAuthentication", shown by whoever installs a dialog shower
// (SetHTTPAuthenticationDialogShower). Until one is installed (the program without a display) no
// dialog is shown: the callback leaves the credentials as they were, as if the user had cancelled,
// and the request goes on to fail with its 401.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/basalt/vstring.h"
#include "platform/basalt/vsync_event.h"

namespace kelp {
class VAuthInfos;
class VPicture;
class VTask;
}  // namespace kelp

// Media type kinds.
enum EMimeTypeKind : int32_t { MIMETYPE_OTHER = 1, MIMETYPE_TEXT = 2, MIMETYPE_IMAGE = 3 };

// The kind of a media type text (parameters such as "; charset=..." may follow it).
int32_t GetMimeTypeKind(const kelp::VString& mediaType);

// The media type of picture bytes by their signature ("image/jpeg", "image/png", "image/gif"); empty
// for other bytes.
kelp::VString GetPictureMediaTypeOfBytes(std::string_view bytes);
// The picture encoded in the best of the wished media types (separated by ";"): its own data when
// its type is among them (pictures are not converted here). False when none is possible.
bool ExtractBestPictureForWeb(const kelp::VPicture& picture, const kelp::VString& wishedTypes, std::string& outBytes,
                              kelp::VString& outType);

// The form variables of an open dialog, as the dialog's delegate reads and writes them.
class IHTTPAuthenticationForm {
 public:
  virtual ~IHTTPAuthenticationForm() = default;
  virtual void SetVariable(const kelp::VString& name, const kelp::VString& value) = 0;
  virtual kelp::VString GetVariable(const kelp::VString& name) const = 0;
};

// The authentication dialog of one request: realm and domain shown, user name and password entered.
class VHTTPAuthenticationDialog {
 public:
  VHTTPAuthenticationDialog(const kelp::VString& realm, const kelp::VString& domain);
  VHTTPAuthenticationDialog(const VHTTPAuthenticationDialog&) = delete;
  VHTTPAuthenticationDialog& operator=(const VHTTPAuthenticationDialog&) = delete;

  // Shows the dialog and waits until it is closed; true when the user validated it. From a
  // preemptive task the dialog is shown by the user-interface task while this one waits; without such
  // a task no dialog is shown.
  bool RunModal(void* parentWindow);

  // The delegate operations the shown dialog calls.
  void DoDialogLoaded(IHTTPAuthenticationForm& form);
  bool DoDialogCanValidate(const IHTTPAuthenticationForm& form) const;  // not with an empty user name
  void DoDialogClosed(const IHTTPAuthenticationForm& form, bool validated);

  const kelp::VString& GetRealm() const { return fRealm; }
  const kelp::VString& GetDomain() const { return fDomain; }
  const kelp::VString& GetUserName() const { return fUserName; }
  const kelp::VString& GetPassword() const { return fPassword; }
  bool IsValidated() const { return fValidated; }

  // Creates and shows the dialog through the installed shower; withEventLoop runs it until it
  // closes. When nothing can be shown the dialog counts as closed without validation at once.
  void _ShowDialog(void* parentWindow, bool withEventLoop);

 private:
  kelp::VString fRealm, fDomain, fUserName, fPassword;
  bool fValidated = false;
  kelp::VSyncEvent fClosedEvent;  // signalled once the dialog has closed
};

// Shows the dialog (the form "HTTPAuthentication" with the dialog as its delegate): true when it was
// shown. With withEventLoop it returns once the dialog closed; without, the dialog closes later in
// the showing task, calling DoDialogClosed.
using HTTPAuthenticationDialogShower =
    std::function<bool(VHTTPAuthenticationDialog& dialog, void* parentWindow, bool withEventLoop)>;
// Installed from above at start-up by the layer that has windows; an empty function removes it.
void SetHTTPAuthenticationDialogShower(HTTPAuthenticationDialogShower shower);
// The task preferred for the user interface (retained), or null; installed from above.
void SetHTTPAuthenticationUserInterfaceTask(std::function<kelp::VTask*()> retainTask);

// The authentication callback of the HTTP client: asks for credentials for the record's realm and
// domain, and fills the record's user name and password only when the user validated the dialog.
void VQ7HTTPRequestAuthenticationDialogCallBack(kelp::VAuthInfos& record, void* parentWindow);

// The Digest response for the web server's digest check (the network framework's computation, RFC
// 2617): user, password, realm, nonce, uri, method, qop, nonce count, client nonce, algorithm.
class VDigestAuthentification {
 public:
  static bool CalcDigestPasswordForUser(const kelp::VString& user, const kelp::VString& password,
                                        const kelp::VString& realm, const kelp::VString& nonce,
                                        const kelp::VString& uri, const kelp::VString& method,
                                        const kelp::VString& qop, const kelp::VString& nonceCount,
                                        const kelp::VString& clientNonce, const kelp::VString& algorithm,
                                        kelp::VString& outResponse);
};
