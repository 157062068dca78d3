// The record chooser: lets the user pick one record of a selection of related "one" records (the
// choice of a many-to-one related record when several match). The records are listed as rows of a
// hierarchical list, each the display text of one or two fields, in the modal dialog "Select Record";
// the answer is the position of the record of the row accepted.
//
// No dialog can be shown yet: the dialog is data (VRecordChooserDialog) run by whoever is installed
// with SetRecordChooserDialog (a test playing the user); with none installed nothing is chosen.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/strata_selection.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class CStrataBaseContext;
class CStrataField;
class VFormContext;
class VTree;

// At most this many records are listed.
constexpr int64_t kRecordChooserMaxRows = 1000;

// The collection the engine fills with the chooser's rows: each row the display text of the first
// field, followed by "  (" second field ")" when a second field is set and its text is not empty; the
// row is added to the list as a new item whose item reference and anonymous data are the record's
// position in the selection (from 1). Only filling is supported: reading the collection back answers
// VE_UNIMPLEMENTED.
class VCollectionRecordChooser : public kelp::VObject, public StrataCollectionManager {
 public:
  // tree, first and second (may be null) are borrowed.
  VCollectionRecordChooser(VTree* tree, CStrataField* first, CStrataField* second);
  ~VCollectionRecordChooser() override = default;

  kelp::VError SetCollectionSize(kelp::sLONG8 n, bool unused = true) override;
  kelp::sLONG8 GetCollectionSize() const override { return 0; }
  kelp::sLONG GetNumberOfColumns() const override { return fSecond ? 2 : 1; }
  // Column 1 the first field, any other the second.
  CStrataField* GetColumnRef(kelp::sLONG column) const override { return column == 1 ? fFirst : fSecond; }
  kelp::VError SetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle& value) override;
  kelp::VError GetNthElement(kelp::sLONG8 row, kelp::sLONG column, const kelp::VValueSingle*& outValue,
                             bool& outOwned) const override;
  kelp::VError AddOneElement(kelp::sLONG column, const kelp::VValueSingle& value) override;

 private:
  VTree* fTree;
  CStrataField* fFirst;
  CStrataField* fSecond;
  kelp::VString fRowText;
};

// The dialog "Select Record" as data.
struct VRecordChooserDialog {
  kelp::VString title;    // "vTitre": the table's name (virtual)
  kelp::VString count;    // "vNbRecords": the number of records of the selection
  kelp::VString warning;  // "vWarning": set when only the first kRecordChooserMaxRows are listed
  VTree* rows = nullptr;  // "tRecords" (borrowed); its first row is selected when the dialog opens
  VFormContext* parent = nullptr;  // the form whose window is the dialog's parent, or null
  bool ended = false;     // the dialog is over
  bool accepted = false;  // ...through "bok" or a double click on a row
  // Whether "bok" is enabled: exactly when a row is selected.
  bool IsAcceptEnabled() const;
};
// Runs the dialog modally until it ends (or the process dies): sets ended and accepted, and leaves
// the chosen row selected in rows.
using RecordChooserDialogRunner = std::function<void(VRecordChooserDialog& dialog)>;
// Installs the runner (an empty function: no dialog can be shown, nothing is chosen).
void SetRecordChooserDialog(RecordChooserDialogRunner runner);

// The dialog's event procedure: a double click (event code 13) on "tRecords" ends the dialog as
// accepted. Answers 0.
int32_t GereTakeFicModalClick(VRecordChooserDialog* dialog, void* event, const kelp::VString& variable,
                              int32_t eventCode);

// Lets the user choose a record of selection, listed through destinationField and, when at least 1,
// choiceField of its table, over form (may be null). True when a row was accepted, with the position
// of its record in the selection (from 1) in outPosition; false and 0 when the selection is empty,
// no dialog can be shown or the user cancelled.
bool ChooseRecordInSelection(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                             int16_t choiceField, VFormContext* form, int64_t* outPosition);

// The choice of a related record as the data contexts make it: through the chooser the processes
// install (the form runtime's, SetRecordChooser), else through ChooseRecordInSelection. Null
// uninstalls.
using RecordChooser = bool (*)(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                               int16_t choiceField, VFormContext* form, int64_t* outPosition);
void SetRecordChooser(RecordChooser chooser);
bool ChooseRelatedRecord(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                         int16_t choiceField, VFormContext* form, int64_t* outPosition);
