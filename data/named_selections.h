// The named-selection functions the language's commands, list boxes, import and export and plug-ins
// call: names decorated with their range, the lists of a process and of all processes, and the copy,
// cut, use and clear of a named selection.
//
// Names. A leading lozenge (U+25CA) or "<>" makes a name interprocess; a leading "$" keeps it on a
// remote client; any other name, "UserSet" included, belongs to the process.
//
// Results are 16-bit language error numbers (below); no function raises a language error itself,
// the command routines do.
#pragma once

#include <cstdint>

#include "data/named_selection.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class CStrataSelection;
class VDBLanguageContext;

constexpr int16_t kNamedSelectionErr_None = 0;
constexpr int16_t kNamedSelectionErr_Missing = -9977;       // used, but there is none of that name
constexpr int16_t kNamedSelectionErr_ClearMissing = -9946;  // cleared, but there is none of that name
constexpr int16_t kNamedSelectionErr_Memory = -108;         // no selection or named selection could be made
constexpr int16_t kNamedSelectionErr_BadReply = -1;         // a remote client could not install the reply

// The range of a decorated name and, in outPlainName when given, the name without its prefix.
ENamedSelectionRange sel_GetRangeFromDecoratedName(VDBLanguageContext* context, const kelp::VString& name,
                                                   kelp::VString* outPlainName = nullptr);
// The name as the user writes it for range: the interprocess marker in use for range 2, "$" for 3;
// another value leaves outName untouched.
void sel_GetDecoratedName(ENamedSelectionRange range, const kelp::VString& plainName, kelp::VString& outName);

// --- the lists on this machine (never a request to a server)
// The named selection of the range's list (the root's for range 2, the process's for any other);
// null when absent. A missing list is not created.
kelp::VRefPtr<VNamedSelection> sel_GetLocalNamedSelection(VDBLanguageContext* context, ENamedSelectionRange range,
                                                          const kelp::VString& plainName);
// Stores selection in the range's list, made when needed.
void sel_SetLocalNamedSelection(VDBLanguageContext* context, ENamedSelectionRange range,
                                const kelp::VRefPtr<VNamedSelection>& selection);
// True when a named selection was removed. flag: unused.
bool sel_DeleteNamedSelection(VDBLanguageContext* context, ENamedSelectionRange range, const kelp::VString& plainName,
                              bool flag = false);

// --- the operations, on decorated names
// The named selection of that name, or null.
kelp::VRefPtr<VNamedSelection> sel_GetNamedSelection(VDBLanguageContext* context, const kelp::VString& name);
// Stores a copy of the current selection of table (its current position remembered); 0 and nothing
// done for a table number without a table context.
int16_t sel_creselect(VDBLanguageContext* context, const kelp::VString& name, int16_t table);
// Stores the given selection itself (shared with whoever else holds it); -108 for a null one.
int16_t sel_creselect(VDBLanguageContext* context, const kelp::VString& name, int16_t table,
                      CStrataSelection* selection, int32_t position, bool cut);
// Moves the current selection of table into a named selection; the table's current selection is
// empty afterwards, also when storing failed.
int16_t sel_moveselect(VDBLanguageContext* context, const kelp::VString& name, int16_t table);
// Makes the named selection the current selection of its table and, with gotoRecord, loads the
// record that was current when it was made (the first when none was). A cut named selection is
// used once: it is removed.
int16_t sel_useselect(VDBLanguageContext* context, const kelp::VString& name, bool gotoRecord);
// Removes the named selection; -9946 when there is none.
int16_t sel_supselect(VDBLanguageContext* context, const kelp::VString& name);
