// The named-selection functions: decorated names, the process and interprocess lists, and copy,
// cut, use and clear of named selections on this machine.
//
// On a remote client the process-range names live on the server, one request per operation; those
// branches are marked "server side" below and send the requests of remote_set_requests.h.
#include "data/named_selections.h"

#include "language/runtime/base_context.h"
#include "data/remote_set_requests.h"
#include "data/named_sets.h"
#include "language/runtime/table_context.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"

using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;

// A selection's range and a set's are the same numbers.
static_assert(int(kNamedSelectionRange_Process) == int(eNamedSetRange_Process));
static_assert(int(kNamedSelectionRange_Interprocess) == int(eNamedSetRange_InterProcess));
static_assert(int(kNamedSelectionRange_Client) == int(eNamedSetRange_Client));

namespace {

VDBLanguageRoot* RootOf(VDBLanguageContext* context) { return context ? context->GetRoot() : nullptr; }

bool IsHostRemote(VDBLanguageContext* context) {
  VDBLanguageRoot* root = RootOf(context);
  return root && root->IsHostDatabaseRemote();
}

// A process-range name of a remote client: it exists only on the server.
bool IsServerSide(VDBLanguageContext* context, ENamedSelectionRange range) {
  return range == kNamedSelectionRange_Process && IsHostRemote(context);
}

// The list of the range: the root's for interprocess names, the process's for the others.
VNamedSelectionList* ListOf(VDBLanguageContext* context, ENamedSelectionRange range, bool create) {
  if (!context) return nullptr;
  if (range == kNamedSelectionRange_Interprocess) {
    VDBLanguageRoot* root = RootOf(context);
    return root ? root->GetNamedSelectionList(create) : nullptr;
  }
  return context->GetNamedSelectionList(create);
}

VDBTableContext* TableContextOf(VDBLanguageContext* context, int16_t table) {
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  return base ? base->GetTableContext(table, true) : nullptr;
}

// Stores a new named selection over selection (the caller keeps its own reference) in the range's
// list; -108 when none could be made.
int16_t Store(VDBLanguageContext* context, ENamedSelectionRange range, int16_t table, const VString& plainName,
              CStrataSelection* selection, int32_t position, bool cut) {
  VRefPtr<VNamedSelection> named = VNamedSelection::Create(table, plainName, selection, position, cut);
  if (!named) return kNamedSelectionErr_Memory;
  VNamedSelectionList* list = ListOf(context, range, true);
  if (!list) return kNamedSelectionErr_Memory;
  list->SetNamedSelection(named);
  return kNamedSelectionErr_None;
}

// The current selection of a table context with a reference for the caller: a copy of it when copy,
// else the object itself; a new empty selection of the table when it has none. Null when neither
// can be had.
CStrataSelection* RetainCurrentSelection(VDBTableContext* tableContext, bool copy) {
  if (CStrataSelection* current = tableContext->GetStrataSelection()) {
    if (copy) return current->Clone(nullptr);
    current->Retain();
    return current;
  }
  CStrataTable* engineTable = tableContext->GetStrataTable();
  return engineTable ? engineTable->NewSelection(kStrataSelection_Bits) : nullptr;
}

// --- server side: a remote client's requests for process-range names (remote_set_requests.h).

VRefPtr<VNamedSelection> ServerGetNamedSelection(VDBLanguageContext* context, const VString& name) {
  // A process-range name has no prefix: the plain name is the name.
  return req_GetNamedSelection(context, name, name);
}
int16_t ServerStoreNamedSelection(VDBLanguageContext* context, const VString& name, int16_t table, int32_t position,
                                  CStrataSelection* selection, int mode) {
  return req_StoreNamedSelection(context, name, uint8_t(mode), table, position, selection);
}
int16_t ServerUseNamedSelection(VDBLanguageContext* context, const VString& name, bool gotoRecord) {
  return req_UseNamedSelection(context, name, gotoRecord);
}
int16_t ServerClearNamedSelection(VDBLanguageContext* context, const VString& name) {
  return req_ClearNamedSelection(context, name);
}

// Modes of the store request.
constexpr int kStoreGiven = 0;
constexpr int kStoreCopy = 1;
constexpr int kStoreCut = 2;

}  // namespace

// ------------------------------------------------------------------------------------------------
// Names

ENamedSelectionRange sel_GetRangeFromDecoratedName(VDBLanguageContext* context, const VString& name,
                                                   VString* outPlainName) {
  // The prefixes are the sets' own; only "UserSet", a client set, is an ordinary name here.
  VString plain;
  ENamedSetRange range = ens_GetRangeFromDecoratedName(context, name, &plain);
  if (range == eNamedSetRange_Client && name[0] != '$') {
    range = eNamedSetRange_Process;
    plain = name;
  }
  if (outPlainName) *outPlainName = plain;
  return ENamedSelectionRange(range);
}

void sel_GetDecoratedName(ENamedSelectionRange range, const VString& plainName, VString& outName) {
  // Unlike a set's, a client selection named "UserSet" keeps its "$".
  if (range == kNamedSelectionRange_Client)
    outName = VString("$") + plainName;
  else
    ens_GetDecoratedName(range, plainName, outName);
}

// ------------------------------------------------------------------------------------------------
// The lists on this machine

VRefPtr<VNamedSelection> sel_GetLocalNamedSelection(VDBLanguageContext* context, ENamedSelectionRange range,
                                                    const VString& plainName) {
  VNamedSelectionList* list = ListOf(context, range, false);
  return list ? list->GetNamedSelection(plainName) : nullptr;
}

void sel_SetLocalNamedSelection(VDBLanguageContext* context, ENamedSelectionRange range,
                                const VRefPtr<VNamedSelection>& selection) {
  if (!selection) return;
  if (VNamedSelectionList* list = ListOf(context, range, true)) list->SetNamedSelection(selection);
}

bool sel_DeleteNamedSelection(VDBLanguageContext* context, ENamedSelectionRange range, const VString& plainName,
                              bool flag) {
  VNamedSelectionList* list = ListOf(context, range, false);
  return list && list->DeleteNamedSelection(plainName, flag);
}

// ------------------------------------------------------------------------------------------------
// Operations

VRefPtr<VNamedSelection> sel_GetNamedSelection(VDBLanguageContext* context, const VString& name) {
  VString plain;
  ENamedSelectionRange range = sel_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range)) return ServerGetNamedSelection(context, name);
  return sel_GetLocalNamedSelection(context, range, plain);
}

int16_t sel_creselect(VDBLanguageContext* context, const VString& name, int16_t table) {
  VString plain;
  ENamedSelectionRange range = sel_GetRangeFromDecoratedName(context, name, &plain);
  VDBTableContext* tableContext = TableContextOf(context, table);
  if (!tableContext) return kNamedSelectionErr_None;
  int32_t position = tableContext->GetCurrentSelectedRecordNumber();
  if (IsServerSide(context, range))
    return ServerStoreNamedSelection(context, name, table, position, tableContext->GetStrataSelection(), kStoreCopy);
  auto copy = VRefPtr<CStrataSelection>::Adopt(RetainCurrentSelection(tableContext, true));
  if (!copy) return kNamedSelectionErr_Memory;
  return Store(context, range, table, plain, copy.Get(), position, false);
}

int16_t sel_creselect(VDBLanguageContext* context, const VString& name, int16_t table, CStrataSelection* selection,
                      int32_t position, bool cut) {
  if (!selection) return kNamedSelectionErr_Memory;
  VString plain;
  ENamedSelectionRange range = sel_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range))
    return ServerStoreNamedSelection(context, name, table, position, selection, cut ? kStoreCut : kStoreGiven);
  return Store(context, range, table, plain, selection, position, cut);
}

int16_t sel_moveselect(VDBLanguageContext* context, const VString& name, int16_t table) {
  VString plain;
  ENamedSelectionRange range = sel_GetRangeFromDecoratedName(context, name, &plain);
  VDBTableContext* tableContext = TableContextOf(context, table);
  if (!tableContext) return kNamedSelectionErr_None;
  int32_t position = tableContext->GetCurrentSelectedRecordNumber();
  int16_t result;
  if (IsServerSide(context, range)) {
    result = ServerStoreNamedSelection(context, name, table, position, tableContext->GetStrataSelection(), kStoreCut);
  } else {
    auto moved = VRefPtr<CStrataSelection>::Adopt(RetainCurrentSelection(tableContext, false));
    result = moved ? Store(context, range, table, plain, moved.Get(), position, true) : kNamedSelectionErr_Memory;
  }
  // The selection now belongs to the named selection (or is lost with a failure): either way the
  // table must not keep sharing it.
  tableContext->SetStrataSelection(nullptr);
  return result;
}

int16_t sel_useselect(VDBLanguageContext* context, const VString& name, bool gotoRecord) {
  VString plain;
  ENamedSelectionRange range = sel_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range)) return ServerUseNamedSelection(context, name, gotoRecord);

  VRefPtr<VNamedSelection> named = sel_GetLocalNamedSelection(context, range, plain);
  if (!named) return kNamedSelectionErr_Missing;
  int16_t table = named->GetTableNumber();
  int32_t position = named->GetRememberedPosition();
  VRefPtr<CStrataSelection> selection;
  if (named->IsCut()) {
    // Taken out of its list before it is handed over, and only while the list still holds it: of
    // two processes using one cut interprocess selection at once, the second finds it gone, and a
    // named selection stored meanwhile under the same name is left alone.
    VNamedSelectionList* list = ListOf(context, range, false);
    if (!list || !list->DeleteNamedSelection(named)) return kNamedSelectionErr_Missing;
    selection = VRefPtr<CStrataSelection>::Adopt(named->ForgetStrataSelection());
  } else {
    selection = VRefPtr<CStrataSelection>::Adopt(named->CloneStrataSelection(nullptr));
  }
  if (!selection) return kNamedSelectionErr_Memory;

  VDBBaseContext* base = context->GetBaseContext();
  VDBTableContext* tableContext = nullptr;
  if (base) tableContext = named->GetTable() ? base->GetTableContext(named->GetTable(), true)
                                             : base->GetTableContext(table, true);
  if (!tableContext) return kNamedSelectionErr_Memory;
  tableContext->SetStrataSelection(selection.Get());
  if (gotoRecord) {
    if (position < 1)
      tableContext->FirstRecord(0);
    else
      tableContext->GotoSelectedRecord(position, 0);
  }
  return kNamedSelectionErr_None;
}

int16_t sel_supselect(VDBLanguageContext* context, const VString& name) {
  VString plain;
  ENamedSelectionRange range = sel_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range)) return ServerClearNamedSelection(context, name);
  return sel_DeleteNamedSelection(context, range, plain) ? kNamedSelectionErr_None
                                                         : kNamedSelectionErr_ClearMissing;
}
