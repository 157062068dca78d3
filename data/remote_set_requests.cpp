// Requests 21 to 38 of a remote client: the fields each side writes and reads, the server's
// handlers over the image of the client process, and the loopback that carries them in one program.
#include "data/remote_set_requests.h"

#include <algorithm>
#include <map>

#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/named_lists.h"
#include "data/named_selection.h"
#include "data/named_selections.h"
#include "data/named_sets.h"
#include "language/runtime/table_context.h"
#include "data/user_set.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"

using kelp::VError;
using kelp::VRefPtr;
using kelp::VStream;
using kelp::VString;

namespace {

// Answer when an operand to send is null, when a selection cannot be streamed or a reply cannot be
// written, when a set would go past the process's bounds, or when a combination computes nothing.
constexpr int16_t kErrorMemory = -108;
// Answer of the client when a reply is too short or its selection cannot be installed.
constexpr int16_t kErrorBadReply = -1;

// Markers inside bodies and replies.
constexpr uint8_t kTagSelection = 's';  // a selection's or a client-side operand's content follows
constexpr uint8_t kTagName = 'n';       // a server-side operand's name follows
constexpr uint8_t kTagRecord = 'r';     // a record follows in a current-selection reply
constexpr uint8_t kTagEngine = 'f';     // the engine's own data of a stored named selection follows
// Closes a record after kTagRecord, and the body of a stored named selection after kTagEngine.
constexpr uint8_t kTagEnd = '.';
constexpr uint8_t kNoRecord = 0;        // ends a current-selection reply without record

// Kinds of request 28.
constexpr uint8_t kStoreSet_Set = 0;
// Kind byte of a stored set: a selection follows instead of a set; the server refuses any kind
// above this one.
constexpr uint8_t kStoreSet_Selection = 1;

using kelp::AdoptRef;

// Null when the context or its base context is null; the engine context is what the engine's
// streaming calls take.
CStrataBaseContext* EngineOf(VDBLanguageContext* context) {
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  return base ? base->GetStrataBaseContext() : nullptr;
}

// Written as a string value so that the server reads it with GetValue and can refuse a null value.
void PutName(VStream* out, const VString& name) { out->PutValue(kelp::VStringValue(name), false); }

// The engine table of a reply's table number (a new reference), or null.
VRefPtr<CStrataTable> RetainReplyTable(CStrataBaseContext* engine, int16_t table) {
  CStrataBase* owner = engine ? engine->GetOwner() : nullptr;
  // Table numbers below 1 never reach the engine.
  if (!owner || table < 1) return nullptr;
  // The scoped error context keeps the engine's errors for a missing table from the caller, whose
  // only sign is null.
  kelp::StErrorContextInstaller errors(false);
  return AdoptRef(owner->RetainNthTable(table, engine));
}

// Bounds a set a client sent to the records of its table (capacity, from CapacityOf): false when
// it marks a record the table never gave; a capacity beyond them is cut to them, so that no later
// operation (an inversion, a union) makes it take more room than the table's records.
bool BoundToTable(CStrataSet* set, int64_t capacity) {
  // FindNextMarked(capacity) finds a mark at or beyond the table's records; a negative capacity,
  // from an unknown table, refuses too. With capacity 100 a mark at 100 refuses, and a set sized
  // for 200 with marks below 100 is cut to 100.
  if (!set || capacity < 0 || set->FindNextMarked(capacity) >= 0) return false;
  if (set->GetMaxRecords() > capacity) set->SetMaxRecords(capacity);
  return true;
}

// Sends request and answers its error; the body is already written.
int16_t Send(StQ7Request& request) {
  // Only after Send are the error and the reply's input stream meaningful; 0 means the server
  // accepted.
  request->Send();
  return request->GetErrorQ7();
}

// A request whose body is a name and whose reply is nothing: 22 and 35.
int16_t NameOnly(int16_t number, const VString& name) {
  StQ7Request request(number);
  PutName(request->GetOutputStream(), name);
  return Send(request);
}

// The reply of 21 and 36: the table and the position, then the table context installs the rest.
int16_t InstallCurrentSelectionReply(VDBLanguageContext* context, StQ7Request& request, bool gotoRecord,
                                     int16_t* outTable, int32_t* outPosition) {
  // Layout written by WriteCurrentSelectionReply: a word table and a long position, then the
  // tagged selection and record that SetStrataSelectionFromStream reads.
  VStream* in = request->GetInputStream();
  int16_t table = 0;
  kelp::sLONG position = -1;
  if (in->GetWord(table) != kelp::VE_OK || in->GetLong(position) != kelp::VE_OK) return kErrorBadReply;
  // The table and position go out before the context is sought, so a caller sees them even when
  // the install fails.
  if (outTable) *outTable = table;
  if (outPosition) *outPosition = position;
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  // The context of the reply's table is made when missing, so a selection of a table not used yet
  // can still be installed.
  VDBTableContext* tableContext = base ? base->GetTableContext(table, true) : nullptr;
  if (!tableContext) return kErrorBadReply;
  kelp::StErrorContextInstaller errors(false);
  // Any failure of the install answers kErrorBadReply; the engine's errors stay in the scoped
  // error context.
  return tableContext->SetStrataSelectionFromStream(in, gotoRecord, position) == kelp::VE_OK ? 0 : kErrorBadReply;
}

// Name, the go-to-record flag and, with it, the process's read-only states: the body of 21 and 36.
int16_t UseRequest(int16_t number, VDBLanguageContext* context, const VString& name, bool gotoRecord,
                   int16_t* outTable, int32_t* outPosition) {
  StQ7Request request(number);
  VStream* out = request->GetOutputStream();
  PutName(out, name);
  // The server refuses a flag above 1 and reads the read-only states only when it is 1, so this
  // byte and the states must stay paired.
  out->PutByte(gotoRecord ? 1 : 0);
  if (gotoRecord) {
    // Without a base a long 0 is written where the states go; ApplyReadOnlyStates reads it as size
    // 0 and leaves the states unchanged.
    VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
    if (base)
      base->StreamTableReadOnlyStatesIfNecessary(out);
    else
      out->PutLong(0);
  }
  // A server error returns at once, leaving outTable and outPosition untouched.
  if (int16_t error = Send(request)) return error;
  return InstallCurrentSelectionReply(context, request, gotoRecord, outTable, outPosition);
}

// Reads the set the server returns (34, 37) into out for the table already in out->fTable.
void ReadReplySet(VDBLanguageContext* context, VStream* in, VServerSetReply* out) {
  CStrataBaseContext* engine = EngineOf(context);
  // With no engine table for fTable, fSet keeps what the caller put there; req_GetSet and
  // req_CombineSets reset it to an empty reply first.
  VRefPtr<CStrataTable> table = RetainReplyTable(engine, out->fTable);
  if (!table) return;
  kelp::StErrorContextInstaller errors(false);
  // The set is built from the rest of the reply stream, after the fields the caller already read.
  out->fSet = AdoptRef(engine->GetOwner()->BuildSetFromServer(*in, engine, table.Get(), nullptr));
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Client side: named selections

int16_t req_UseNamedSelection(VDBLanguageContext* context, const VString& name, bool gotoRecord, int16_t* outTable,
                              int32_t* outPosition) {
  return UseRequest(kRequest_UseNamedSelection, context, name, gotoRecord, outTable, outPosition);
}

int16_t req_ClearNamedSelection(VDBLanguageContext*, const VString& name) {
  return NameOnly(kRequest_ClearNamedSelection, name);
}

int16_t req_StoreNamedSelection(VDBLanguageContext* context, const VString& name, uint8_t mode, int16_t table,
                                int32_t position, CStrataSelection* selection) {
  CStrataBaseContext* engine = EngineOf(context);
  StQ7Request request(kRequest_StoreNamedSelection);
  VStream* out = request->GetOutputStream();
  // StoreNamedSelection on the server reads this in the same order: name, mode, table, position,
  // then the tags.
  PutName(out, name);
  out->PutByte(mode);
  out->PutWord(table);
  out->PutLong(kelp::sLONG(position));
  // Without a selection no kTagSelection is sent, and the server stores an empty bit selection of
  // the table.
  if (selection) {
    out->PutByte(kTagSelection);
    selection->ToServer(*out, engine);
  }
  // The engine's own data follows kTagEngine; with no manager the marker is followed directly by
  // kTagEnd. The server requires kTagEnd right after kTagEngine and then the end of the body.
  out->PutByte(kTagEngine);
  if (auto manager = AdoptRef(CStrataManager::RetainManager())) manager->RegisterNamedSelection(*out, engine);
  out->PutByte(kTagEnd);
  return Send(request);
}

VRefPtr<VNamedSelection> req_GetNamedSelection(VDBLanguageContext* context, const VString& name,
                                               const VString& plainName) {
  StQ7Request request(kRequest_GetNamedSelection);
  PutName(request->GetOutputStream(), name);
  // Any error, short reply or unknown table gives null, with no error code.
  if (Send(request) != 0) return nullptr;
  VStream* in = request->GetInputStream();
  int16_t table = 0;
  kelp::sLONG position = -1, stamp = 0;
  kelp::uBYTE unused = 0;
  // The byte after the position is read and dropped; the server always writes 0 there.
  if (in->GetWord(table) || in->GetLong(position) || in->GetByte(unused) || in->GetLong(stamp)) return nullptr;
  CStrataBaseContext* engine = EngineOf(context);
  VRefPtr<CStrataTable> engineTable = RetainReplyTable(engine, table);
  if (!engineTable) return nullptr;
  kelp::StErrorContextInstaller errors(false);
  auto selection = AdoptRef(engine->GetOwner()->BuildSelectionFromServer(*in, engine, engineTable.Get(), nullptr));
  if (!selection) return nullptr;
  // The named selection carries plainName, not the name sent, and the server's stamp.
  return VNamedSelection::Create(table, plainName, selection.Get(), position, false, uint32_t(stamp));
}

// ------------------------------------------------------------------------------------------------
// Client side: sets

int16_t req_IsInSet(VDBLanguageContext*, const VString& name, int16_t table, int32_t recordNumber, int16_t* outTable,
                    bool* outMember) {
  // Reset first, so on any failure the record counts as not in the set.
  if (outMember) *outMember = false;
  StQ7Request request(kRequest_IsInSet);
  VStream* out = request->GetOutputStream();
  PutName(out, name);
  out->PutWord(table);
  out->PutLong(kelp::sLONG(recordNumber));
  if (int16_t error = Send(request)) return error;
  VStream* in = request->GetInputStream();
  int16_t setTable = 0;
  kelp::uBYTE member = 0;
  // setTable is the set's own table; the server reports a member only when it matches table, so a
  // caller can tell a set of another table by it.
  if (in->GetWord(setTable) || in->GetByte(member)) return kErrorBadReply;
  if (outTable) *outTable = setTable;
  if (outMember) *outMember = member != 0;
  return 0;
}

// outCount must not be null: it is reset to 0 before anything is sent.
int16_t req_CountSet(VDBLanguageContext*, const VString& name, int32_t* outCount) {
  *outCount = 0;
  StQ7Request request(kRequest_CountSet);
  PutName(request->GetOutputStream(), name);
  if (int16_t error = Send(request)) return error;
  kelp::sLONG count = 0;
  // A reply without a long answers kErrorBadReply with the count left at 0.
  if (request->GetInputStream()->GetLong(count)) return kErrorBadReply;
  *outCount = count;
  return 0;
}

namespace {

// Header shared by both kinds of stored set, read back in this order by StoreSet.
void PutStoreSetHeader(VStream* out, const VString& name, int16_t table, int32_t recordID, int32_t position,
                       uint8_t kind) {
  PutName(out, name);
  out->PutWord(table);
  out->PutLong(kelp::sLONG(recordID));
  out->PutLong(kelp::sLONG(position));
  out->PutByte(kind);
}

}  // namespace

int16_t req_StoreSet(VDBLanguageContext* context, const VString& name, int16_t table, int32_t recordID,
                     int32_t position, CStrataSet* set) {
  // A null operand answers kErrorMemory before anything is sent.
  if (!set) return kErrorMemory;
  StQ7Request request(kRequest_StoreSet);
  VStream* out = request->GetOutputStream();
  PutStoreSetHeader(out, name, table, recordID, position, kStoreSet_Set);
  set->ToServer(*out, EngineOf(context), false);
  return Send(request);
}

int16_t req_StoreSetFromSelection(VDBLanguageContext* context, const VString& name, int16_t table, int32_t recordID,
                                  int32_t position, CStrataSelection* selection) {
  if (!selection) return kErrorMemory;
  StQ7Request request(kRequest_StoreSet);
  VStream* out = request->GetOutputStream();
  PutStoreSetHeader(out, name, table, recordID, position, kStoreSet_Selection);
  selection->ToServer(*out, EngineOf(context));
  return Send(request);
}

int16_t req_StoreSetFromSelection(VDBLanguageContext* context, const VString& name, int16_t table, int32_t recordID,
                                  int32_t position, VNamedSelection* selection) {
  if (!selection) return kErrorMemory;
  StQ7Request request(kRequest_StoreSet);
  VStream* out = request->GetOutputStream();
  PutStoreSetHeader(out, name, table, recordID, position, kStoreSet_Selection);
  // A selection that fails to stream answers kErrorMemory and the request is never sent.
  if (selection->ToServer(*out, context ? context->GetBaseContext() : nullptr) != kelp::VE_OK) return kErrorMemory;
  return Send(request);
}

// Same body as the CStrataSelection overload below, with the selection streamed through the base
// context.
int16_t req_AddRangeToSet(VDBLanguageContext* context, const VString& name, int16_t table, int32_t first,
                          int32_t last, VNamedSelection* selection) {
  if (!selection) return kErrorMemory;
  StQ7Request request(kRequest_AddRangeToSet);
  VStream* out = request->GetOutputStream();
  PutName(out, name);
  out->PutWord(table);
  out->PutLong(kelp::sLONG(first));
  out->PutLong(kelp::sLONG(last));
  // The byte 1 marks the selection that follows; the server refuses any other value.
  out->PutByte(1);
  if (selection->ToServer(*out, context ? context->GetBaseContext() : nullptr) != kelp::VE_OK) return kErrorMemory;
  return Send(request);
}

// The server checks room for one more set of table before making it.
int16_t req_CreateEmptySet(VDBLanguageContext*, const VString& name, int16_t table) {
  StQ7Request request(kRequest_CreateEmptySet);
  PutName(request->GetOutputStream(), name);
  request->GetOutputStream()->PutWord(table);
  return Send(request);
}

int16_t req_AddToSet(VDBLanguageContext*, const VString& name, int16_t table, int32_t recordNumber, bool add) {
  StQ7Request request(kRequest_AddToSet);
  VStream* out = request->GetOutputStream();
  PutName(out, name);
  out->PutWord(table);
  out->PutLong(kelp::sLONG(recordNumber));
  // The server refuses a byte above 1; 0 reaches ens_addtoset as add set to false.
  out->PutByte(add ? 1 : 0);
  return Send(request);
}

// The engine-selection form of the same request; a selection that fails to stream is not detected
// here.
int16_t req_AddRangeToSet(VDBLanguageContext* context, const VString& name, int16_t table, int32_t first,
                          int32_t last, CStrataSelection* selection) {
  if (!selection) return kErrorMemory;
  StQ7Request request(kRequest_AddRangeToSet);
  VStream* out = request->GetOutputStream();
  PutName(out, name);
  out->PutWord(table);
  out->PutLong(kelp::sLONG(first));
  out->PutLong(kelp::sLONG(last));
  out->PutByte(1);
  selection->ToServer(*out, EngineOf(context));
  return Send(request);
}

int16_t req_ClearSet(VDBLanguageContext*, const VString& name, int16_t table) {
  StQ7Request request(kRequest_ClearSet);
  PutName(request->GetOutputStream(), name);
  // ClearSet sends the same body as CreateEmptySet, name then table; the server checks no room for
  // it.
  request->GetOutputStream()->PutWord(table);
  return Send(request);
}

// out is reset first, so every early return leaves an empty reply.
int16_t req_GetSet(VDBLanguageContext* context, const VString& name, VServerSetReply* out) {
  *out = VServerSetReply();
  StQ7Request request(kRequest_GetSet);
  PutName(request->GetOutputStream(), name);
  if (int16_t error = Send(request)) return error;
  VStream* in = request->GetInputStream();
  kelp::sLONG recordID = -1, position = -1, stamp = 0;
  if (in->GetWord(out->fTable) || in->GetLong(recordID) || in->GetLong(position) || in->GetLong(stamp))
    return 0;  // no object, and no error: the caller gets null
  // Only a complete header is copied into out.
  out->fRecordID = recordID;
  out->fPosition = position;
  out->fStamp = uint32_t(stamp);
  // fSet stays null when the reply's table is unknown here.
  ReadReplySet(context, in, out);
  return 0;
}

int16_t req_DeleteSet(VDBLanguageContext*, const VString& name) { return NameOnly(kRequest_DeleteSet, name); }

int16_t req_UseSet(VDBLanguageContext* context, const VString& name, bool gotoRecord, int16_t* outTable,
                   int32_t* outPosition) {
  return UseRequest(kRequest_UseSet, context, name, gotoRecord, outTable, outPosition);
}

int16_t req_CombineSets(VDBLanguageContext* context, int16_t operation, const VSetOperand& first,
                        const VSetOperand& second, const VString* resultName, VServerSetReply* outResult) {
  if (outResult) *outResult = VServerSetReply();
  CStrataBaseContext* engine = EngineOf(context);
  // Client-side operands are checked before the body is written, so a null set sends nothing.
  for (const VSetOperand* operand : {&first, &second})
    if (!operand->fServerSide && !operand->fSet) return kErrorMemory;
  StQ7Request request(kRequest_CombineSets);
  VStream* out = request->GetOutputStream();
  out->PutWord(operation);
  // Each operand is either the name of a set the server keeps or the table and content of a set
  // held here.
  for (const VSetOperand* operand : {&first, &second}) {
    if (operand->fServerSide) {
      out->PutByte(kTagName);
      PutName(out, operand->fName);
    } else {
      out->PutByte(kTagSelection);
      out->PutWord(operand->fTable);
      operand->fSet->ToServer(*out, engine, false);
    }
  }
  // A result name has the server keep the result; a bare kTagSelection asks for it in the reply.
  if (resultName) {
    out->PutByte(kTagName);
    PutName(out, *resultName);
  } else {
    out->PutByte(kTagSelection);
  }
  if (int16_t error = Send(request)) return error;
  // With a kept result the reply holds nothing; without outResult it is not read.
  if (resultName || !outResult) return 0;
  VStream* in = request->GetInputStream();
  // A reply too short for its table gives 0 and an empty result.
  if (in->GetWord(outResult->fTable)) return 0;
  ReadReplySet(context, in, outResult);
  return 0;
}

int16_t req_CopySet(VDBLanguageContext*, const VString& source, const VString& destination) {
  StQ7Request request(kRequest_CopySet);
  PutName(request->GetOutputStream(), source);
  // Source then destination, the order the server reads them in.
  PutName(request->GetOutputStream(), destination);
  return Send(request);
}

// ------------------------------------------------------------------------------------------------
// Server side

namespace {

// Used to bound a length read from the body before anything is allocated for it.
kelp::sLONG8 BytesLeft(VStream& stream) { return stream.GetSize() - stream.GetPos(); }

// The whole body was read, nothing lies beyond.
bool AtEnd(VStream& stream) { return stream.GetLastError() == kelp::VE_OK && BytesLeft(stream) == 0; }

}  // namespace

bool VQ7SetRequestServer::ReadProcessName(VStream& body, VString& outName) {
  kelp::VStringValue value;
  // A null value, or a body that ends before the name, refuses the request.
  if (body.GetValue(value) != kelp::VE_OK || value.IsNull()) return false;
  // The name stays decorated as sent; that is the form the handlers pass on to the sel_ functions.
  outName = value.Get();
  // Only the names of the sending process: a name that is interprocess here would reach the
  // other clients' sets and selections.
  return sel_GetRangeFromDecoratedName(fProcess, outName) == kNamedSelectionRange_Process;
}

bool VQ7SetRequestServer::ApplyReadOnlyStates(VStream& body) {
  kelp::sLONG size = 0;
  // The size is bounded by the bytes left, so a long in the body cannot cause an allocation larger
  // than the body itself.
  if (body.GetLong(size) != kelp::VE_OK || size < 0 || size > BytesLeft(body)) return false;
  if (size == 0) return true;  // unchanged since last sent
  std::vector<uint8_t> bits(size_t(size), 0);
  if (body.GetData(bits.data(), kelp::VSize(size)) != kelp::VE_OK) return false;
  VDBBaseContext* base = fProcess->GetBaseContext();
  // Without a base the states are read and dropped.
  if (!base) return true;
  for (kelp::sLONG byte = 0; byte < size; ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      // Bit b of byte k stands for table k * 8 + b + 1, low bit first: a first byte 0x05 makes
      // tables 1 and 3 read-only and tables 2 and 4 to 8 writable.
      int32_t table = byte * 8 + bit + 1;
      // Table numbers are 16-bit, so bits past 0x7FFF are ignored.
      if (table > 0x7FFF) return true;
      bool readOnly = (bits[size_t(byte)] >> bit) & 1;
      // Tables the image has no context for are writable already: none is made for them.
      VDBTableContext* context = base->GetTableContext(int16_t(table), readOnly);
      // Only a state that differs is set.
      if (context && context->IsReadOnly() != readOnly) context->SetReadOnly(readOnly);
    }
  return true;
}

// The number of records a set of the table can hold, taken from a fresh empty set; -1 when the
// table is unknown or no set can be made.
int64_t VQ7SetRequestServer::CapacityOf(int16_t table) const {
  VRefPtr<CStrataTable> engineTable = RetainReplyTable(EngineOf(fProcess), table);
  if (!engineTable) return -1;
  auto set = AdoptRef(engineTable->NewSet());
  return set ? set->GetMaxRecords() : -1;
}

int16_t VQ7SetRequestServer::CheckRoomFor(int16_t table, const VString& name) const {
  VString plain;
  // The process's set list is looked up by the plain name, so the set this request would replace
  // is found by it.
  ens_GetRangeFromDecoratedName(fProcess, name, &plain);
  VNamedSetList* list = fProcess->GetNamedSetList(false);
  std::vector<VString> names;
  if (list) list->GetNames(names);
  VRefPtr<VNamedSet> replaced = list ? list->GetNamedSet(plain) : VRefPtr<VNamedSet>();
  std::map<int16_t, int64_t> capacities;
  // Each set costs one bit per record of its table, rounded up to bytes, with capacities cached
  // per table; an unknown table costs 0. A table of 1000 records gives 125 bytes.
  auto bytesOf = [&](int16_t of) {
    auto found = capacities.find(of);
    if (found == capacities.end()) found = capacities.emplace(of, std::max<int64_t>(CapacityOf(of), 0)).first;
    return (found->second + 7) / 8;
  };
  // The new set counts first; every other set in the list adds to the count and the bytes, except
  // the one of the same name, which the new one replaces.
  int64_t bytes = bytesOf(table);
  int32_t sets = 1;
  for (const VString& each : names) {
    VRefPtr<VNamedSet> set = list->GetNamedSet(each);
    if (!set || set == replaced) continue;
    // Counting stops as soon as the number of sets passes the bound.
    if (++sets > fBounds.fSets) return kErrorMemory;
    bytes += bytesOf(set->GetTableNumber());
  }
  return sets <= fBounds.fSets && bytes <= fBounds.fBytes ? 0 : kErrorMemory;
}

int16_t VQ7SetRequestServer::Handle(int16_t number, VStream& body, VStream& reply) {
  // Without a process image nothing is served.
  if (!fProcess) return kSetRequestErr_Refused;
  switch (number) {
    case kRequest_UseNamedSelection: return UseNamedSelection(body, reply);
    case kRequest_ClearNamedSelection: {
      VString name;
      // Each handler reads the whole body; a byte left over refuses the request, as does a body
      // that ends early.
      if (!ReadProcessName(body, name) || !AtEnd(body)) return kSetRequestErr_Refused;
      return sel_supselect(fProcess, name);
    }
    case kRequest_StoreNamedSelection: return StoreNamedSelection(body);
    case kRequest_GetNamedSelection: return GetNamedSelection(body, reply);
    case kRequest_IsInSet: return IsInSet(body, reply);
    case kRequest_CountSet: {
      VString name;
      if (!ReadProcessSetName(body, name) || !AtEnd(body)) return kSetRequestErr_Refused;
      int32_t count = 0;
      if (int16_t error = ens_cardinal(fProcess, name, &count)) return error;
      reply.PutLong(kelp::sLONG(count));
      return 0;
    }
    case kRequest_StoreSet: return StoreSet(body);
    case kRequest_CreateEmptySet:
    case kRequest_ClearSet: {
      VString name;
      int16_t table = 0;
      if (!ReadProcessSetName(body, name) || body.GetWord(table) != kelp::VE_OK || !AtEnd(body))
        return kSetRequestErr_Refused;
      // Clearing makes no new set, so only creation checks room.
      if (number == kRequest_ClearSet) return ens_removeall(fProcess, name, table);
      if (int16_t error = CheckRoomFor(table, name)) return error;
      return ens_createemptyset(fProcess, name, table);
    }
    case kRequest_AddToSet: {
      VString name;
      int16_t table = 0;
      kelp::sLONG record = -1;
      kelp::uBYTE add = 0;
      if (!ReadProcessSetName(body, name) || body.GetWord(table) || body.GetLong(record) || body.GetByte(add) ||
          add > 1 || !AtEnd(body))
        return kSetRequestErr_Refused;
      // A set holds no record its table has not given: marking one would only make it larger. (A
      // missing set, or one of another table, gets the answer of the set functions.)
      VRefPtr<VNamedSet> set = ens_GetLocalNamedSet(fProcess, eNamedSetRange_Process, name);
      // Refused only when adding, to an existing set of the same table, a record outside the
      // table's capacity: with capacity 50, record 50 is refused and 49 passes.
      if (add && set && set->GetTableNumber() == table && (record < 0 || record >= CapacityOf(table)))
        return kSetRequestErr_Refused;
      return ens_addtoset(fProcess, name, table, record, add != 0);
    }
    case kRequest_AddRangeToSet: return AddRangeToSet(body);
    case kRequest_GetSet: return GetSet(body, reply);
    case kRequest_DeleteSet: {
      VString name;
      if (!ReadProcessSetName(body, name) || !AtEnd(body)) return kSetRequestErr_Refused;
      return ens_deleteset(fProcess, name);
    }
    case kRequest_UseSet: return UseSet(body, reply);
    case kRequest_CombineSets: return CombineSets(body, reply);
    case kRequest_CopySet: {
      VString source, destination;
      if (!ReadProcessSetName(body, source) || !ReadProcessSetName(body, destination) || !AtEnd(body))
        return kSetRequestErr_Refused;
      // Room is checked only when the source exists; a missing source gets ens_copyset's answer.
      if (VRefPtr<VNamedSet> copied = ens_GetLocalNamedSet(fProcess, eNamedSetRange_Process, source))
        if (int16_t error = CheckRoomFor(copied->GetTableNumber(), destination)) return error;
      return ens_copyset(fProcess, source, destination);
    }
    default:
      // Unknown request numbers are refused.
      return kSetRequestErr_Refused;
  }
}

int16_t VQ7SetRequestServer::UseNamedSelection(VStream& body, VStream& reply) {
  VString name;
  kelp::uBYTE gotoRecord = 0;
  // The flag must be 0 or 1, as UseRequest writes it.
  if (!ReadProcessName(body, name) || body.GetByte(gotoRecord) != kelp::VE_OK || gotoRecord > 1)
    return kSetRequestErr_Refused;
  // The read-only states come before the end of the body and are applied before the selection is
  // used.
  if (gotoRecord && !ApplyReadOnlyStates(body)) return kSetRequestErr_Refused;
  if (!AtEnd(body)) return kSetRequestErr_Refused;

  // Table and position are read before sel_useselect runs; a missing selection leaves table 0 and
  // position -1.
  VRefPtr<VNamedSelection> named = sel_GetNamedSelection(fProcess, name);
  int16_t table = named ? named->GetTableNumber() : 0;
  int32_t position = named ? named->GetRememberedPosition() : -1;
  named = nullptr;
  if (int16_t error = sel_useselect(fProcess, name, gotoRecord != 0)) return error;

  return WriteCurrentSelectionReply(reply, table, position, gotoRecord != 0);
}

// Reply layout read by InstallCurrentSelectionReply on the client: table, position, then a tagged
// selection when the table context has one, then a tagged record or kNoRecord.
int16_t VQ7SetRequestServer::WriteCurrentSelectionReply(VStream& reply, int16_t table, int32_t position,
                                                        bool gotoRecord) {
  VDBBaseContext* base = fProcess->GetBaseContext();
  VDBTableContext* tableContext = base ? base->GetTableContext(table, true) : nullptr;
  CStrataBaseContext* engine = base ? base->GetStrataBaseContext() : nullptr;
  // The client loads the record at the position the image reached (the first record for a
  // remembered position below 1), not at the remembered one.
  if (gotoRecord && tableContext) position = tableContext->GetCurrentSelectedRecordNumber();
  reply.PutWord(table);
  reply.PutLong(kelp::sLONG(position));
  if (CStrataSelection* selection = tableContext ? tableContext->GetStrataSelection() : nullptr) {
    reply.PutByte(kTagSelection);
    selection->ToServer(reply, engine);
  }
  // A record goes out only with the go-to-record flag, and only one already saved: a new record
  // answers kNoRecord.
  VDBRecord* current = tableContext && gotoRecord ? tableContext->GetCurrentRecord() : nullptr;
  CStrataRecord* record = current ? current->GetStrataRecord() : nullptr;
  if (record && !record->IsNew()) {
    reply.PutByte(kTagRecord);
    record->ToServer(reply, engine);
    reply.PutByte(kTagEnd);
  } else {
    reply.PutByte(kNoRecord);
  }
  // A write error anywhere in the reply answers kErrorMemory.
  return reply.GetLastError() == kelp::VE_OK ? 0 : kErrorMemory;
}

int16_t VQ7SetRequestServer::StoreNamedSelection(VStream& body) {
  VString name;
  kelp::uBYTE mode = 0, tag = 0;
  int16_t table = 0;
  kelp::sLONG position = -1;
  // Modes above kStoreNamedSelection_Cut are refused; mode, table and position are read in the
  // order req_StoreNamedSelection writes them.
  if (!ReadProcessName(body, name) || body.GetByte(mode) || mode > kStoreNamedSelection_Cut || body.GetWord(table) ||
      body.GetLong(position) || body.GetByte(tag))
    return kSetRequestErr_Refused;
  VDBBaseContext* base = fProcess->GetBaseContext();
  CStrataBaseContext* engine = base ? base->GetStrataBaseContext() : nullptr;
  // An unknown table refuses the request before any selection is built.
  VRefPtr<CStrataTable> engineTable = RetainReplyTable(engine, table);
  if (!engineTable) return kSetRequestErr_Refused;
  VRefPtr<CStrataSelection> selection;
  if (tag == kTagSelection) {
    kelp::StErrorContextInstaller errors(false);
    selection = AdoptRef(engine->GetOwner()->BuildSelectionFromServer(body, engine, engineTable.Get(), nullptr));
    // After a selection the next tag is read, which must then be kTagEngine.
    if (!selection || body.GetByte(tag)) return kSetRequestErr_Refused;
  }
  // This engine writes nothing of its own after the marker.
  if (tag != kTagEngine || body.GetByte(tag) || tag != kTagEnd || !AtEnd(body)) return kSetRequestErr_Refused;
  // Without a selection in the body an empty bit selection of the table is stored.
  if (!selection) selection = AdoptRef(engineTable->NewSelection(kStrataSelection_Bits));
  if (!selection) return kErrorMemory;
  // The last argument is true only for the cut mode.
  return sel_creselect(fProcess, name, table, selection.Get(), position, mode == kStoreNamedSelection_Cut);
}

int16_t VQ7SetRequestServer::GetNamedSelection(VStream& body, VStream& reply) {
  VString name;
  if (!ReadProcessName(body, name) || !AtEnd(body)) return kSetRequestErr_Refused;
  VRefPtr<VNamedSelection> named = sel_GetNamedSelection(fProcess, name);
  // A missing selection answers kNamedSelectionErr_Missing and writes no reply.
  if (!named) return kNamedSelectionErr_Missing;
  VDBBaseContext* base = fProcess->GetBaseContext();
  reply.PutWord(named->GetTableNumber());
  reply.PutLong(kelp::sLONG(named->GetRememberedPosition()));
  // The byte after the position is always 0; the client reads and drops it.
  reply.PutByte(0);
  reply.PutLong(kelp::sLONG(named->GetStamp()));
  if (named->ToServer(reply, base) != kelp::VE_OK) return kErrorMemory;
  return reply.GetLastError() == kelp::VE_OK ? 0 : kErrorMemory;
}

// --- sets

bool VQ7SetRequestServer::ReadProcessSetName(VStream& body, VString& outName) {
  kelp::VStringValue value;
  if (body.GetValue(value) != kelp::VE_OK || value.IsNull()) return false;
  outName = value.Get();
  // Interprocess sets here belong to every client, and "UserSet" is a client's own: neither is the
  // sending process's to reach.
  return ens_GetRangeFromDecoratedName(fProcess, outName) == eNamedSetRange_Process;
}

int16_t VQ7SetRequestServer::IsInSet(VStream& body, VStream& reply) {
  VString name;
  int16_t table = 0;
  kelp::sLONG record = -1;
  if (!ReadProcessSetName(body, name) || body.GetWord(table) || body.GetLong(record) || !AtEnd(body))
    return kSetRequestErr_Refused;
  VRefPtr<VNamedSet> set = ens_GetLocalNamedSet(fProcess, eNamedSetRange_Process, name);
  // A missing set refuses with the same number GetSet uses.
  if (!set) return 39;
  // The record number is of the table the client assumed: it says nothing of a set of another
  // table, whose table number sends the client back with the right record.
  bool member = set->GetTableNumber() == table && record >= 0 && set->IsSelected(record);
  // The set's own table is sent whatever table the client named.
  reply.PutWord(set->GetTableNumber());
  reply.PutByte(member ? 1 : 0);
  return 0;
}

int16_t VQ7SetRequestServer::StoreSet(VStream& body) {
  VString name;
  int16_t table = 0;
  kelp::sLONG recordID = -1, position = -1;
  kelp::uBYTE kind = 0;
  if (!ReadProcessSetName(body, name) || body.GetWord(table) || body.GetLong(recordID) || body.GetLong(position) ||
      body.GetByte(kind) || kind > kStoreSet_Selection)
    return kSetRequestErr_Refused;
  // The table is resolved before either kind is built; an unknown one refuses the request.
  CStrataBaseContext* engine = EngineOf(fProcess);
  VRefPtr<CStrataTable> engineTable = RetainReplyTable(engine, table);
  if (!engineTable) return kSetRequestErr_Refused;
  kelp::StErrorContextInstaller errors(false);
  // A set from the body must end it and fit its table before room is checked; only then is it
  // stored.
  if (kind == kStoreSet_Set) {
    auto set = AdoptRef(engine->GetOwner()->BuildSetFromServer(body, engine, engineTable.Get(), nullptr));
    if (!set || !AtEnd(body) || !BoundToTable(set.Get(), CapacityOf(table))) return kSetRequestErr_Refused;
    if (int16_t error = CheckRoomFor(table, name)) return error;
    return ens_createset(fProcess, name, table, set.Get(), recordID, position);
  }
  // A selection holds only numbers the table gave.
  auto selection = AdoptRef(engine->GetOwner()->BuildSelectionFromServer(body, engine, engineTable.Get(), nullptr));
  if (!selection || !AtEnd(body)) return kSetRequestErr_Refused;
  // Room is checked for a selection too, since it is kept as one more set of the table.
  if (int16_t error = CheckRoomFor(table, name)) return error;
  return ens_createset(fProcess, name, table, selection.Get(), recordID, position);
}

int16_t VQ7SetRequestServer::AddRangeToSet(VStream& body) {
  VString name;
  int16_t table = 0;
  kelp::sLONG first = 0, last = 0;
  kelp::uBYTE tag = 0;
  if (!ReadProcessSetName(body, name) || body.GetWord(table) || body.GetLong(first) || body.GetLong(last) ||
      body.GetByte(tag) || tag != 1)
    return kSetRequestErr_Refused;
  CStrataBaseContext* engine = EngineOf(fProcess);
  VRefPtr<CStrataTable> engineTable = RetainReplyTable(engine, table);
  if (!engineTable) return kSetRequestErr_Refused;
  kelp::StErrorContextInstaller errors(false);
  auto selection = AdoptRef(engine->GetOwner()->BuildSelectionFromServer(body, engine, engineTable.Get(), nullptr));
  if (!selection || !AtEnd(body)) return kSetRequestErr_Refused;
  // The selection is wrapped in an unnamed named selection with no remembered position, the form
  // ens_addrangetoset takes; first and last are passed on as received.
  VRefPtr<VNamedSelection> named = VNamedSelection::Create(table, VString(), selection.Get(), -1, false);
  if (!named) return kErrorMemory;
  return ens_addrangetoset(fProcess, name, table, named.Get(), first, last);
}

int16_t VQ7SetRequestServer::GetSet(VStream& body, VStream& reply) {
  VString name;
  if (!ReadProcessSetName(body, name) || !AtEnd(body)) return kSetRequestErr_Refused;
  VRefPtr<VNamedSet> set = ens_GetLocalNamedSet(fProcess, eNamedSetRange_Process, name);
  // A missing set refuses with the same number IsInSet uses.
  if (!set) return 39;
  // Layout read by req_GetSet: table, remembered record ID, remembered position, stamp, then the
  // set.
  reply.PutWord(set->GetTableNumber());
  reply.PutLong(kelp::sLONG(set->GetRememberedRecordID()));
  reply.PutLong(kelp::sLONG(set->GetRememberedPosition()));
  reply.PutLong(kelp::sLONG(set->GetStamp()));
  if (set->ToServer(reply, fProcess->GetBaseContext(), false) != kelp::VE_OK) return kErrorMemory;
  return reply.GetLastError() == kelp::VE_OK ? 0 : kErrorMemory;
}

int16_t VQ7SetRequestServer::UseSet(VStream& body, VStream& reply) {
  VString name;
  kelp::uBYTE gotoRecord = 0;
  if (!ReadProcessSetName(body, name) || body.GetByte(gotoRecord) != kelp::VE_OK || gotoRecord > 1)
    return kSetRequestErr_Refused;
  if (gotoRecord && !ApplyReadOnlyStates(body)) return kSetRequestErr_Refused;
  if (!AtEnd(body)) return kSetRequestErr_Refused;
  int16_t table = 0;
  int32_t position = -1;
  // ens_useset gives the table and position the reply starts with.
  if (int16_t error = ens_useset(fProcess, name, gotoRecord != 0, &table, &position)) return error;
  return WriteCurrentSelectionReply(reply, table, position, gotoRecord != 0);
}

namespace {

// A name the image keeps, or a set the client sent (made a detached set of the image).
struct ServerOperand {
  // True when the client named a set kept here; set is then looked up only after the whole body is
  // read.
  bool byName = false;
  VString name;
  // For an operand the client sent, a detached set with no name and positions -1; for a named one,
  // the kept set or null.
  VRefPtr<VNamedSet> set;
};

}  // namespace

int16_t VQ7SetRequestServer::CombineSets(VStream& body, VStream& reply) {
  int16_t operation = 0;
  // The operation is passed on as received; ens_melange_local decides what it means.
  if (body.GetWord(operation) != kelp::VE_OK) return kSetRequestErr_Refused;
  CStrataBaseContext* engine = EngineOf(fProcess);
  ServerOperand operands[2];
  for (ServerOperand& operand : operands) {
    kelp::uBYTE tag = 0;
    // Each operand starts with kTagName or kTagSelection; any other tag refuses the request.
    if (body.GetByte(tag) != kelp::VE_OK) return kSetRequestErr_Refused;
    if (tag == kTagName) {
      operand.byName = true;
      if (!ReadProcessSetName(body, operand.name)) return kSetRequestErr_Refused;
    } else if (tag == kTagSelection) {
      int16_t table = 0;
      if (body.GetWord(table) != kelp::VE_OK) return kSetRequestErr_Refused;
      VRefPtr<CStrataTable> engineTable = RetainReplyTable(engine, table);
      if (!engineTable) return kSetRequestErr_Refused;
      kelp::StErrorContextInstaller errors(false);
      auto content = AdoptRef(engine->GetOwner()->BuildSetFromServer(body, engine, engineTable.Get(), nullptr));
      // A sent operand must fit its table like a stored set, so no combination grows past the
      // table's records.
      if (!content || !BoundToTable(content.Get(), CapacityOf(table))) return kSetRequestErr_Refused;
      operand.set = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(table, VString(), content.Get(), -1, -1));
      if (!operand.set) return kErrorMemory;
    } else {
      return kSetRequestErr_Refused;
    }
  }
  kelp::uBYTE tag = 0;
  VString resultName;
  if (body.GetByte(tag) != kelp::VE_OK) return kSetRequestErr_Refused;
  // kTagSelection asks for the result in the reply; kTagName names a set to keep it in.
  bool returnIt = tag == kTagSelection;
  if (!returnIt && (tag != kTagName || !ReadProcessSetName(body, resultName))) return kSetRequestErr_Refused;
  if (!AtEnd(body)) return kSetRequestErr_Refused;

  // Named operands are looked up only once the body is accepted; a missing one reaches
  // ens_melange_local as null.
  for (ServerOperand& operand : operands)
    if (operand.byName) operand.set = ens_GetLocalNamedSet(fProcess, eNamedSetRange_Process, operand.name);
  // A result kept here is one more set of the first operand's table.
  if (!returnIt && operands[0].set)
    if (int16_t error = CheckRoomFor(operands[0].set->GetTableNumber(), resultName)) return error;
  // A result kept here that is one of the operands changes in place, as it would on one machine.
  VRefPtr<VNamedSet> result;
  if (!returnIt) result = ens_GetLocalNamedSet(fProcess, eNamedSetRange_Process, resultName);
  if (int16_t error = ens_melange_local(operation, operands[0].set.Get(), operands[1].set.Get(), resultName, result))
    return error;
  if (!result) return kErrorMemory;  // an unknown operation computed nothing
  if (!returnIt) {
    // A kept result goes into the process's list and nothing is written to the reply.
    ens_SetLocalNamedSet(fProcess, eNamedSetRange_Process, result.Get());
    return 0;
  }
  // A returned result is never kept: its table, then its content, as req_CombineSets reads them.
  reply.PutWord(result->GetTableNumber());
  if (result->ToServer(reply, fProcess->GetBaseContext(), false) != kelp::VE_OK) return kErrorMemory;
  return reply.GetLastError() == kelp::VE_OK ? 0 : kErrorMemory;
}

// ------------------------------------------------------------------------------------------------
// Loopback

int16_t VQ7LoopbackTransport::Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) {
  // Every request is recorded with its number and body, even without a server.
  fNumbers.push_back(number);
  fLastBody = body;
  // Cleared first, so a failing exchange leaves an empty reply.
  reply.clear();
  if (!fServer) return VQ7Request::kErrorNoConnection;
  kelp::VMemoryStream in(body.data(), body.size());
  // Both streams take the same swap setting, so the server reads and writes in the byte order
  // fSwap selects.
  in.SetNeedSwap(fSwap);
  in.OpenReading();
  kelp::VMemoryStream out;
  out.SetNeedSwap(fSwap);
  out.OpenWriting();
  int16_t error;
  {
    // The server's errors stay on its side; the client sees only the number.
    kelp::StErrorContextInstaller errors(false);
    error = fServer->Handle(number, in, out);
  }
  out.CloseWriting();
  // A reply is handed back only on success; what a failing handler wrote is dropped.
  if (error == 0) reply = out.StealData();
  // fLastReply is what the client received, empty after an error.
  fLastReply = reply;
  return error;
}
