// The formula editor: the modal dialog (form "Calc Editor") in which a user writes a formula for a
// query, an applied formula, a sort key, a debugger watch or any formula a method asks for. It shows
// the formula as text, offers the project methods and commands, checks the syntax as the text
// changes, loads and saves formula files, and gives the formula back as tokens. Headless, the dialog
// is a VEditorDialog: cancelled unless a test scripts the person.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/editor_dialog.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

struct calcrec;
struct runtimeq7Link;
class VStrataTableProxy;
class VTree;

// Who opens the editor, which changes what it checks and offers.
enum eCalcDialogType : int32_t {
  kCalcDialog_QueryByFormula = 0,  // assignments are refused
  kCalcDialog_ApplyFormula = 1,
  kCalcDialog_Formula = 3,         // EditFormula, the sort editor, plug-ins
  kCalcDialog_DebuggerWatch = 4,   // the methods offered are those the debugger shows
};

// Option bits of the editor.
constexpr uint32_t kEditCalcSubfields = 0x4;         // subfields may be named
constexpr uint32_t kEditCalcVirtualStructure = 0x8;  // names as the virtual structure shows them

// The formula file kind and its extension.
extern const char* const kQ7FormulaFileKind;
extern const char* const kQ7FormulaFileExtension;

class VEditCalcDelegate : public kelp::VObject, public IEditorDialogDelegate {
 public:
  // routines (may be null) is retained: the project methods offered.
  VEditCalcDelegate(VStrataTableProxy* table, eCalcDialogType type, uint32_t options, VTree* routines);
  ~VEditCalcDelegate() override;
  VEditCalcDelegate(const VEditCalcDelegate&) = delete;
  VEditCalcDelegate& operator=(const VEditCalcDelegate&) = delete;

  void DoDialogLoaded(VEditorDialog& dialog) override;
  // "bSave" saves and "bLoad" loads a formula file; after every action the syntax is checked.
  void DoUserAction(VEditorDialog& dialog, const kelp::VString& action) override;
  void DoObjectAfterEdit(VEditorDialog& dialog, const kelp::VString& object) override;

  // The formula's text into "vFormula" (null: the empty text).
  void SetCalc(VEditorDialog& dialog, calcrec** formula) const;
  // The text of "vFormula" tokenized into handle (when given): resized to the result, or made the
  // empty formula when the text gives none.
  void GetCalc(VEditorDialog& dialog, calcrec** handle) const;
  // Checks the text of "vFormula" (fromVariable) or text: "vMessage" gets the message, "bOK" is
  // enabled when it is empty.
  void DoCheckSyntax(VEditorDialog& dialog, bool fromVariable, const kelp::VString& text) const;

  // Text to a new formula for the editor's table (the caller's), or null.
  calcrec** Tokenize(const kelp::VString& text) const;
  kelp::VString Detokenize(calcrec** formula) const;

  eCalcDialogType GetType() const { return fType; }
  uint32_t GetOptions() const { return fOptions; }

 private:
  void Save(VEditorDialog& dialog) const;
  void Load(VEditorDialog& dialog) const;

  VStrataTableProxy* fTable;  // borrowed, may be null
  eCalcDialogType fType;
  uint32_t fOptions;
  VTree* fRoutines;  // one reference, may be null
};

// Runs the editor over formula (a handle, may be null) for table (may be null). True when the user
// validated: the edited formula is then in formula. Sets the language's escape flag to the opposite.
bool editcalc(VStrataTableProxy* table, calcrec** formula, eCalcDialogType type, uint32_t options, uint32_t unused);
// The editor for a formula handle and a table number (0: none). A null handle is first made an empty
// formula; on cancel the handle is restored (or freed and set to null when made here).
bool wEditCalc(int16_t table, calcrec**& formula, eCalcDialogType type, uint32_t options);
// The editor for a formula text: text is tokenized for the table, edited, and on validation replaced
// by the text of the edited formula. In the user environment outside start-up the editor takes
// options 6, elsewhere 14 (names through the virtual structure).
bool EditFormula(int16_t table, kelp::VString& text);
// Whether the user environment runs outside start-up: the application knows, above this floor, and
// installs the reader at start-up. Without one, it does not.
using UserEnvironmentReader = bool (*)();
void SetUserEnvironmentReader(UserEnvironmentReader reader);
bool IsUserEnvironmentOutsideStartup();

// Empties tree and lists the project methods of the application database a formula of type may call.
void FillRoutineTree(VTree* tree, eCalcDialogType type);

// The private method "C_GET_COMMAND_LIST": its three arguments point to arrays that receive the
// command names, their theme numbers and the theme names.
void Patch_GetCommandList(runtimeq7Link* link);

// Formula files: the 16-bit big-endian length of the text, then the text in the script's bytes.
std::string MakeFormulaFileBytes(const kelp::VString& text);
// The text of a formula file; false when its size is not the length it announces plus 2.
bool ReadFormulaFileBytes(std::string_view bytes, kelp::VString& text);
