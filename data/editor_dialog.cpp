// The editors' dialogs without a display: form variables, the delegate's calls and scripted persons.
#include "data/editor_dialog.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "core/text/localization_manager.h"

namespace {

// A process-wide queue of scripts, one taken by each RunModal, together with the number of runs
// and the last form's name.
struct Scripts {
  std::mutex mutex;  // guards the fields below
  std::deque<EditorDialogScript> next;
  int32_t runs = 0;
  kelp::VString lastForm;
};

Scripts& TheScripts() {
  // A function-local static, built on first use and shared by all dialogs.
  static Scripts scripts;
  return scripts;
}

// One database for all dialogs, read and written atomically without the scripts' mutex.
std::atomic<VQ7Database*> sDialogsDatabase{nullptr};

}  // namespace

void VEditorDialog::SetDialogsDatabase(VQ7Database* database) { sDialogsDatabase.store(database); }
VQ7Database* VEditorDialog::GetDialogsDatabase() { return sDialogsDatabase.load(); }

VEditorDialog::VEditorDialog(const kelp::VString& formName, IEditorDialogDelegate* delegate)
    : fFormName(formName), fDelegate(delegate) {}

// A name never set reads as empty text, and GetLong answers 0 for one.
kelp::VString VEditorDialog::GetText(const kelp::VString& name) const {
  auto found = fTexts.find(name);
  return found == fTexts.end() ? kelp::VString() : found->second;
}

int32_t VEditorDialog::GetLong(const kelp::VString& name) const {
  auto found = fLongs.find(name);
  return found == fLongs.end() ? 0 : found->second;
}

// The disabled names are checked by Press and by RunModal, which needs "bOK" enabled to validate.
void VEditorDialog::SetEnabled(const kelp::VString& name, bool enabled) {
  if (enabled)
    fDisabled.erase(name);
  else
    fDisabled.insert(name);
}

// The text is set before the delegate is told, so DoObjectAfterEdit sees the new text.
void VEditorDialog::Type(const kelp::VString& object, const kelp::VString& text) {
  SetText(object, text);
  if (fDelegate) fDelegate->DoObjectAfterEdit(*this, object);
}

void VEditorDialog::Press(const kelp::VString& action) {
  if (fDelegate && IsEnabled(action)) fDelegate->DoUserAction(*this, action);
}

std::vector<kelp::VString> VEditorDialog::GetTextArray(const kelp::VString& name) const {
  auto found = fArrays.find(name);
  return found == fArrays.end() ? std::vector<kelp::VString>() : found->second;
}

void wFillFieldListKind(VEditorDialog& dialog, const kelp::VString& name, eFieldListKind kind) {
  static const char* const kFallbacks[] = {"Fields of the table", "Fields and related fields", "All tables"};
  std::vector<kelp::VString> texts(3);
  // Items 1 to 3 of resource 868 fill the list, and each falls back to its English text. The
  // list's selected value is then set to kind.
  for (int32_t i = 1; i <= 3; ++i) GetApplicationResourceString(868, i, texts[size_t(i - 1)], kFallbacks[i - 1]);
  dialog.SetTextArray(name, std::move(texts));
  dialog.SetLong(name, kind);
}

namespace {
std::atomic<EscapeFlagWriter> sEscapeFlagWriter{nullptr};
}  // namespace

void SetEscapeFlagWriter(EscapeFlagWriter writer) { sEscapeFlagWriter.store(writer); }

void SetEscapeFlag(bool cancelled) {
  // Without a registered writer the flag is ignored.
  if (EscapeFlagWriter writer = sEscapeFlagWriter.load()) writer(cancelled);
}

// The next script is taken under the lock, and the lock is released before the delegate and the
// script run, so they may call ScriptNextRun without deadlock. Every run is counted, even one with
// no script. Without a script the dialog closes as cancelled. The delegate hears loaded, will-show
// and closed in that order.
bool VEditorDialog::RunModal() {
  EditorDialogScript script;
  {
    Scripts& scripts = TheScripts();
    std::lock_guard lock(scripts.mutex);
    ++scripts.runs;
    scripts.lastForm = fFormName;
    if (!scripts.next.empty()) {
      script = std::move(scripts.next.front());
      scripts.next.pop_front();
    }
  }
  if (fDelegate) {
    fDelegate->DoDialogLoaded(*this);
    fDelegate->DoDialogWillShow(*this);
  }
  bool validated = script && script(*this) && IsEnabled(kelp::VString("bOK"));
  if (fDelegate) fDelegate->DoDialogClosed(*this, validated);
  return validated;
}

void VEditorDialog::ScriptNextRun(EditorDialogScript script) {
  Scripts& scripts = TheScripts();
  std::lock_guard lock(scripts.mutex);
  scripts.next.push_back(std::move(script));
}

void VEditorDialog::ClearScriptedRuns() {
  Scripts& scripts = TheScripts();
  std::lock_guard lock(scripts.mutex);
  // Only the queue is emptied; the run count and last form name are kept.
  scripts.next.clear();
}

int32_t VEditorDialog::GetRunCount() {
  Scripts& scripts = TheScripts();
  std::lock_guard lock(scripts.mutex);
  return scripts.runs;
}

kelp::VString VEditorDialog::GetLastFormName() {
  Scripts& scripts = TheScripts();
  std::lock_guard lock(scripts.mutex);
  return scripts.lastForm;
}
