// The named-set functions the set commands, the list forms and list boxes, the query machinery and
// the debugger call: where a decorated name lives, the lists of the process and of every process,
// and the operations by name. Each answers a language error number (0 success, 39 no set of that
// name, 35 a set of another table, -108 no engine set or selection could be made) and leaves raising
// it to the command that called it.
//
// Names: a leading lozenge or "<>" makes an interprocess set (the language root's list); "UserSet"
// (case and accents ignored) and, on a remote client, a leading "$" a client set; any other name a
// process set. On a remote client a process set lives on the server, and every operation on it is
// a request (remote_set_requests.h) answered by the server's error.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class CStrataSelection;
class CStrataSet;
class VDBLanguageContext;
class VNamedSelection;
class VNamedSet;

enum ENamedSetRange : int32_t {
  eNamedSetRange_Process = 1,
  eNamedSetRange_InterProcess = 2,
  eNamedSetRange_Client = 3,
};

// The operations of ens_melange.
enum : int32_t { kNamedSet_Intersection = 1, kNamedSet_Union = 2, kNamedSet_Difference = 3 };

// The range of a decorated name; outPlainName (may be null) gets the name without its prefix.
ENamedSetRange ens_GetRangeFromDecoratedName(VDBLanguageContext* context, const kelp::VString& name,
                                             kelp::VString* outPlainName = nullptr);
// The decorated name of a plain name of range; another range leaves outName alone.
void ens_GetDecoratedName(int32_t range, const kelp::VString& plainName, kelp::VString& outName);

// --- the lists themselves (never a request to a server)
// The set of the range's list (the interprocess list for range 2, the process list otherwise); null
// when absent or when the list does not exist yet.
kelp::VRefPtr<VNamedSet> ens_GetLocalNamedSet(VDBLanguageContext* context, int32_t range,
                                              const kelp::VString& plainName);
// Stores set under its own name in the range's list (made when needed); a null set changes nothing.
void ens_SetLocalNamedSet(VDBLanguageContext* context, int32_t range, VNamedSet* set);
// 0 when a set was removed, 39 when the list or the set does not exist.
int16_t ens_DeleteNamedSet(VDBLanguageContext* context, int32_t range, const kelp::VString& plainName);

// --- operations by decorated name
kelp::VRefPtr<VNamedSet> ens_GetNamedSet(VDBLanguageContext* context, const kelp::VString& name);
int16_t ens_cardinal(VDBLanguageContext* context, const kelp::VString& name, int32_t* outCount);
// Whether the current record of the set's table (the record at the current position when none is
// loaded or it is new) is in the set.
int16_t ens_isdedans_currentrecord(VDBLanguageContext* context, const kelp::VString& name, bool* outIn);
// A set made from a selection, an engine set or a named selection (each may be null: an empty set),
// replacing any set of that name.
int16_t ens_createset(VDBLanguageContext* context, const kelp::VString& name, int16_t table,
                      CStrataSelection* selection, int32_t recordID, int32_t position);
int16_t ens_createset(VDBLanguageContext* context, const kelp::VString& name, int16_t table, CStrataSet* set,
                      int32_t recordID, int32_t position);
int16_t ens_createset(VDBLanguageContext* context, const kelp::VString& name, int16_t table, VNamedSelection* selection,
                      int32_t recordID, int32_t position);
int16_t ens_createemptyset(VDBLanguageContext* context, const kelp::VString& name, int16_t table);
// Adds (add true) or removes a record.
int16_t ens_addtoset(VDBLanguageContext* context, const kelp::VString& name, int16_t table, int32_t recordNumber,
                     bool add);
// Adds the records between the positions first and last (0-based) of a named selection.
int16_t ens_addrangetoset(VDBLanguageContext* context, const kelp::VString& name, int16_t table,
                          VNamedSelection* selection, int32_t first, int32_t last);
int16_t ens_removeall(VDBLanguageContext* context, const kelp::VString& name, int16_t table);
int16_t ens_deleteset(VDBLanguageContext* context, const kelp::VString& name);
// Makes the set the current selection of its table; with gotoRecord, loads its remembered record
// (the first record when it is gone). outTable and outPosition may be null.
int16_t ens_useset(VDBLanguageContext* context, const kelp::VString& name, bool gotoRecord, int16_t* outTable,
                   int32_t* outPosition);
// operation (kNamedSet_...) of the first and second sets, into the result name (which may name
// either operand: it then changes in place).
int16_t ens_melange(VDBLanguageContext* context, int32_t operation, const kelp::VString& first,
                    const kelp::VString& second, const kelp::VString& result);
// The computing step of ens_melange on two sets: in place when ioResult is one of them, else a new
// set under resultName in ioResult.
int16_t ens_melange_local(int32_t operation, VNamedSet* first, VNamedSet* second, const kelp::VString& resultName,
                          kelp::VRefPtr<VNamedSet>& ioResult);
int16_t ens_copyset(VDBLanguageContext* context, const kelp::VString& source, const kelp::VString& destination);
