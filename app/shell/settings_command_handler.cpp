// What the settings and standard-action commands ask of the running application: the current
// user's rights, the settings dialog (none without a display: answered as cancelled) and the
// standard actions the application object answers.
#include <map>

#include "app/shell/application.h"
#include "app/shell/quitting.h"
#include "commands/environment/settings_commands.h"
#include "platform/basalt/vstring.h"

namespace {

using kelp::VString;

class VApplicationSettingsCommandHandler final : public IQ7SettingsCommandHandler {
 public:
  bool IsCurrentUserAdmin() override {
    VQ7Application* application = VQ7Application::sSingleton;
    return !application || application->IsCurrentUserAdmin();
  }
  bool OpenSettingsDialog(const VString&, VQ7Database*, int32_t, bool) override { return false; }
  bool InvokeAction(const VString& action, bool) override {
    VQ7Application* application = VQ7Application::sSingleton;
    return application && application->IAH_InvokeAction(action);
  }
  bool GetActionState(const VString& action, bool, bool& outEnabled, bool& outVisible, bool& outChecked,
                      bool& outMixed, VString& outTitle) override {
    VQ7Application* application = VQ7Application::sSingleton;
    if (!application) return false;
    // The application puts the states of the actions it answers; one it takes back answers its
    // default, which for these actions is enabled.
    std::map<VString, bool> states{{action, false}};
    application->IAH_GetActionsStatus(states);
    auto found = states.find(action);
    const bool taken = found == states.end();
    if (!taken && !found->second) return false;
    outEnabled = outVisible = true;
    outChecked = outMixed = false;
    outTitle = VString();
    return true;
  }
  VString GetLocalizedActionName(const VString& action) override { return action; }
};

VApplicationSettingsCommandHandler sHandler;

}  // namespace

void InstallApplicationSettingsCommandHandler(bool install) {
  if (install) {
    SetSettingsCommandHandler(&sHandler);
  } else if (GetSettingsCommandHandler() == &sHandler) {
    SetSettingsCommandHandler(nullptr);
  }
}
