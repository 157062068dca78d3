// The order-by editor: the modal dialog (form "Order By") in which the user builds the sort order of
// a table: fields picked from the table's field list, formulas, the keys reordered, each ascending or
// descending, keys removed. It edits a copy of the caller's sort lines and hands it back only when
// the user validates. Headless, the dialog is a VEditorDialog: cancelled unless a test scripts the
// person. The rows of the sorted list are drawn by the display layer; here they are only kept in step
// with the keys.
#pragma once

#include <cstdint>

#include "data/editor_dialog.h"
#include "language/runtime/sort_lines.h"
#include "platform/basalt/vobject.h"

struct calcrec;
class VQ7Database;
class VStrataTableProxy;
class VTree;

// The options bit that asks for the names of the virtual structure.
constexpr uint32_t kEditSortsVirtualStructure = 8;

// The model of the sorted list: the sort lines being edited and one row per key.
class ATriArray : public kelp::VObject {
 public:
  // sortedList (may be null) is retained.
  ATriArray(VStrataTableProxy* table, VTree* sortedList);
  ~ATriArray() override;
  ATriArray(const ATriArray&) = delete;
  ATriArray& operator=(const ATriArray&) = delete;

  VSortLines& GetLines() { return fLines; }
  VTree* GetSortedList() const { return fSortedList; }

  // Empties the sorted list and adds one row per key.
  void ReinitList();
  // Adds an ascending key at position (0 or less, or past the end: after the last) and its row; true
  // when both were made (a key whose row cannot be made is removed again).
  bool InsertField(VStrataTableProxy* table, int16_t field, int32_t position);
  bool InsertFormula(VQ7Database* database, calcrec** formula, int32_t position);
  // Removes the key at position (1 to the number of keys) and its row.
  void DeleteNth(int32_t position);
  // Moves the key at source to destination (a field key stays a field key), keeping its order.
  bool MoveNth(int32_t source, int32_t destination);
  // A new selected row at position (below 1 counts as 1; past the keys appends).
  bool _InsertInList(int32_t position);

 private:
  VSortLines fLines;
  VTree* fSortedList;  // one reference, may be null
  VStrataTableProxy* fTable;  // borrowed
};

class VEditSortsDelegate : public kelp::VObject, public IEditorDialogDelegate {
 public:
  // Works on a copy of lines.
  VEditSortsDelegate(VStrataTableProxy* table, uint32_t options, const VSortLines& lines);
  ~VEditSortsDelegate() override;
  VEditSortsDelegate(const VEditSortsDelegate&) = delete;
  VEditSortsDelegate& operator=(const VEditSortsDelegate&) = delete;

  void DoDialogLoaded(VEditorDialog& dialog) override;
  void DoDialogWillShow(VEditorDialog& dialog) override;
  // "bOne", "bRemoveOne", "bRemoveAll", "bAdd", "bEdit".
  void DoUserAction(VEditorDialog& dialog, const kelp::VString& action) override;
  void DoDialogClosed(VEditorDialog& dialog, bool validated) override;
  // A mouse-down of button 1 on object: clickCount clicks on row (its 1-based position, 0 for none);
  // nearRightEnd when within 16 pixels of the row's right end.
  void DoObjectMouseEvent(VEditorDialog& dialog, const kelp::VString& object, int32_t clickCount, int32_t row,
                          bool nearRightEnd);
  // A drag from source dropped on the sorted list at position (negative: after the last key).
  void DoObjectOnDrop(VEditorDialog& dialog, const kelp::VString& source, int32_t position);
  // A key typed while current is the form's current object; true when consumed.
  bool DoDialogShortcut(VEditorDialog& dialog, const kelp::VString& current, int32_t keyCode);

  // The field selected in the field list added as an ascending key at position, unless that field is
  // a key already.
  void _InsertSelectedField(VEditorDialog& dialog, int32_t position);

  const VSortLines& GetLines() const { return fLines; }
  uint32_t GetOptions() const { return fOptions; }
  VTree* GetFieldList() const { return fFieldList; }
  ATriArray* GetModel() const { return fModel; }

 private:
  void UpdateButtons(VEditorDialog& dialog) const;
  void AddFormulaKey();
  void EditSelectedKey();

  VStrataTableProxy* fTable;  // borrowed
  uint32_t fOptions;
  VTree* fFieldList = nullptr;  // one reference, from loading to closing
  ATriArray* fModel = nullptr;  // owned, from loading to closing
  VSortLines fLines;
};

// Lets the user edit the sort order of table starting from lines. True when the user validated:
// lines then hold the edited order; otherwise they are unchanged.
bool EditSorts(VStrataTableProxy* table, VSortLines& lines, uint32_t options);
