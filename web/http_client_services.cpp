// Media type kinds, the HTTP authentication dialog and its callback, the Digest response for the web
// server's check.
#include "web/http_client_services.h"

#include <mutex>
#include <string>

#include "platform/basalt/vmessage.h"
#include "platform/basalt/vtask.h"
#include "platform/nuvo/vhttp_client.h"
#include "platform/pigmo/vpicture.h"

using kelp::VString;

namespace {

// Lower-cases only the bytes A to Z of the UTF-8 text. Bytes of multi-byte characters are all 0x80
// or above, so they pass unchanged. Media type comparisons below therefore ignore ASCII case.
std::string LowerASCII(const VString& text) {
  std::string lower = text.ToUTF8();
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower;
}

// The two hooks may be installed from one thread while a request's thread reads them, so every
// access takes this mutex.
std::mutex gHooksMutex;
HTTPAuthenticationDialogShower gShower;             // guarded by gHooksMutex
std::function<kelp::VTask*()> gUserInterfaceTask;   // guarded by gHooksMutex

// Returns a copy taken under the lock, so the shower runs without holding gHooksMutex even while
// it keeps a modal dialog open.
HTTPAuthenticationDialogShower Shower() {
  std::lock_guard lock(gHooksMutex);
  return gShower;
}

// Runs _ShowDialog in the task that receives it.
class VShowDialogMessage : public kelp::VMessage {
 public:
  // The reference stays usable because RunModal keeps waiting on the dialog's fClosedEvent until
  // the dialog has closed.
  VShowDialogMessage(VHTTPAuthenticationDialog& dialog, void* parent) : fDialog(dialog), fParent(parent) {}

 protected:
  // Shown without an event loop: the receiving task already runs its own message loop, and the
  // dialog closes later through DoDialogClosed.
  void DoExecute() override { fDialog._ShowDialog(fParent, false); }

 private:
  VHTTPAuthenticationDialog& fDialog;
  void* fParent;
};

// The form variable names that DoDialogLoaded, DoDialogCanValidate and DoDialogClosed read and
// write; a shower's form must use the same names.
const VString kUserName("vusername"), kPassword("vpassword"), kRealm("vrealm"), kDomain("vdomain");

}  // namespace

// Order matters: "image/svg+xml" is an image because the image test comes first.
// "Application/Atom+XML; charset=utf-8" is lowered, matches "+xml", and so is text.
int32_t GetMimeTypeKind(const VString& mediaType) {
  std::string type = LowerASCII(mediaType);
  // rfind with position 0 only tests a match at the very start.
  auto begins = [&](const char* prefix) { return type.rfind(prefix, 0) == 0; };
  auto holds = [&](const char* part) { return type.find(part) != std::string::npos; };
  if (begins("image/")) return MIMETYPE_IMAGE;
  if (begins("text/") || holds("message/http") || holds("/json") || holds("/javascript") ||
      begins("application/xml") || holds("+xml") || begins("application/x-www-form-urlencoded"))
    return MIMETYPE_TEXT;
  return MIMETYPE_OTHER;
}

// Only the first bytes are checked; any input without one of the three signatures, including empty
// input, gives an empty type.
VString GetPictureMediaTypeOfBytes(std::string_view bytes) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) return VString("image/jpeg");
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return VString("image/png");
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return VString("image/gif");
  return VString();
}

// Outputs are cleared first, so on a false return the bytes and type are always empty.
bool ExtractBestPictureForWeb(const kelp::VPicture& picture, const VString& wishedTypes, std::string& outBytes,
                              VString& outType) {
  outBytes.clear();
  outType.Clear();
  VString own = GetPictureMediaTypeOfBytes(picture.GetBytes());
  // Unrecognised bytes fail before the wished list is read.
  if (own.IsEmpty()) return false;
  std::string wished = LowerASCII(wishedTypes);
  size_t start = 0;
  // The test uses <= so an empty last item after a trailing ';' is still read. "IMAGE/JPEG;
  // image/gif" becomes the items "image/jpeg" and "image/gif", and a GIF matches the second.
  while (start <= wished.size()) {
    size_t end = wished.find(';', start);
    std::string item = wished.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    // The own type is already lower case, so it compares directly with the lowered list. Only it
    // can match, so the first equal item ends the search.
    if (item == own.ToUTF8()) {
      outBytes = picture.GetBytes();
      outType = own;
      return true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

void SetHTTPAuthenticationDialogShower(HTTPAuthenticationDialogShower shower) {
  std::lock_guard lock(gHooksMutex);
  gShower = std::move(shower);
}

void SetHTTPAuthenticationUserInterfaceTask(std::function<kelp::VTask*()> retainTask) {
  std::lock_guard lock(gHooksMutex);
  gUserInterfaceTask = std::move(retainTask);
}

VHTTPAuthenticationDialog::VHTTPAuthenticationDialog(const VString& realm, const VString& domain)
    : fRealm(realm), fDomain(domain) {}

bool VHTTPAuthenticationDialog::RunModal(void* parentWindow) {
  kelp::VTask* current = kelp::VTask::GetCurrent();
  // A fiber or the main task shows the dialog itself, and the event loop runs until the dialog
  // closes, so fValidated is final on return.
  if (current->IsFiber() || current->IsMain()) {
    _ShowDialog(parentWindow, true);
    return fValidated;
  }
  kelp::VTask* userInterface = nullptr;
  {
    std::lock_guard lock(gHooksMutex);
    // The hook is called under the lock and returns a retained task, which is released once the
    // wait is over.
    if (gUserInterfaceTask) userInterface = gUserInterfaceTask();
  }
  // Without a user-interface task no dialog is shown, and the caller keeps its old credentials.
  if (!userInterface) return false;
  if (userInterface == current) {
    _ShowDialog(parentWindow, false);
  } else {
    auto message = kelp::VRefPtr<VShowDialogMessage>::Adopt(new VShowDialogMessage(*this, parentWindow));
    // If the message cannot be posted, the signal lets the Wait below return at once, with
    // fValidated still false.
    if (message->SendTo(userInterface) != kelp::VE_OK) fClosedEvent.Signal();  // never shown
  }
  fClosedEvent.Wait();
  userInterface->Release();
  return fValidated;
}

void VHTTPAuthenticationDialog::_ShowDialog(void* parentWindow, bool withEventLoop) {
  // A missing shower or one returning false closes the dialog unvalidated.
  HTTPAuthenticationDialogShower shower = Shower();
  // A dialog that cannot be shown closes at once, unvalidated: a waiting caller must not wait forever.
  if (!shower || !shower(*this, parentWindow, withEventLoop)) {
    fValidated = false;
    fClosedEvent.Signal();
  }
}

void VHTTPAuthenticationDialog::DoDialogLoaded(IHTTPAuthenticationForm& form) {
  form.SetVariable(kUserName, fUserName);
  form.SetVariable(kPassword, fPassword);
  form.SetVariable(kRealm, fRealm);
  form.SetVariable(kDomain, fDomain);
}

// An empty password is allowed; only the user name must be filled in.
bool VHTTPAuthenticationDialog::DoDialogCanValidate(const IHTTPAuthenticationForm& form) const {
  return !form.GetVariable(kUserName).IsEmpty();
}

// The credentials are stored before the signal, so RunModal's caller reads the final values once
// its wait ends.
void VHTTPAuthenticationDialog::DoDialogClosed(const IHTTPAuthenticationForm& form, bool validated) {
  fValidated = validated;
  if (validated) {
    fUserName = form.GetVariable(kUserName);
    fPassword = form.GetVariable(kPassword);
  }
  fClosedEvent.Signal();
}

void VQ7HTTPRequestAuthenticationDialogCallBack(kelp::VAuthInfos& record, void* parentWindow) {
  // When the dialog is not validated, the record keeps its previous user and password.
  VHTTPAuthenticationDialog dialog(record.GetRealm(), record.GetDomain());
  if (dialog.RunModal(parentWindow)) {
    record.SetUser(dialog.GetUserName());
    record.SetPassword(dialog.GetPassword());
  }
}

bool VDigestAuthentification::CalcDigestPasswordForUser(const VString& user, const VString& password,
                                                        const VString& realm, const VString& nonce,
                                                        const VString& uri, const VString& method, const VString& qop,
                                                        const VString& nonceCount, const VString& clientNonce,
                                                        const VString& algorithm, VString& outResponse) {
  return kelp::CalcDigestPasswordChallenge(user, password, realm, nonce, uri, method, qop, nonceCount, clientNonce,
                                           algorithm, outResponse);
}
