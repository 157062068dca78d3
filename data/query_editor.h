// The query editor: the modal dialog (form "Query") in which the user writes a query of one table as
// a formula, chooses where its result goes (a new selection, within, added to or removed from the
// current one) and loads saved queries. The form's own code calls back through private methods: the
// syntax check and the reading of saved query files. Headless, the dialog is a VEditorDialog.
#pragma once

#include <cstdint>

#include "data/editor_dialog.h"
#include "platform/basalt/vobject.h"

struct calcrec;
struct runtimeq7Link;
class VQueryLines;
class VQuerySettings;
class VStrataTableProxy;
class VTree;

// The options bit that asks for the names of the virtual structure.
constexpr uint32_t kEditQueryVirtualStructure = 8;

class VQueryDialogDelegate : public kelp::VObject, public IEditorDialogDelegate {
 public:
  VQueryDialogDelegate(VStrataTableProxy* table, VQuerySettings* settings, uint32_t options);
  ~VQueryDialogDelegate() override;
  VQueryDialogDelegate(const VQueryDialogDelegate&) = delete;
  VQueryDialogDelegate& operator=(const VQueryDialogDelegate&) = delete;

  // Registers the private methods, then gives the form its lists and the table.
  void DoDialogLoaded(VEditorDialog& dialog) override;
  void DoDialogClosed(VEditorDialog& dialog, bool validated) override;

  VTree* GetFieldList() const { return fFieldList; }
  VTree* GetRoutineList() const { return fRoutineList; }

 private:
  VStrataTableProxy* fTable;    // borrowed
  VQuerySettings* fSettings;    // the caller's
  uint32_t fOptions;
  VTree* fFieldList = nullptr;    // one reference, from loading to closing
  VTree* fRoutineList = nullptr;  // one reference, from loading to closing
};

// Runs the editor for table. True when the user validated. The query text becomes a formula (null
// after a cancel, or when the text gives none or does not pass the syntax check) handed to
// *outFormula, or disposed when outFormula is null; with a formula the destination chosen sets the
// settings' selection mode. restrict tells the form that the query runs within the selection.
bool EditQuery(VStrataTableProxy* table, calcrec*** outFormula, VQuerySettings& settings, bool restrict,
               uint32_t options);
// The same, storing the formula in lines (VQueryLines::SetFormula).
bool EditQuery(VStrataTableProxy* table, VQueryLines& lines, VQuerySettings& settings, bool restrict, uint32_t options);

// The private method "C_CHECK_SYNTAX": argument 1 a formula text; returns the message (empty when the
// formula is correct).
void Patch_CheckSyntax(runtimeq7Link* link);
// The private method "C_CONVERT_QUERY": argument 1 the path of a saved query, argument 2 a pointer to
// an object variable, which receives the query's description (null for a missing or unreadable
// file), argument 3 the main table number; returns 1.
void Patch_ReadQuery(runtimeq7Link* link);
