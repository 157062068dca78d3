// The named-set functions by decorated name: ranges, the lists, and the set operations the commands
// call.
#include "data/named_sets.h"

#include "language/runtime/base_context.h"
#include "data/named_lists.h"
#include "data/named_selection.h"
#include "data/remote_set_requests.h"
#include "language/runtime/table_context.h"
#include "data/user_set.h"
#include "engine/strata_selection.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/syntax/definition/super_global_symbol.h"

using kelp::VE_OK;
using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// Returned when no set of the name is found: by lookups, by ens_DeleteNamedSet, and by
// ens_melange_local when an operand is null.
constexpr int16_t kNoSet = 39;
// Returned when the set found belongs to a table other than the one the caller names, and by
// ens_melange_local when the two operands' tables differ.
constexpr int16_t kOtherTable = 35;
// Returned when a set, selection or copy could not be made, or when an engine set operation
// reported an error.
constexpr int16_t kNoMemory = -108;

// A leading lozenge is a one-character interprocess prefix; "<>" is the two-character form of the
// same marker.
constexpr kelp::UniChar kLozenge = 0x25CA;

// A null context, or a context without a root, counts as local.
bool IsHostRemote(VDBLanguageContext* context) {
  VDBLanguageRoot* root = context ? context->GetRoot() : nullptr;
  return root && root->IsHostDatabaseRemote();
}

// A process set of a remote client: it lives on the server, and every operation on it is a request.
bool IsServerSide(VDBLanguageContext* context, ENamedSetRange range) {
  // Only the process range goes to the server. Interprocess and client names stay in this
  // machine's lists, even on a remote client.
  return range == eNamedSetRange_Process && IsHostRemote(context);
}

// Any range value other than interprocess, unknown values included, selects the process's list.
// With create false, a missing list gives null rather than being made.
VNamedSetList* ListOfRange(VDBLanguageContext* context, int32_t range, bool create) {
  if (!context) return nullptr;
  if (range == eNamedSetRange_InterProcess) {
    VDBLanguageRoot* root = context->GetRoot();
    return root ? root->GetNamedSetList(create) : nullptr;
  }
  return context->GetNamedSetList(create);
}

// A set looked up by decorated name in its list, with its plain name and range.
struct NamedSetRef {
  ENamedSetRange range;
  VString plain;
  // Null when the list or the name is absent; range and plain are filled either way.
  VRefPtr<VNamedSet> set;
};

// Lookup never asks the server, so callers rule out server-side names before using it.
NamedSetRef Lookup(VDBLanguageContext* context, const VString& name) {
  NamedSetRef ref;
  ref.range = ens_GetRangeFromDecoratedName(context, name, &ref.plain);
  ref.set = ens_GetLocalNamedSet(context, ref.range, ref.plain);
  return ref;
}

// Stores a new set under the plain name, replacing any set of that name: a wrapper of engine set, or
// a new empty set of table without one. When no empty set can be made, the name is deleted.
int16_t StoreWrapped(VDBLanguageContext* context, ENamedSetRange range, const VString& plain, int16_t table,
                     CStrataSet* set, int32_t recordID, int32_t position) {
  VRefPtr<CStrataSet> keep(set);  // the caller's set stays alive for the call
  VRefPtr<VNamedSet> named;
  // An engine set given by the caller is wrapped together with the remembered record ID and
  // position.
  if (set) {
    named = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(table, plain, set, recordID, position));
  } else {
    // This Create form takes only a table and a name, so the remembered record and position are
    // set on the new empty set afterwards.
    named = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(table, plain));
    if (named) {
      named->SetRememberedRecordID(recordID);
      named->SetRememberedPosition(position);
    }
  }
  // When no named set could be made, any set already stored under that plain name is removed, so
  // the name never keeps older contents; the result is 0 in this case too.
  if (!named) {
    ens_DeleteNamedSet(context, range, plain);
    return 0;
  }
  // The list is created here when it does not exist yet.
  ens_SetLocalNamedSet(context, range, named.Get());
  return 0;
}

// The number of the current record of table, or of the record at the current position when none is
// loaded or the current one is new; -1 when there is none.
int32_t CurrentRecordNumber(VDBLanguageContext* context, int16_t table) {
  // A missing context, base context or table context gives -1.
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  VDBTableContext* tableContext = base ? base->GetTableContext(table, true) : nullptr;
  if (!tableContext) return -1;
  int32_t number = tableContext->GetCurrentLoadedRecordNumber();
  // For these two values the number is read instead from the record at the current selected
  // position of the table.
  if (number == -1 || number == -3)
    number = tableContext->GetRecordNumber(tableContext->GetCurrentSelectedRecordNumber());
  return number;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Names and lists

ENamedSetRange ens_GetRangeFromDecoratedName(VDBLanguageContext* context, const VString& name, VString* outPlainName) {
  // answer writes the plain name with skip leading characters dropped, or the whole name when skip
  // is 0, and returns range. For example, "<>Orders" gives "Orders".
  auto answer = [&](ENamedSetRange range, kelp::VIndex skip) {
    if (outPlainName) *outPlainName = skip ? name.SubString(skip, name.GetLength() - skip) : name;
    return range;
  };
  // Tested first so that name[0] is never read on an empty string; an empty name is a process name
  // with an empty plain name.
  if (name.GetLength() == 0) {
    if (outPlainName) outPlainName->Clear();
    return eNamedSetRange_Process;
  }
  // "$" marks a client name only on a remote host. On a local host "$Orders" falls through and is
  // a process name that keeps its "$".
  if (name[0] == u'$' && IsHostRemote(context)) return answer(eNamedSetRange_Client, 1);
  if (name[0] == kLozenge) return answer(eNamedSetRange_InterProcess, 1);
  // The length test comes first so that name[1] is read only when it exists.
  if (name.GetLength() >= 2 && name[0] == u'<' && name[1] == u'>') return answer(eNamedSetRange_InterProcess, 2);
  // The user set's name, compared without regard to case, is a client name with nothing to strip.
  if (name.EqualTo(VUserSet::Name, kelp::CompareOptions::Insensitive)) return answer(eNamedSetRange_Client, 0);
  return answer(eNamedSetRange_Process, 0);
}

// The reverse of ens_GetRangeFromDecoratedName for the three ranges; any other value leaves
// outName as it was.
void ens_GetDecoratedName(int32_t range, const VString& plainName, VString& outName) {
  switch (range) {
    case eNamedSetRange_Process:
      outName = plainName;
      break;
    case eNamedSetRange_InterProcess: {
      VString marker;
      // The prefix is whatever InsertSuperGlobalSymbol writes into an empty string, followed by
      // the plain name.
      InsertSuperGlobalSymbol(marker);
      outName = marker + plainName;
      break;
    }
    case eNamedSetRange_Client:
      // The user set keeps its bare name so that parsing it again gives the client range. Any
      // other client name gets "$", which parses back as client only on a remote host.
      outName =
          plainName.EqualTo(VUserSet::Name, kelp::CompareOptions::Insensitive) ? plainName : VString("$") + plainName;
      break;
    default:
      break;
  }
}

// The list is read but never created, so a lookup in a range without a list leaves no empty list
// behind.
VRefPtr<VNamedSet> ens_GetLocalNamedSet(VDBLanguageContext* context, int32_t range, const VString& plainName) {
  VNamedSetList* list = ListOfRange(context, range, false);
  return list ? list->GetNamedSet(plainName) : VRefPtr<VNamedSet>();
}

// A null set is ignored. Otherwise the list is made when needed, and the set is stored under its
// own name.
void ens_SetLocalNamedSet(VDBLanguageContext* context, int32_t range, VNamedSet* set) {
  if (!set) return;
  if (VNamedSetList* list = ListOfRange(context, range, true)) list->SetNamedSet(set);
}

// Returns 0 when a set was removed, and kNoSet when the list is absent or holds no set of that
// name.
int16_t ens_DeleteNamedSet(VDBLanguageContext* context, int32_t range, const VString& plainName) {
  VNamedSetList* list = ListOfRange(context, range, false);
  return list && list->DeleteNamedSet(plainName) ? 0 : kNoSet;
}

// ------------------------------------------------------------------------------------------------
// Operations by name. A server-side name (a process set of a remote client) is answered by the
// server: the name travels as the user gave it.

namespace {

// A detached set made from what the server sent; null when no set could be built.
VRefPtr<VNamedSet> FromServerReply(const VServerSetReply& reply, const VString& plain, int32_t recordID,
                                   int32_t position, bool withStamp) {
  // A reply without a set gives null, even when the request itself succeeded.
  if (!reply.fSet) return nullptr;
  // With withStamp the reply's stamp is carried into the new set. ens_GetNamedSet asks for it; the
  // server-computed result of ens_melange does not.
  return VRefPtr<VNamedSet>::Adopt(withStamp ? VNamedSet::Create(reply.fTable, plain, reply.fSet.Get(), recordID,
                                                                 position, reply.fStamp)
                                             : VNamedSet::Create(reply.fTable, plain, reply.fSet.Get(), recordID,
                                                                 position));
}

// A new empty engine set of table (a reference for the caller), or null.
CStrataSet* NewEmptyStrataSet(int16_t table, const VString& plain) {
  // The engine set is taken out of a temporary empty named set, which is released when this
  // function returns.
  auto empty = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(table, plain));
  if (!empty) return nullptr;
  return empty->ForgetStrataSet();
}

}  // namespace

VRefPtr<VNamedSet> ens_GetNamedSet(VDBLanguageContext* context, const VString& name) {
  VString plain;
  ENamedSetRange range = ens_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range)) {
    VServerSetReply reply;
    // Any nonzero request result gives null, so callers see only a missing set and not the error
    // number.
    if (req_GetSet(context, name, &reply) != 0) return nullptr;
    // The set is built from the reply, including its remembered record and position, and is not
    // stored in any local list.
    return FromServerReply(reply, plain, reply.fRecordID, reply.fPosition, true);
  }
  return ens_GetLocalNamedSet(context, range, plain);
}

int16_t ens_cardinal(VDBLanguageContext* context, const VString& name, int32_t* outCount) {
  int32_t count = 0;
  int16_t answer;
  // The range is parsed here without the plain name; on the local path Lookup parses the name
  // again.
  if (IsServerSide(context, ens_GetRangeFromDecoratedName(context, name))) {
    answer = req_CountSet(context, name, &count);
  } else {
    NamedSetRef ref = Lookup(context, name);
    // A missing set reports a count of 0 together with kNoSet. outCount is written in every case,
    // server answers included.
    count = ref.set ? ref.set->Count() : 0;
    answer = ref.set ? 0 : kNoSet;
  }
  if (outCount) *outCount = count;
  return answer;
}

int16_t ens_isdedans_currentrecord(VDBLanguageContext* context, const VString& name, bool* outIn) {
  // Cleared first so that each early return before a request answers leaves it false.
  if (outIn) *outIn = false;
  VString plain;
  ENamedSetRange range = ens_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range)) {
    // The server knows the set's table, the client its current records: the table remembered from
    // the last answer makes this one request, a wrong one two.
    VNamedSetList* list = context->GetNamedSetList(true);
    // The process's own list is made when needed, only to remember the table of each server-side
    // name.
    if (!list) return kNoMemory;
    // The table remembered for this name from an earlier answer; on the first call it may be a
    // table the set does not belong to.
    int16_t table = list->GetServerSetTableNo(name);
    int16_t setTable = 0;
    bool member = false;
    // The request carries the current record of the guessed table; the server answers with the
    // set's actual table and with membership for that record.
    if (int16_t error = req_IsInSet(context, name, table, CurrentRecordNumber(context, table), &setTable, &member))
      return error;
    // Example: the guess is table 0 but the set is of table 4. Table 4 is remembered and the
    // current record of table 4 is asked about again, so the next call needs a single request.
    if (setTable != table) {
      list->SetServerSetTableNo(name, setTable);
      bool second = false;
      int16_t error =
          req_IsInSet(context, name, setTable, CurrentRecordNumber(context, setTable), &setTable, &second);
      if (error) {
        // When the second request fails, the first answer's membership is still written to outIn,
        // along with the error.
        if (outIn) *outIn = member;
        return error;
      }
      member = second;
    }
    if (outIn) *outIn = member;
    return 0;
  }
  VRefPtr<VNamedSet> set = ens_GetLocalNamedSet(context, range, plain);
  if (!set) return kNoSet;
  // The set's own table supplies the current record. A negative number, meaning no current record,
  // counts as not being in the set.
  int32_t number = CurrentRecordNumber(context, set->GetTableNumber());
  if (outIn) *outIn = number >= 0 && set->IsSelected(number);
  return 0;
}

namespace {

// ens_createset of a server-side name without content: an empty set of the table is sent.
int16_t StoreEmptyOnServer(VDBLanguageContext* context, const VString& name, ENamedSetRange range,
                           const VString& plain, int16_t table, int32_t recordID, int32_t position) {
  // The empty set is made locally and then sent to the server.
  auto empty = VRefPtr<CStrataSet>::Adopt(NewEmptyStrataSet(table, plain));
  if (!empty) {
    // When no empty set can be made, the plain name is removed from the local list of its range,
    // nothing is sent, and the result is 0.
    ens_DeleteNamedSet(context, range, plain);
    return 0;
  }
  return req_StoreSet(context, name, table, recordID, position, empty.Get());
}

// A set made from the records of selection (an engine selection or a named selection), which toSet
// turns into an engine set; on the server when the name is the server's.
template <typename Selection, typename ToSet>
int16_t CreateSetFromSelection(VDBLanguageContext* context, const VString& name, int16_t table, Selection* selection,
                               int32_t recordID, int32_t position, ToSet toSet) {
  VString plain;
  ENamedSetRange range = ens_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range)) {
    // A null selection stores an empty set instead, on the server here or locally below.
    if (!selection) return StoreEmptyOnServer(context, name, range, plain, table, recordID, position);
    // The selection itself is sent to the server; toSet is not used on this path.
    return req_StoreSetFromSelection(context, name, table, recordID, position, selection);
  }
  if (!selection) return StoreWrapped(context, range, plain, table, nullptr, recordID, position);
  VError err = VE_OK;
  auto set = VRefPtr<CStrataSet>::Adopt(toSet(selection, &err));
  // A set that came with an error is discarded and the name removed, so a partial conversion never
  // stays stored under the name.
  if (!set || err != VE_OK) {
    ens_DeleteNamedSet(context, range, plain);
    return kNoMemory;
  }
  return StoreWrapped(context, range, plain, table, set.Get(), recordID, position);
}

}  // namespace

int16_t ens_createset(VDBLanguageContext* context, const VString& name, int16_t table, CStrataSelection* selection,
                      int32_t recordID, int32_t position) {
  // An engine selection is turned into a set with GenerateSet.
  return CreateSetFromSelection(context, name, table, selection, recordID, position,
                                [](CStrataSelection* from, VError* err) { return from->GenerateSet(err); });
}

int16_t ens_createset(VDBLanguageContext* context, const VString& name, int16_t table, CStrataSet* set,
                      int32_t recordID, int32_t position) {
  VString plain;
  ENamedSetRange range = ens_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range)) {
    if (!set) return StoreEmptyOnServer(context, name, range, plain, table, recordID, position);
    // Keeps set referenced for as long as the request runs.
    VRefPtr<CStrataSet> keep(set);
    return req_StoreSet(context, name, table, recordID, position, set);
  }
  // A null set reaches StoreWrapped, which stores an empty set of table instead.
  return StoreWrapped(context, range, plain, table, set, recordID, position);
}

int16_t ens_createset(VDBLanguageContext* context, const VString& name, int16_t table, VNamedSelection* selection,
                      int32_t recordID, int32_t position) {
  // A named selection is turned into a set with ConvertToSet.
  return CreateSetFromSelection(context, name, table, selection, recordID, position,
                                [](VNamedSelection* from, VError* err) { return from->ConvertToSet(err); });
}

int16_t ens_createemptyset(VDBLanguageContext* context, const VString& name, int16_t table) {
  VString plain;
  ENamedSetRange range = ens_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range)) return req_CreateEmptySet(context, name, table);
  // When Create fails, the null set is ignored by ens_SetLocalNamedSet. The result is still 0, and
  // any set already stored under that name stays.
  auto set = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(table, plain));
  ens_SetLocalNamedSet(context, range, set.Get());
  return 0;
}

int16_t ens_addtoset(VDBLanguageContext* context, const VString& name, int16_t table, int32_t recordNumber, bool add) {
  if (IsServerSide(context, ens_GetRangeFromDecoratedName(context, name)))
    return req_AddToSet(context, name, table, recordNumber, add);
  NamedSetRef ref = Lookup(context, name);
  // The set must exist and belong to table before a record is added or removed.
  if (!ref.set) return kNoSet;
  if (ref.set->GetTableNumber() != table) return kOtherTable;
  // The record number is passed on as given; nothing here checks its range.
  if (add)
    ref.set->Set(recordNumber);
  else
    ref.set->Unset(recordNumber);
  return 0;
}

int16_t ens_addrangetoset(VDBLanguageContext* context, const VString& name, int16_t table, VNamedSelection* selection,
                          int32_t first, int32_t last) {
  // A null selection returns 0 with nothing done, on the server path as well.
  if (!selection) return 0;
  if (IsServerSide(context, ens_GetRangeFromDecoratedName(context, name)))
    return req_AddRangeToSet(context, name, table, first, last, selection);
  NamedSetRef ref = Lookup(context, name);
  if (!ref.set) return kNoSet;
  if (ref.set->GetTableNumber() != table) return kOtherTable;
  VError err = VE_OK;
  // The records of selection between first and last are made into a set, which is then added to
  // the named set by union.
  auto range = VRefPtr<CStrataSet>::Adopt(
      selection->GenerateSetFromRecordID(context ? context->GetBaseContext() : nullptr, first, last, &err));
  // A range the selection does not hold adds nothing.
  if (range && err == VE_OK) ref.set->Or(range.Get());
  return 0;
}

int16_t ens_removeall(VDBLanguageContext* context, const VString& name, int16_t table) {
  if (IsServerSide(context, ens_GetRangeFromDecoratedName(context, name))) return req_ClearSet(context, name, table);
  NamedSetRef ref = Lookup(context, name);
  if (!ref.set) return kNoSet;
  if (ref.set->GetTableNumber() != table) return kOtherTable;
  // Only the contents are emptied; the set stays under its name with its table.
  ref.set->UnsetAll();
  return 0;
}

int16_t ens_deleteset(VDBLanguageContext* context, const VString& name) {
  VString plain;
  ENamedSetRange range = ens_GetRangeFromDecoratedName(context, name, &plain);
  if (IsServerSide(context, range)) return req_DeleteSet(context, name);
  return ens_DeleteNamedSet(context, range, plain);
}

int16_t ens_useset(VDBLanguageContext* context, const VString& name, bool gotoRecord, int16_t* outTable,
                   int32_t* outPosition) {
  if (IsServerSide(context, ens_GetRangeFromDecoratedName(context, name)))
    return req_UseSet(context, name, gotoRecord, outTable, outPosition);
  NamedSetRef ref = Lookup(context, name);
  if (!ref.set) return kNoSet;
  VDBBaseContext* base = context->GetBaseContext();
  int32_t position = -1;
  // CreateSelection writes the set's remembered position into position; it stays -1 when none is
  // written.
  auto selection = VRefPtr<CStrataSelection>::Adopt(
      ref.set->CreateSelection(base ? base->GetStrataBaseContext() : nullptr, &position));
  if (!selection) return kNoMemory;
  // Without a table context nothing is installed, yet the result is 0 and the out values are still
  // written.
  VDBTableContext* table = base ? base->GetTableContext(ref.set->GetTableNumber(), true) : nullptr;
  if (table) {
    table->SetStrataSelection(selection.Get());
    if (gotoRecord) {
      // A position below 1 loads the first record instead of a remembered one.
      if (position < 1)
        table->FirstRecord(0);
      else
        table->GotoSelectedRecord(position, 0);
    }
  }
  if (outTable) *outTable = ref.set->GetTableNumber();
  if (outPosition) *outPosition = position;
  return 0;
}

int16_t ens_melange_local(int32_t operation, VNamedSet* first, VNamedSet* second, const VString& resultName,
                          VRefPtr<VNamedSet>& ioResult) {
  // Both operands must exist and be of one table. The result target is then chosen by identity:
  // ioResult may be first itself, second itself, or neither.
  if (!first || !second) return kNoSet;
  if (first->GetTableNumber() != second->GetTableNumber()) return kOtherTable;
  VError err = VE_OK;
  // The result is first, changed in place.
  if (ioResult.Get() == first) {
    switch (operation) {
      case kNamedSet_Difference:
        err = first->Minus(second);
        break;
      case kNamedSet_Union:
        err = first->Or(second);
        break;
      case kNamedSet_Intersection:
        err = first->And(second);
        break;
      default:
        break;
    }
  } else if (ioResult.Get() == second) {
    switch (operation) {
      case kNamedSet_Difference:
        // Difference depends on operand order, so this branch uses InvertedMinus with first as the
        // other side; union and intersection simply swap their operands.
        err = second->InvertedMinus(first);
        break;
      case kNamedSet_Union:
        err = second->Or(first);
        break;
      case kNamedSet_Intersection:
        err = second->And(first);
        break;
      default:
        break;
    }
    // The result takes first's remembered record, as it does in the other two branches.
    second->SetRememberedRecordID(first->GetRememberedRecordID());
  } else {
    // For a separate result, first is cloned and a new named set under resultName is built from
    // the copy with position -1. The operation runs on that copy, so both operands stay unchanged.
    auto copy = VRefPtr<CStrataSet>::Adopt(first->CloneStrataSet(&err));
    ioResult = VRefPtr<VNamedSet>::Adopt(
        copy ? VNamedSet::Create(first->GetTableNumber(), resultName, copy.Get(), first->GetRememberedRecordID(), -1)
             : nullptr);
    if (!ioResult) return kNoMemory;
    switch (operation) {
      case kNamedSet_Difference:
        err = ioResult->Minus(second);
        break;
      case kNamedSet_Union:
        err = ioResult->Or(second);
        break;
      case kNamedSet_Intersection:
        err = ioResult->And(second);
        break;
      default:
        break;
    }
  }
  // Any engine error becomes kNoMemory. An operation that is not one of the three leaves err
  // unchanged and returns 0 with nothing combined.
  return err == VE_OK ? 0 : kNoMemory;
}

int16_t ens_melange(VDBLanguageContext* context, int32_t operation, const VString& first, const VString& second,
                    const VString& result) {
  VString plainA, plainB, plainR;
  ENamedSetRange rangeA = ens_GetRangeFromDecoratedName(context, first, &plainA);
  ENamedSetRange rangeB = ens_GetRangeFromDecoratedName(context, second, &plainB);
  ENamedSetRange rangeR = ens_GetRangeFromDecoratedName(context, result, &plainR);
  bool a = IsServerSide(context, rangeA), b = IsServerSide(context, rangeB), r = IsServerSide(context, rangeR);

  // The client computes when neither operand is on the server, or when exactly one is and the
  // result is local. Example: a server-side, b local, r local: a is fetched and the two are
  // combined here. All other cases go to the server.
  if ((!a && !b) || (a != b && !r)) {
    // The client computes: a server-side operand is fetched, a server-side result sent back.
    VRefPtr<VNamedSet> setA = ens_GetNamedSet(context, first);
    VRefPtr<VNamedSet> setB = ens_GetNamedSet(context, second);
    VRefPtr<VNamedSet> setR;
    // A local result is looked up first, so when it names the same local set as an operand, that
    // set is changed in place. A server-side result starts null and is built new.
    if (!r) setR = ens_GetLocalNamedSet(context, rangeR, plainR);
    if (int16_t answer = ens_melange_local(operation, setA.Get(), setB.Get(), plainR, setR)) return answer;
    if (r) {
      // A copy of the combined contents is sent with record and position -1.
      auto content = VRefPtr<CStrataSet>::Adopt(setR ? setR->CloneStrataSet(nullptr) : nullptr);
      return req_StoreSet(context, result, setR ? setR->GetTableNumber() : 0, -1, -1, content.Get());
    }
    // A set that was changed in place is stored again under its own name; a new result is stored
    // under plainR.
    ens_SetLocalNamedSet(context, rangeR, setR.Get());
    return 0;
  }

  // The server computes: local operands travel by content.
  VSetOperand operands[2];
  // kept holds the local named sets while their copies travel in operands.
  VRefPtr<VNamedSet> kept[2];
  const VString* names[2] = {&first, &second};
  const VString* plains[2] = {&plainA, &plainB};
  ENamedSetRange ranges[2] = {rangeA, rangeB};
  bool serverSide[2] = {a, b};
  VRefPtr<CStrataSet> contents[2];
  for (int i = 0; i < 2; ++i) {
    operands[i].fServerSide = serverSide[i];
    operands[i].fName = *names[i];
    // Server-side operands travel by name only.
    if (serverSide[i]) continue;
    kept[i] = ens_GetLocalNamedSet(context, ranges[i], *plains[i]);
    if (!kept[i]) return kNoSet;
    contents[i] = VRefPtr<CStrataSet>::Adopt(kept[i]->CloneStrataSet(nullptr));
    if (!contents[i]) return kNoMemory;
    operands[i].fTable = kept[i]->GetTableNumber();
    operands[i].fSet = contents[i].Get();
  }
  VServerSetReply reply;
  // With a server-side result the server stores it under that name and nothing is installed here.
  // Otherwise the set in the reply is stored in the local list of the result's range.
  int16_t error = req_CombineSets(context, int16_t(operation), operands[0], operands[1], r ? &result : nullptr, &reply);
  if (error || r) return error;
  VRefPtr<VNamedSet> made = FromServerReply(reply, plainR, -1, -1, false);
  if (!made) return kNoMemory;
  ens_SetLocalNamedSet(context, rangeR, made.Get());
  return 0;
}

int16_t ens_copyset(VDBLanguageContext* context, const VString& source, const VString& destination) {
  // Only when both names are server-side does one request do the copy.
  if (IsServerSide(context, ens_GetRangeFromDecoratedName(context, source)) &&
      IsServerSide(context, ens_GetRangeFromDecoratedName(context, destination)))
    return req_CopySet(context, source, destination);
  // In mixed cases the source is read through ens_GetNamedSet, from the server when it is
  // server-side, and CopyToNamedSet deals with the destination name.
  VRefPtr<VNamedSet> set = ens_GetNamedSet(context, source);
  if (!set) return kNoSet;
  return set->CopyToNamedSet(context, destination);
}
