// The modal dialogs of the formula, query and order-by editors, without a display: a dialog holds
// the variables its form would show (texts, numbers, enabled states) and calls its delegate as the
// form would (loaded, about to show, a button's action, an object edited, closed). Nobody sits in
// front of a headless program, so a run is cancelled unless a test scripted the person: the scripted
// runs are taken in order, one per dialog run, the way the file dialogs take their answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "platform/basalt/vstring.h"
#include "structure/field_lists.h"

class VEditorDialog;
class VQ7Database;

// What an editor does when its dialog acts.
class IEditorDialogDelegate {
 public:
  virtual ~IEditorDialogDelegate() = default;
  virtual void DoDialogLoaded(VEditorDialog&) {}
  virtual void DoDialogWillShow(VEditorDialog&) {}
  virtual void DoUserAction(VEditorDialog&, const kelp::VString& /*action*/) {}
  // The object named object was edited; its text is the dialog's text variable of that name.
  virtual void DoObjectAfterEdit(VEditorDialog&, const kelp::VString& /*object*/) {}
  virtual void DoDialogClosed(VEditorDialog&, bool /*validated*/) {}
};

// The language's escape flag of the running process (set when a person cancelled a dialog) lives
// with the processes, above this floor: the program installs its writer at start-up. Without one,
// SetEscapeFlag does nothing.
using EscapeFlagWriter = void (*)(bool cancelled);
void SetEscapeFlagWriter(EscapeFlagWriter writer);
void SetEscapeFlag(bool cancelled);

// The person in front of a dialog: acts on it (Type, Press, variables) and answers whether the
// dialog was validated (OK) or cancelled.
using EditorDialogScript = std::function<bool(VEditorDialog& dialog)>;

class VEditorDialog {
 public:
  VEditorDialog(const kelp::VString& formName, IEditorDialogDelegate* delegate);

  const kelp::VString& GetFormName() const { return fFormName; }
  IEditorDialogDelegate* GetDelegate() const { return fDelegate; }

  // The form's variables.
  void SetText(const kelp::VString& name, const kelp::VString& value) { fTexts[name] = value; }
  kelp::VString GetText(const kelp::VString& name) const;
  void SetLong(const kelp::VString& name, int32_t value) { fLongs[name] = value; }
  // 0 when the variable was never set.
  int32_t GetLong(const kelp::VString& name) const;
  void SetBool(const kelp::VString& name, bool value) { SetLong(name, value ? 1 : 0); }
  bool GetBool(const kelp::VString& name) const { return GetLong(name) != 0; }
  // Text arrays (pop-ups): their elements; the selected element is the number variable of the same
  // name. An array never set has no element.
  void SetTextArray(const kelp::VString& name, std::vector<kelp::VString> elements) {
    fArrays[name] = std::move(elements);
  }
  std::vector<kelp::VString> GetTextArray(const kelp::VString& name) const;
  // Objects are enabled until disabled.
  void SetEnabled(const kelp::VString& name, bool enabled);
  bool IsEnabled(const kelp::VString& name) const { return !fDisabled.count(name); }

  // What the person does: types text into the object of that name (the variable changes, then the
  // delegate hears of the edit), presses a button (the delegate runs its action).
  void Type(const kelp::VString& object, const kelp::VString& text);
  void Press(const kelp::VString& action);

  // Runs the dialog: loaded, about to show, the person's turn, closed. Validated only when the person
  // validated while "bOK" was enabled (a disabled button cannot be pressed).
  bool RunModal();

  // The database whose forms the dialogs show and whose code calls the editors' private methods (the
  // internal dialogs database, installed when it opens); null until then.
  static void SetDialogsDatabase(VQ7Database* database);
  static VQ7Database* GetDialogsDatabase();

  // Scripting (tests): the persons of the next runs, in order; a run without one is cancelled.
  static void ScriptNextRun(EditorDialogScript script);
  static void ClearScriptedRuns();
  // The number of runs so far, and the form of the last one (tests).
  static int32_t GetRunCount();
  static kelp::VString GetLastFormName();

 private:
  kelp::VString fFormName;
  IEditorDialogDelegate* fDelegate;  // borrowed: the editor owns it for the run
  std::map<kelp::VString, kelp::VString> fTexts;
  std::map<kelp::VString, int32_t> fLongs;
  std::map<kelp::VString, std::vector<kelp::VString>> fArrays;
  std::set<kelp::VString> fDisabled;
};

// The field-list kind pop-up of the field selection dialogs: the variable name becomes the texts of
// the kinds one table, nested and all tables, with element kind selected.
void wFillFieldListKind(VEditorDialog& dialog, const kelp::VString& name, eFieldListKind kind);
