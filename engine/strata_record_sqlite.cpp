// RecordImpl, AutoSequenceImpl and the record operations of TableImpl.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <limits>
#include <new>
#include <typeinfo>
#include <vector>

#include "engine/strata_errors.h"
#include "engine/strata_outside_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_selection.h"
#include "engine/strata_selection_sqlite.h"
#include "engine/strata_subtable_sqlite.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_outside.h"
#include "platform/pigmo/vpicture.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

VError ThrowNoSuchField(sLONG field) { return ThrowNumbered(VE_DB_NO_SUCH_FIELD, field); }

VError Out(VError* outErr, VError error) {
  if (outErr) *outErr = error;
  return error;
}

bool IsNumberKind(ValueKind kind) { return kind >= VK_BOOLEAN && kind <= VK_FLOAT; }

constexpr sLONG8 kMinLong = std::numeric_limits<sLONG>::min();
constexpr sLONG8 kMaxLong = std::numeric_limits<sLONG>::max();

// The kinds a field's value takes from another kind. The values themselves convert more freely
// (a number from a BLOB reads 0, a text from a picture reads empty): a field refuses what it could
// only take by losing it.
bool CanTake(ValueKind target, ValueKind source) {
  if (target == source || source == VK_EMPTY) return true;
  if (IsNumberKind(target)) return IsNumberKind(source) || source == VK_DURATION || source == VK_STRING;
  switch (target) {
    case VK_DURATION: return IsNumberKind(source) || source == VK_STRING;
    case VK_TIME: return source == VK_STRING;
    case VK_STRING:
      return IsNumberKind(source) || source == VK_TIME || source == VK_DURATION || source == VK_UUID;
    default: return false;  // BLOBs, pictures and objects take only their own kind
  }
}

// The integer range of a field kind that holds whole numbers; false for the others.
bool IntegerRange(ValueKind kind, double& outMin, double& outMax) {
  switch (kind) {
    case VK_BYTE: outMin = std::numeric_limits<sBYTE>::min(), outMax = std::numeric_limits<sBYTE>::max(); return true;
    case VK_WORD: outMin = std::numeric_limits<sWORD>::min(), outMax = std::numeric_limits<sWORD>::max(); return true;
    case VK_LONG: outMin = double(kMinLong), outMax = double(kMaxLong); return true;
    case VK_LONG8:
    case VK_DURATION:
      outMin = -9223372036854775808.0, outMax = 9223372036854775807.0;
      return true;
    default: return false;
  }
}

// The number a text holds whole (spaces around it allowed), as an integer when it is one.
bool ParseNumber(const VString& text, bool& outInteger, sLONG8& outInt, double& outReal) {
  std::string utf8 = text.ToUTF8();
  size_t first = utf8.find_first_not_of(" \t\r\n");
  size_t last = utf8.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  utf8 = utf8.substr(first, last - first + 1);
  errno = 0;
  char* end = nullptr;
  long long integer = std::strtoll(utf8.c_str(), &end, 10);
  if (errno == 0 && end == utf8.c_str() + utf8.size()) {
    outInteger = true;
    outInt = integer;
    outReal = double(integer);
    return true;
  }
  errno = 0;
  double real = std::strtod(utf8.c_str(), &end);
  if (end != utf8.c_str() + utf8.size()) return false;
  outInteger = false;
  outReal = real;
  return true;
}

// Whether a field of kind target takes value (of another kind that CanTake allows) without losing
// it: a number beyond the field's range, a real that is no number into a field of whole numbers,
// and a text that holds no number (or one out of range) into a number field are refused, where the
// values' own conversions would clamp them or read 0.
bool TakesWhole(ValueKind target, const VValueSingle& value) {
  ValueKind source = value.GetValueKind();
  bool toNumber = IsNumberKind(target) || target == VK_DURATION;
  if (!toNumber || target == VK_BOOLEAN) return true;
  bool integer = true;
  sLONG8 whole = 0;
  double real = 0;
  if (source == VK_STRING) {
    VString text;
    value.GetString(text);
    if (!ParseNumber(text, integer, whole, real)) return false;
  } else if (source == VK_REAL || source == VK_FLOAT) {
    integer = false;
    real = value.GetReal();
  } else if (IsNumberKind(source) || source == VK_DURATION) {
    whole = value.GetLong8();
    real = double(whole);
  } else {
    return true;
  }
  double low = 0, high = 0;
  if (!IntegerRange(target, low, high)) return true;  // a real field takes any number
  bool wide = target == VK_LONG8 || target == VK_DURATION;
  if (integer) return wide || (whole >= sLONG8(low) && whole <= sLONG8(high));
  // 2^63, the bound of a 64-bit field as a real, is itself beyond it.
  return std::isfinite(real) && real >= low && (wide ? real < high : real <= high);
}

}  // namespace

BaseContextImpl* ContextFor(const TableImpl& table, CStrataBaseContext* ctx) {
  // BaseContextImpl is final: comparing the type is the dynamic_cast, at a fraction of its cost on
  // every record operation.
  auto* impl = ctx && typeid(*ctx) == typeid(BaseContextImpl) ? static_cast<BaseContextImpl*>(ctx) : nullptr;
  if (impl && impl->Base() == table.Owner()) return impl;
  _ThrowError(VE_INVALID_PARAMETER);
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Records: life

namespace {

// Where a record's block of values starts after the object: 16-aligned, as ValueRoom wants (the
// allocation itself is 16-aligned). Its slots follow the values.
constexpr size_t kValuesOffset = (sizeof(RecordImpl) + 15) / 16 * 16;
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16 && alignof(RecordImpl) <= 16);

}  // namespace

RecordImpl* RecordImpl::Make(TableImpl* table, BaseContextImpl* ctx, LayoutPtr layout) {
  size_t trailing = kValuesOffset - sizeof(RecordImpl) + layout->fValuesRoom + layout->fColumns.size() * sizeof(Slot);
  return new (Trailing{trailing}) RecordImpl(table, ctx, std::move(layout));
}

RecordImpl::RecordImpl(TableImpl* table, BaseContextImpl* ctx, LayoutPtr layout)
    : fTable(table), fContext(ctx), fLayout(std::move(layout)) {
  static_assert(alignof(Slot) <= 16);
  fValues = reinterpret_cast<std::byte*>(this) + kValuesOffset;
  auto* slots = reinterpret_cast<Slot*>(fValues + fLayout->fValuesRoom);
  size_t count = fLayout->fColumns.size();
  for (size_t c = 0; c < count; ++c) new (slots + c) Slot;
  fSlots = std::span<Slot>(slots, count);
}

namespace {

// Frees what a slot holds; the slot is then as its constructor left it, or destroyed with destroy.
template <class Slot>
void EmptySlot(Slot& slot, bool destroy) {
  if (slot.fValue) ForgetOutsidePath(*slot.fValue);
  if (slot.fOld) ForgetOutsidePath(*slot.fOld);
  if (slot.fValueOnHeap)
    delete slot.fValue;
  else if (slot.fValue)
    slot.fValue->~VValueSingle();
  if (destroy) {
    slot.~Slot();
  } else {
    slot.fValue = nullptr;
    slot.fValueOnHeap = false;
    slot.fOld.reset();
    slot.fStamp = 0;
    slot.fModified = false;
  }
}

}  // namespace

RecordImpl::~RecordImpl() {
  if (fHoldsLock && fID >= 0) fContext->ReleaseRecord(*fTable, fID);
  for (Slot& slot : fSlots) EmptySlot(slot, true);
}

bool RecordImpl::ClearForReuse(const TableImpl& table, const BaseContextImpl& ctx, RowPtr& outRow) {
  // A second reference may be a language pointer, a copy's source or a transaction's: the record
  // must then stay as it is.
  if (GetRefCount() != 1 || fTable.Get() != &table || fContext.Get() != &ctx) return false;
  if (fNew || fAnyModified || fHoldsLock || !fSubTables.empty()) return false;
  for (Slot& slot : fSlots) {
    // Most slots of a record only read hold nothing: a field read into a cell makes no value.
    if (slot.fValue || slot.fOld) {
      EmptySlot(slot, false);
    } else {
      slot.fStamp = 0;
      slot.fModified = false;
    }
  }
  outRow = std::move(fLoaded);
  fLoaded = RowPtr();
  fID = kStrataRecord_New;
  fSequence = 0;
  fNew = true;
  fReadOnly = false;
  return true;
}

void RecordImpl::InstallLoaded(sLONG8 id, RowPtr row, bool readOnly, bool holdsLock) {
  fID = id;
  fNew = false;
  fLoaded = std::move(row);
  fReadOnly = readOnly;
  fHoldsLock = holdsLock;
}

void RecordImpl::InstallNew(sLONG8 sequence, bool readOnly) {
  fSequence = sequence;
  fNew = true;
  fReadOnly = readOnly;
  FillAutomaticValues();
}

void RecordImpl::FillAutomaticValues() {
  if (!fLayout->fAnyAutomatic) return;
  for (size_t c = 0; c < fSlots.size(); ++c) {
    const ColumnInfo& column = fLayout->fColumns[c];
    if (!column.fAutoSequence && !(column.fAutoGenerate && column.fValueKind == VK_STRING)) continue;
    // A sequence number too large for the field's kind is cut to it, without complaint.
    StErrorContextInstaller silent(false);
    if (column.fAutoSequence) {
      Value(int(c))->FromValue(VLong8(fSequence));
    } else {
      VUUID id;
      VString text;
      if (id.Regenerate() == VE_OK) id.GetString(text);
      Value(int(c))->FromValue(VStringValue(text));
    }
  }
}

bool RecordImpl::Save() { return fContext->SaveRecord(*this); }

VError RecordImpl::Delete() {
  if (fNew) {
    StThrowError error(VE_DB_RECORD_DELETED);
    VString name;
    fTable->GetName(name);
    error.SetParameter("name", name);
    return VE_DB_RECORD_DELETED;
  }
  return fContext->DeleteRecord(*fTable, fID, this);
}

VError RecordImpl::ReserveRecordNumber() { return fContext->ReserveRecordNumber(*this); }

void RecordImpl::Detach(bool forgetRow) {
  if (forgetRow) fContext->DetachRecord(*this);
}

CStrataRecord* RecordImpl::Clone() const {
  auto* copy = Make(fTable.Get(), fContext.Get(), fLayout);
  copy->fLoaded = fLoaded;
  copy->fID = fID;
  copy->fSequence = fSequence;
  copy->fNew = fNew;
  copy->fAnyModified = fAnyModified;
  copy->fReadOnly = fReadOnly;
  for (size_t c = 0; c < fSlots.size(); ++c) {
    const Slot& from = fSlots[c];
    Slot& to = copy->fSlots[c];
    if (from.fValue) {
      to.fValue = from.fValue->Clone();
      to.fValueOnHeap = true;
      if (to.fValue) CopyOutsidePath(*from.fValue, *to.fValue);
    }
    to.fStamp = from.fStamp;
    to.fModified = from.fModified;
  }
  // A writable copy is one more holder of the context's lock.
  if (fHoldsLock && fID >= 0) copy->fHoldsLock = fContext->AddLockHolder(*fTable, fID);
  return copy;
}

void RecordImpl::RestoreFromPushed(CStrataRecord* copyBase) {
  auto* copy = dynamic_cast<RecordImpl*>(copyBase);
  if (!copy || copy == this || copy->fTable != fTable || copy->fContext != fContext) return;
  // The same record: the same number, or the same new record (its sequence number) that has been
  // given a number since the copy was pushed.
  bool same = (fID >= 0 && copy->fID == fID) || (copy->fNew && copy->fSequence != 0 && copy->fSequence == fSequence);
  if (!same) return;
  if (fID >= 0 && copy->fID != fID) {
    copy->fHoldsLock = fHoldsLock && fContext->AddLockHolder(*fTable, fID);
    copy->fID = fID;
  }
  if (!fNew && (copy->fNew || copy->fLoaded != fLoaded)) copy->Rebase(fLoaded);
}

void RecordImpl::Rebase(const RowPtr& newLoaded) {
  RowPtr row = newLoaded->fLayout == fLayout ? newLoaded : RemapRow(newLoaded, fLayout);
  fAnyModified = false;
  for (size_t c = 0; c < fSlots.size(); ++c) {
    VValueSingle* value = Value(int(c));
    Cell cell;
    StErrorContextInstaller silent(false);
    bool same = EncodeValue(fLayout->fColumns[c], value, cell) == VE_OK && cell.Ref() == row->CellAt(c);
    fSlots[c].fModified = !same;
    if (fSlots[c].fOld) ForgetOutsidePath(*fSlots[c].fOld);
    fSlots[c].fOld.reset();
    fAnyModified = fAnyModified || !same;
  }
  fLoaded = row;
  fNew = false;
}

void RecordImpl::DidSave(sLONG8 id, RowPtr row) {
  fID = id;
  fNew = false;
  fLoaded = std::move(row);
  fHoldsLock = true;
  fAnyModified = false;
  for (Slot& slot : fSlots) {
    slot.fModified = false;
    if (slot.fOld) ForgetOutsidePath(*slot.fOld);
    slot.fOld.reset();
  }
}

void RecordImpl::BecomeNew(sLONG8 sequence, bool readOnly) {
  // The values stay: they are made from the row before it is forgotten.
  for (size_t c = 0; c < fSlots.size(); ++c) {
    Value(int(c));
    if (fSlots[c].fOld) ForgetOutsidePath(*fSlots[c].fOld);
    fSlots[c].fOld.reset();
    fSlots[c].fModified = false;
  }
  fLoaded = nullptr;
  fID = kStrataRecord_New;
  fNew = true;
  fAnyModified = false;
  fHoldsLock = false;
  fSequence = sequence;
  fReadOnly = readOnly;
  FillAutomaticValues();
}

// ---------------------------------------------------------------------------------------------
// Records: state

CStrataTable* RecordImpl::RetainTable() const { return VRefPtr<TableImpl>(fTable).Forget(); }

bool RecordImpl::IsModified() const { return fNew || fAnyModified || !ChangedSubTables().empty(); }

bool RecordImpl::IsReadOnly() const { return fReadOnly || fContext->IsClosed(); }

bool RecordImpl::IsFieldModified(sLONG field) const {
  int c = fLayout->ColumnOf(field);
  return c >= 0 && fSlots[size_t(c)].fModified;
}

uLONG RecordImpl::GetFieldModificationStamp(sLONG field) const {
  int c = fLayout->ColumnOf(field);
  return c >= 0 ? fSlots[size_t(c)].fStamp : 0;
}

void RecordImpl::Touch(int column) {
  Slot& slot = fSlots[size_t(column)];
  slot.fModified = true;
  ++slot.fStamp;
  fAnyModified = true;
}

void RecordImpl::TouchField(sLONG field) {
  int c = fLayout->ColumnOf(field);
  if (c >= 0) Touch(c);
}

// ---------------------------------------------------------------------------------------------
// Records: values

VValueSingle* RecordImpl::Value(int column) {
  Slot& slot = fSlots[size_t(column)];
  if (!slot.fValue) {
    const ColumnInfo& info = fLayout->fColumns[size_t(column)];
    void* memory = fValues + fLayout->fValueOffsets[size_t(column)];
    slot.fValue = fLoaded ? DecodeCell(info, fLoaded->CellAt(size_t(column)), memory) : NewDefaultValue(info, memory);
    if (fLoaded && slot.fValue && IsOutsideCell(info, fLoaded->CellAt(size_t(column))))
      LoadOutsideValue(info, fLoaded->CellAt(size_t(column)), *slot.fValue, fTable->Owner());
  }
  return slot.fValue;
}

VValueSingle* RecordImpl::GetFieldValue(sLONG field, bool oldValue, sLONG, sLONG) {
  int c = fLayout->ColumnOf(field);
  if (c == -2) {
    // A subtable field: its value holds the sub-records (strata_subtable.h).
    for (const auto& [number, value] : fSubTables)
      if (number == field) return value.get();
    fSubTables.emplace_back(field, std::make_unique<SubTableValueImpl>(*this, field));
    return fSubTables.back().second.get();
  }
  if (c < 0) return nullptr;
  if (!oldValue) return Value(c);
  Slot& slot = fSlots[size_t(c)];
  if (!slot.fOld) {
    const ColumnInfo& info = fLayout->fColumns[size_t(c)];
    slot.fOld.reset(fLoaded ? DecodeCell(info, fLoaded->CellAt(size_t(c))) : NewDefaultValue(info));
    if (!fLoaded && slot.fOld) slot.fOld->SetNull(true);
    if (fLoaded && slot.fOld && IsOutsideCell(info, fLoaded->CellAt(size_t(c))))
      LoadOutsideValue(info, fLoaded->CellAt(size_t(c)), *slot.fOld, fTable->Owner());
  }
  return slot.fOld.get();
}

VValueSingle* RecordImpl::ValueToSet(sLONG field, int& outColumn) {
  outColumn = fLayout->ColumnOf(field);
  if (outColumn < 0) {
    ThrowNoSuchField(field);
    return nullptr;
  }
  return Value(outColumn);
}

const CellRef* RecordImpl::UnreadCell(int column, ValueKind kind) const {
  if (!fLoaded || fSlots[size_t(column)].fValue || fLayout->fColumns[size_t(column)].fValueKind != kind) return nullptr;
  return &fLoaded->CellAt(size_t(column));
}

bool RecordImpl::ReadStored(sLONG field, StoredField& out) const {
  int c = fLayout->ColumnOf(field);
  if (c < 0 || !fLoaded || fSlots[size_t(c)].fValue) return false;
  const ColumnInfo& info = fLayout->fColumns[size_t(c)];
  const CellRef& cell = fLoaded->CellAt(size_t(c));
  out.fKind = info.fValueKind;
  out.fNull = cell.fKind == Cell::kNull;
  out.fInt = 0;
  out.fReal = 0;
  out.fUTF8 = {};
  // What DecodeCell would put in the value, for the forms it reads without a conversion of its own
  // (a number written as text by another tool, a UUID, a value kept outside go the long way).
  switch (info.fValueKind) {
    case VK_BOOLEAN:
    case VK_BYTE:
    case VK_WORD:
    case VK_LONG:
    case VK_LONG8:
    case VK_TIME:
    case VK_REAL:
      if (out.fNull) return true;
      if (cell.fKind != Cell::kInt && cell.fKind != Cell::kReal) return false;
      switch (info.fValueKind) {
        case VK_BOOLEAN: out.fInt = cell.AsInt() != 0; break;
        case VK_BYTE: out.fInt = std::clamp<sLONG8>(cell.AsInt(), std::numeric_limits<sBYTE>::min(), std::numeric_limits<sBYTE>::max()); break;
        case VK_WORD: out.fInt = std::clamp<sLONG8>(cell.AsInt(), std::numeric_limits<sWORD>::min(), std::numeric_limits<sWORD>::max()); break;
        case VK_LONG: out.fInt = Clamp<sLONG>(cell.AsInt()); break;
        case VK_REAL: out.fReal = cell.AsReal(); break;
        default: out.fInt = cell.AsInt(); break;
      }
      return true;
    case VK_STRING:
      if (info.fAsUUID) return false;
      if (out.fNull) return true;
      if (cell.fKind != Cell::kText) return false;
      out.fUTF8 = cell.fBytes;
      return true;
    default: return false;
  }
}

sLONG RecordImpl::GetLong(sLONG field, VError* outErr) {
  int c = fLayout->ColumnOf(field);
  if (c < 0) return Out(outErr, ThrowNoSuchField(field)), 0;
  Out(outErr, VE_OK);
  // What the value DecodeCell would make answers (null reads 0), without making it.
  if (const CellRef* cell = UnreadCell(c, VK_LONG))
    return cell->fKind == Cell::kNull ? 0 : sLONG(std::clamp<sLONG8>(cell->AsInt(), kMinLong, kMaxLong));
  return Value(c)->GetLong();
}

bool RecordImpl::GetBoolean(sLONG field, VError* outErr) {
  int c = fLayout->ColumnOf(field);
  if (c < 0) return Out(outErr, ThrowNoSuchField(field)), false;
  Out(outErr, VE_OK);
  if (const CellRef* cell = UnreadCell(c, VK_BOOLEAN)) return cell->fKind != Cell::kNull && cell->AsInt() != 0;
  return Value(c)->GetBoolean();
}

void RecordImpl::GetString(sLONG field, VString& outText, VError* outErr) {
  outText.Clear();
  int c = fLayout->ColumnOf(field);
  if (c < 0) {
    Out(outErr, ThrowNoSuchField(field));
    return;
  }
  Out(outErr, VE_OK);
  const CellRef* cell = UnreadCell(c, VK_STRING);
  if (cell && cell->fKind == Cell::kText && !fLayout->fColumns[size_t(c)].fAsUUID) {
    // The text DecodeCell would give the value, without making the value: a text read once (the
    // common case) costs its decoding and nothing more; a read again decodes again. The caller's
    // string keeps its buffer when nothing else shares it.
    outText.FromUTF8(cell->fBytes);
    return;
  }
  Value(c)->GetString(outText);
}

void RecordImpl::GetTime(sLONG field, VTime& outTime, VError* outErr) {
  outTime.SetNull(true);
  int c = fLayout->ColumnOf(field);
  if (c < 0) {
    Out(outErr, ThrowNoSuchField(field));
    return;
  }
  Out(outErr, VE_OK);
  if (const CellRef* cell = UnreadCell(c, VK_TIME)) {
    // As DecodeCell: null, or a number outside the calendar, reads as the empty date.
    if (cell->fKind != Cell::kNull && !outTime.FromUnixMilliseconds(cell->AsInt())) outTime.SetNull(true);
    return;
  }
  Value(c)->GetTime(outTime);
}

bool RecordImpl::GetBlob(sLONG field, VBlob& outBlob, VError* outErr, bool) {
  int c = fLayout->ColumnOf(field);
  if (c < 0) return Out(outErr, ThrowNoSuchField(field)), false;
  VValueSingle* value = Value(c);
  if (value->GetValueKind() != VK_BLOB) {
    StThrowError error(VE_DB_BAD_VALUE);
    error.SetParameter("name", fLayout->fColumns[size_t(c)].fName);
    return Out(outErr, VE_DB_BAD_VALUE), false;
  }
  VError error = VE_OK;
  if (value->IsNull())
    outBlob.SetNull(true);
  else
    error = outBlob.FromValue(*value);
  Out(outErr, error);
  return error == VE_OK;
}

VError RecordImpl::Assign(sLONG field, const VValueSingle& value, VError* outErr) {
  int c = -1;
  VValueSingle* target = ValueToSet(field, c);
  if (!target) return Out(outErr, VE_DB_NO_SUCH_FIELD);
  bool taken = false;
  if (value.IsNull()) {
    target->SetNull(true);
    taken = true;
  } else if (target->GetValueKind() == value.GetValueKind()) {
    taken = target->FromValueSameKind(&value) == VE_OK;
  } else if (CanTake(target->GetValueKind(), value.GetValueKind())) {
    // The value's own refusal says less than ours, which names the field.
    StErrorContextInstaller silent(false);
    taken = TakesWhole(target->GetValueKind(), value) && target->FromValue(value) == VE_OK;
  }
  if (!taken) {
    StThrowError error(VE_DB_BAD_VALUE);
    error.SetParameter("name", fLayout->fColumns[size_t(c)].fName);
    return Out(outErr, VE_DB_BAD_VALUE);
  }
  Touch(c);
  return Out(outErr, VE_OK);
}

template <class ValueClass, ValueKind kKind, class T>
VError RecordImpl::SetOwnKind(sLONG field, T value, VError* outErr) {
  // A field of the value's own kind takes it directly: what Assign would do, without a temporary
  // value object and the platform's checked copy between values.
  int c = fLayout->ColumnOf(field);
  if (c < 0 || fLayout->fColumns[size_t(c)].fValueKind != kKind) return Assign(field, ValueClass(value), outErr);
  Slot& slot = fSlots[size_t(c)];
  if (slot.fValue) {
    static_cast<ValueClass*>(slot.fValue)->Set(value);
  } else {
    // Made with its content at once: the default or loaded value it would replace is never read.
    slot.fValue = new (fValues + fLayout->fValueOffsets[size_t(c)]) ValueClass(value);
  }
  Touch(c);
  return Out(outErr, VE_OK);
}

VError RecordImpl::SetLong(sLONG field, sLONG value, VError* outErr) { return SetOwnKind<VLong, VK_LONG>(field, value, outErr); }

VError RecordImpl::SetLong8(sLONG field, sLONG8 value, VError* outErr) {
  return SetOwnKind<VLong8, VK_LONG8>(field, value, outErr);
}

VError RecordImpl::SetReal(sLONG field, Real value, VError* outErr) { return SetOwnKind<VReal, VK_REAL>(field, value, outErr); }

VError RecordImpl::SetBoolean(sLONG field, bool value, VError* outErr) {
  return SetOwnKind<VBoolean, VK_BOOLEAN>(field, value, outErr);
}

VError RecordImpl::SetString(sLONG field, const VString& value, VError* outErr) {
  return SetOwnKind<VStringValue, VK_STRING, const VString&>(field, value, outErr);
}

VError RecordImpl::SetTime(sLONG field, const VTime& value, VError* outErr) {
  int c = fLayout->ColumnOf(field);
  if (c < 0 || fLayout->fColumns[size_t(c)].fValueKind != VK_TIME) return Assign(field, value, outErr);
  // The copy VTime's own FromValueSameKind makes, null included.
  *static_cast<VTime*>(Value(c)) = value;
  Touch(c);
  return Out(outErr, VE_OK);
}

VError RecordImpl::SetDuration(sLONG field, const VDuration& value, VError* outErr) {
  return Assign(field, value, outErr);
}

VError RecordImpl::SetBlob(sLONG field, const void* data, VSize size, VError* outErr) {
  return Assign(field, VBlobWithPtr(data, size), outErr);
}

VError RecordImpl::SetPicture(sLONG field, const VPicture& value, VError* outErr) {
  return Assign(field, value, outErr);
}

VError RecordImpl::SetFieldToNull(sLONG field, VError* outErr) {
  // A subtable field has no value here: nothing to make null (NullifyAllFields passes every field).
  if (fLayout->ColumnOf(field) == -2) return Out(outErr, VE_OK);
  int c = -1;
  VValueSingle* target = ValueToSet(field, c);
  if (!target) return Out(outErr, VE_DB_NO_SUCH_FIELD);
  target->SetNull(true);
  Touch(c);
  return Out(outErr, VE_OK);
}

VError RecordImpl::SetFieldToNullByField(const CStrataField* field) {
  if (!field || field->GetOwner() != fTable.Get()) return ThrowNoSuchField(field ? field->GetNumber() : 0);
  return SetFieldToNull(field->GetNumber());
}

VError RecordImpl::BuildRow(RowPtr& outRow) {
  // The changed values are encoded into this thread's scratch cells, which keep the room of their
  // bytes from one save to the next; the row then copies everything into its single allocation.
  thread_local std::vector<Cell> encoded;
  thread_local std::vector<CellRef> cells;
  if (encoded.size() < fSlots.size()) encoded.resize(fSlots.size());
  cells.resize(fSlots.size());
  // A large BLOB or text is not kept alive by the thread once the row has its copy.
  struct Trim {
    ~Trim() {
      for (Cell& cell : encoded)
        if (cell.fBytes.capacity() > 4096) std::string().swap(cell.fBytes);
    }
  } trim;
  for (size_t c = 0; c < fSlots.size(); ++c) {
    const ColumnInfo& column = fLayout->fColumns[c];
    const Slot& slot = fSlots[c];
    if (fLoaded && (!slot.fModified || !slot.fValue)) {
      // Unchanged: the stored cell as it is, whatever another tool may have put there.
      cells[c] = fLoaded->CellAt(c);
    } else if (slot.fValue && CanBeOutside(column) && HasOutsidePath(*slot.fValue)) {
      // Kept outside: the file is written now, and the row names it.
      if (VError error = SaveOutsideValue(column, fLayout->fTableNumber, *slot.fValue, fTable->Owner(), encoded[c]))
        return error;
      cells[c] = encoded[c].Ref();
    } else if (VError error = EncodeValue(column, slot.fValue, encoded[c])) {
      return error;
    } else {
      cells[c] = encoded[c].Ref();
    }
    if (cells[c].fKind == Cell::kNull && column.fNotNull) {
      StThrowError error(VE_DB_VALUE_REQUIRED);
      error.SetParameter("name", column.fName);
      return VE_DB_VALUE_REQUIRED;
    }
  }
  outRow = RowImage::Make(fLayout, cells);
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Sequences

sLONG8 AutoSequenceImpl::GetCurrentValue() const {
  BaseImpl* base = fTable->Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED), 0;
  sLONG8 next = 0;
  store->GetSequence(*fTable, next);
  return next;
}

VError AutoSequenceImpl::SetCurrentValue(sLONG8 next) {
  BaseImpl* base = fTable->Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  return store->SetSequence(*fTable, next);
}

// ---------------------------------------------------------------------------------------------
// The record operations of a table

sLONG8 TableImpl::CountRecordsInTable(CStrataBaseContext* ctx) const {
  auto* self = const_cast<TableImpl*>(this);
  VError error = VE_OK;
  if (ctx) {
    BaseContextImpl* impl = ContextFor(*this, ctx);
    return impl ? impl->CountRecords(*self, error) : 0;
  }
  BaseImpl* base = Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED), 0;
  sLONG8 count = 0;
  store->Count(*self, count);
  return count;
}

CStrataRecord* TableImpl::LoadRecord(sLONG8 id, sLONG lockMode, CStrataBaseContext* ctx, bool, sLONG) {
  BaseContextImpl* impl = ContextFor(*this, ctx);
  return impl ? impl->LoadRecord(*this, id, lockMode) : nullptr;
}

CStrataRecord* TableImpl::LoadRecordReusing(sLONG8 id, sLONG lockMode, CStrataBaseContext* ctx, CStrataRecord* spare) {
  BaseContextImpl* impl = ContextFor(*this, ctx);
  // RecordImpl is final: the type's comparison is the cast.
  auto* record = spare && typeid(*spare) == typeid(RecordImpl) ? static_cast<RecordImpl*>(spare) : nullptr;
  return impl ? impl->LoadRecord(*this, id, lockMode, record) : nullptr;
}

void TableImpl::ReadAhead(CStrataSelection* selection, sLONG8 position, CStrataBaseContext*) {
  auto* impl = dynamic_cast<SelectionImpl*>(selection);
  if (!impl || impl->Table() != this || position < 1 || size_t(position) > impl->IDs().size()) return;
  BaseImpl* base = Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return;
  const std::vector<sLONG8>& ids = impl->IDs();
  store->ReadAhead(*this, ids.data() + (position - 1), ids.size() - size_t(position - 1));
}

CStrataRecord* TableImpl::NewRecord(CStrataBaseContext* ctx) {
  BaseContextImpl* impl = ContextFor(*this, ctx);
  return impl ? impl->NewRecord(*this) : nullptr;
}

VError TableImpl::DeleteRecord(sLONG8 id, CStrataBaseContext* ctx) {
  BaseContextImpl* impl = ContextFor(*this, ctx);
  return impl ? impl->DeleteRecord(*this, id, nullptr) : VE_INVALID_PARAMETER;
}

VError TableImpl::Truncate(CStrataBaseContext* ctx, VProgressIndicator*) {
  BaseContextImpl* impl = ContextFor(*this, ctx);
  if (!impl) return VE_INVALID_PARAMETER;
  // A transaction's overlay would keep rows the truncation cannot see; the caller refuses it first,
  // this is the engine's own guard.
  if (impl->GetTransactionLevel() > 0) return _ThrowError(VE_DB_TRANSACTION_OPEN);
  BaseImpl* base = Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  // All or nothing as far as the locks go: a record another process is editing is not pulled away
  // from it, and the table is not left half emptied because of it.
  if (!store->Holders(*this, impl).empty()) return _ThrowError(VE_DB_RECORD_LOCKED);
  VError error = VE_OK;
  auto all = VRefPtr<CStrataSelection>::Adopt(SelectAllRecords(ctx, &error));
  if (!all) return error != VE_OK ? error : _ThrowError(VE_STREAM_NOT_OPENED);
  sLONG8 count = all->CountRecordsInSelection(ctx);
  for (sLONG8 position = 1; position <= count; ++position) {
    sLONG8 id = all->GetSelectedRecordID(position, ctx);
    VError deleted;
    {
      StErrorContextInstaller quiet(false);
      deleted = impl->DeleteRecord(*this, id, nullptr);
    }
    if (deleted != VE_OK && deleted != VE_DB_RECORD_DELETED) return _ThrowError(deleted);
  }
  return VE_OK;
}

CStrataAutoSequence* TableImpl::RetainAutoSequence() { return new AutoSequenceImpl(this); }

VError TableImpl::SetCacheWeight(sLONG weight) {
  fCacheWeight.store(weight);
  return VE_OK;
}

VError TableImpl::SetBlobsWeight(sLONG weight) {
  fBlobsWeight.store(weight);
  return VE_OK;
}

VError TableImpl::AdjustCacheWeight(CStrataBaseContext* ctx, sLONG delta) {
  BaseContextImpl* impl = ContextFor(*this, ctx);
  return impl ? impl->AdjustWeight(fUUID, false, delta) : VE_INVALID_PARAMETER;
}

VError TableImpl::AdjustBlobsWeight(CStrataBaseContext* ctx, sLONG delta) {
  BaseContextImpl* impl = ContextFor(*this, ctx);
  return impl ? impl->AdjustWeight(fUUID, true, delta) : VE_INVALID_PARAMETER;
}

sLONG TableImpl::GetCacheWeight(CStrataBaseContext* ctx) const {
  auto* impl = dynamic_cast<BaseContextImpl*>(ctx);
  return fCacheWeight.load() + (impl ? impl->GetWeightAdjustment(fUUID, false) : 0);
}

sLONG TableImpl::GetBlobsWeight(CStrataBaseContext* ctx) const {
  auto* impl = dynamic_cast<BaseContextImpl*>(ctx);
  return fBlobsWeight.load() + (impl ? impl->GetWeightAdjustment(fUUID, true) : 0);
}

// A field's adjustments share the context's table of cache adjustments: its UUID is its own.
VError FieldImpl::SetIndexWeight(sLONG weight) {
  fIndexWeight.store(weight);
  return VE_OK;
}

VError FieldImpl::AdjustIndexWeight(CStrataBaseContext* ctx, sLONG delta) {
  TableImpl* owner = Owner();
  BaseContextImpl* impl = owner ? ContextFor(*owner, ctx) : nullptr;
  return impl ? impl->AdjustWeight(fUUID, false, delta) : VE_INVALID_PARAMETER;
}

sLONG FieldImpl::GetIndexWeight(CStrataBaseContext* ctx) const {
  auto* impl = dynamic_cast<BaseContextImpl*>(ctx);
  return fIndexWeight.load() + (impl ? impl->GetWeightAdjustment(fUUID, false) : 0);
}

}  // namespace strata_sqlite
