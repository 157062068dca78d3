// The record loops the language's record commands run in the calling process: the record loop
// (modif) puts the input form of a table on one record, the selection loop (visualise) shows the
// current selection in the table's list form, and dejaoccupe tells the user that a record is in use.
//
// No form can be shown yet, so modif and visualise are stand-ins: without a form runtime no window
// can show the form, whatever the process's window stack holds, so each raises language error -9909
// (no window to show the form in) and answers false, as a loop that finds no window does. A test may
// script the person's answer instead (SetScriptedRecordLoop): an accepted turn of the record loop
// saves the shown record the way the loop's save step does; a cancelled one answers false.
// dejaoccupe writes its alert through the headless alerts and keeps it for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "forms/runtime/form_context.h"
#include "platform/basalt/vstring.h"

class VDBTableContext;
class VStrataTableProxy;
class VWindowRecord;

// The record number the record loop is given for a new record.
constexpr int32_t kNewRecordNumber = -3;

// Runs the record loop on the current record of table (loaded, or created: recordNumber -3), of
// table number tableNumber (for a subtable, its master table's). modifyMode: the record may be
// changed and is saved on accept; subrecordForm: a subrecord's form, never saved by the loop;
// withScrollBars: the form shows scroll bars. True unless the loop ended by a cancel.
bool modif(VStrataTableProxy* table, int32_t recordNumber, int32_t tableNumber, bool modifyMode, bool subrecordForm,
           bool withScrollBars);

// Shows the current selection of table tableNumber of the calling process: a selection of exactly
// one record without forceList goes to the record loop (entered read-only when the record is
// locked); any other in the list form with the selection mode mode. inputScrollBars: the input
// forms opened from the list show scroll bars; enterableList: rows are entered in the list. True
// unless the list (or the record loop) was cancelled.
bool visualise(int16_t tableNumber, bool modifyMode, uint8_t forceList, uint8_t inputScrollBars,
               EListSelectionMode mode, bool enterableList);

// Tells the user that the current record of table is in use (by whom, when the table context
// knows), over window (null: no parent window).
void dejaoccupe(VDBTableContext* table, VWindowRecord* window);

// ------------------------------------------------------------------------------------------------
// Scripted answers and recorded alerts, for tests.

// One turn of a loop as a scripted person sees it: which loop, and the arguments it was given.
struct RecordLoopTurn {
  enum EKind { kRecordLoop, kSelectionLoop };
  EKind kind = kRecordLoop;
  VStrataTableProxy* table = nullptr;  // the record loop's table (borrowed)
  int32_t recordNumber = 0;            // the record loop's record (-3 new)
  int32_t tableNumber = 0;
  bool modifyMode = false;
  bool subrecordForm = false;   // record loop
  bool withScrollBars = false;  // record loop
  uint8_t forceList = 0;        // selection loop
  uint8_t inputScrollBars = 0;  // selection loop
  EListSelectionMode mode = kListSelectionNone;  // selection loop
  bool enterableList = false;   // selection loop
};

// A scripted person: answers true to accept the turn, false to cancel it. It may change the shown
// record before it accepts, as a person typing into the form would. The record loop asks again
// after an accepted record that cannot be saved (the form stays open on it), so a script that
// accepts such a record for ever never lets the loop end.
using RecordLoopScript = std::function<bool(const RecordLoopTurn& turn)>;
// Scripts the answers (an empty function: back to no window, -9909 and false).
void SetScriptedRecordLoop(RecordLoopScript script);

// One in-use message dejaoccupe gave: the status of the lock query and who holds the record.
struct InUseAlert {
  int32_t status = 0;
  int32_t process = 0;
  int32_t user = 0;
  kelp::VString userName;
  kelp::VString machineName;
  kelp::VString processName;
  kelp::VString text;  // the text of the alert
};
// The in-use messages given since the last clear.
const std::vector<InUseAlert>& GetRecordedInUseAlerts();
void ClearRecordedInUseAlerts();
