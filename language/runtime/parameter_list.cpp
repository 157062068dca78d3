// VLanguageParameterList: method parameter lists, their typed accessors and their stream forms.
#include "language/runtime/parameter_list.h"

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "core/text/byte_strings.h"
#include "core/text/legacy_handles.h"
#include "core/value/buffer_temp.h"
#include "core/value/conversions.h"
#include "core/value/value_stream.h"
#include "core/value/values_json.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"

namespace {

std::atomic<int32_t> sMaxCount{VLanguageParameterList::kDefaultMaxCount};
std::atomic<int32_t> sMaxBytes{VLanguageParameterList::kDefaultMaxBytes};

kelp::VError BadData() { return kelp::_ThrowError(kVE_ParameterListBadData); }

// The bytes a reading stream still holds.
int64_t BytesLeft(kelp::VStream* stream) {
  int64_t left = stream->GetSize() - stream->GetPos();
  return left > 0 ? left : 0;
}

// Whether a byte length read from stream may be allocated: within the limit and the bytes left.
bool LengthFits(kelp::VStream* stream, int32_t length) {
  return length >= 0 && length <= sMaxBytes.load(std::memory_order_relaxed) && length <= BytesLeft(stream);
}

// Reads length bytes of stream into a new handle (*out, null when memory ran short). Answers the
// stream's error; the handle is freed on error.
kelp::VError ReadBytes(kelp::VStream* stream, int32_t length, char*** out) {
  *out = nouvhandle(length > 0 ? length : 1);
  if (!*out) return kelp::VE_OK;
  kelp::VError error = length > 0 ? stream->GetData(**out, kelp::VSize(length)) : kelp::VE_OK;
  if (error != kelp::VE_OK) effhandle(out);
  return error;
}

// Writes count, the buffer's length and its bytes; answers the result of the last write.
kelp::VError WriteBuffer(kelp::VStream* stream, int32_t count, const buffertemp& buffer) {
  stream->PutLong(count);
  stream->PutLong(GetBuffLen(buffer));
  return stream->PutData(GetBuffPtr(buffer), kelp::VSize(GetBuffLen(buffer)));
}

// Frees a temporary value buffer's handle whatever happens.
struct BufferGuard {
  buffertemp& buffer;
  ~BufferGuard() { KillBuff(buffer); }
};

// Stores source (a value the caller gives up) into cell: an undefined element takes it as it is,
// any other converts it into its own kind. Answers whether the element received it.
bool StoreConverted(ChampVar& cell, ChampVar& source) {
  if (cell.kind == kCV_Undefined) {
    copy2cv(source, cell);
    return true;
  }
  bool converted = copycv_adjustetype(source, cell, true, true);
  effcv(source);
  return converted;
}

// Reads one value record into cell (which holds no value). A record whose kind byte names no kind
// of value is malformed here: the value readers would take it for an undefined value, but a list that
// carries one did not come from a writer of lists. Answers whether the record was read.
bool ReadRecord(buffertemp& buffer, ChampVar& cell, VDBLanguageContext* context) {
  BuildEmptyCV(kCV_Undefined, 0, cell);
  if (GetBuffPos(buffer) >= GetBuffLen(buffer)) return false;
  uint8_t kind = uint8_t(GetBuffPtr(buffer)[GetBuffPos(buffer)]);
  if (kind != kCV_Null && !HasValueStreamForm(kind)) return false;
  return GetChampVarFromBuff(buffer, cell, context) == 0;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Life

VLanguageParameterList::VLanguageParameterList(int32_t count, uint8_t resultKind) {
  if (count <= 0) return;
  fCells = nouvhandle(int64_t(count) * int64_t(sizeof(ChampVar)), 0);
  if (!fCells) return;
  fCount = count;
  BuildEmptyCV(resultKind, 0, *ParameterCell(fCells, 0));
  for (int32_t i = 1; i < count; ++i) BuildEmptyCV(kCV_Undefined, 0, *ParameterCell(fCells, i));
}

VLanguageParameterList::~VLanguageParameterList() { Clear(); }

void VLanguageParameterList::Clear() {
  for (int32_t i = 0; i < fCount; ++i) effcv(*ParameterCell(fCells, i));
  effhandle(&fCells);
  fCount = 0;
}

void VLanguageParameterList::swap(VLanguageParameterList& other) {
  std::swap(fCells, other.fCells);
  std::swap(fCount, other.fCount);
}

void VLanguageParameterList::BorrowCells(int32_t count, char** cells) {
  Clear();
  if (count <= 0 || !cells) return;
  fCells = cells;
  fCount = count;
}

void VLanguageParameterList::ForgetCells() {
  fCells = nullptr;
  fCount = 0;
}

ChampVar* VLanguageParameterList::GetElement(int32_t i) const {
  return i >= 0 && i < fCount ? ParameterCell(fCells, i) : nullptr;
}

void VLanguageParameterList::SetStreamLimits(int32_t maxCount, int32_t maxBytes) {
  sMaxCount.store(maxCount > 0 ? maxCount : kDefaultMaxCount);
  sMaxBytes.store(maxBytes > 0 ? maxBytes : kDefaultMaxBytes);
}

int32_t VLanguageParameterList::GetMaxCount() { return sMaxCount.load(); }

int32_t VLanguageParameterList::GetMaxBytes() { return sMaxBytes.load(); }

// ------------------------------------------------------------------------------------------------
// Typed accessors

void VLanguageParameterList::SetBool(int32_t i, bool value) {
  ChampVar* cell = GetElement(i);
  if (!cell) return;
  ChampVar source;
  BuildEmptyCV(kCV_Boolean, 0, source);
  CVSet<uint8_t>(source, kCVOff_Payload, value ? 1 : 0);
  StoreConverted(*cell, source);
}

bool VLanguageParameterList::GetBool(int32_t i) const {
  ChampVar* cell = GetElement(i);
  bool value = false;
  if (cell) CVToBool(*cell, &value, true);
  return value;
}

void VLanguageParameterList::SetLong(int32_t i, int32_t value) {
  ChampVar* cell = GetElement(i);
  if (!cell) return;
  ChampVar source;
  BuildEmptyCV(kCV_Longint, 0, source);
  CVSet<int32_t>(source, kCVOff_Payload, value);
  StoreConverted(*cell, source);
}

int32_t VLanguageParameterList::GetLong(int32_t i) const {
  ChampVar* cell = GetElement(i);
  int32_t value = 0;
  if (cell) CVToLong(*cell, &value, true);
  return value;
}

void VLanguageParameterList::SetText(int32_t i, const kelp::VString& text) {
  ChampVar* cell = GetElement(i);
  if (!cell) return;
  ChampVar source;
  VStringToCV(text, source);
  StoreConverted(*cell, source);
}

void VLanguageParameterList::SetJSONValue(int32_t i, const kelp::VJSONValue& value, int32_t options) {
  ChampVar* cell = GetElement(i);
  if (!cell) return;
  ChampVar previous;
  copy2cv(*cell, previous);
  bool replaced = false;
  VJSONValueToCV(value, *cell, options, replaced);
  if (replaced) DisposeCV(previous);
}

void VLanguageParameterList::GetJSONValue(int32_t i, kelp::VJSONValue& out, int32_t options) const {
  ChampVar* cell = GetElement(i);
  if (!cell || CVToVJSONValue(*cell, out, options) != 0) out.SetUndefined();
}

kelp::VError VLanguageParameterList::SetVValue(int32_t i, const kelp::VValueSingle& value) {
  ChampVar* cell = GetElement(i);
  if (!cell) return kVE_ParameterListBadValue;
  ChampVar source;
  BuildEmptyCV(kCV_Undefined, 0, source);
  if (VValueToCV(&value, source) != 0) {
    effcv(source);
    return kVE_ParameterListBadData;
  }
  return StoreConverted(*cell, source) ? kelp::VE_OK : kVE_ParameterListBadValue;
}

void VLanguageParameterList::SetValue(int32_t i, const ChampVar& value) {
  ChampVar* cell = GetElement(i);
  if (!cell) return;
  effcv(*cell);
  copy2cv(value, *cell);
}

// ------------------------------------------------------------------------------------------------
// Stream forms

kelp::VError VLanguageParameterList::WriteToStream(kelp::VStream* stream, VDBLanguageContext* context) const {
  return WriteRecords(stream, context, false);
}

kelp::VError VLanguageParameterList::WriteParamsToStream(kelp::VStream* stream, VDBLanguageContext* context) const {
  return WriteRecords(stream, context, true);
}

kelp::VError VLanguageParameterList::WriteRecords(kelp::VStream* stream, VDBLanguageContext* context,
                                                  bool forServer) const {
  if (fCount == 0) {
    stream->PutLong(0);
    return stream->PutLong(0);
  }
  buffertemp buffer;
  InitBufTempForWrite(buffer, stream->NeedSwap(), true);
  BufferGuard guard{buffer};
  // For the server: one entry per written parameter, its pointer when it is the first to designate
  // its variable.
  std::vector<kelp::VRefPtr<kelp::IRefCountable>> pointers;
  for (int32_t i = forServer ? 1 : 0; i < fCount; ++i) {
    const ChampVar& cell = *ParameterCell(fCells, i);
    int16_t error = forServer ? AddChampVarToBuff_WithResolvedPointer(buffer, cell, context, pointers)
                              : AddChampVarToBuff(buffer, cell, context);
    if (error != 0) return BadData();
  }
  return WriteBuffer(stream, fCount, buffer);
}

kelp::VError VLanguageParameterList::ReadFromStream(kelp::VStream* stream) {
  Clear();
  kelp::sLONG count = 0, length = 0;
  if (kelp::VError error = stream->GetLong(count); error != kelp::VE_OK) return error;
  if (kelp::VError error = stream->GetLong(length); error != kelp::VE_OK) return error;
  if (count == 0) return kelp::VE_OK;
  // Every record takes one byte at least, so a count above the length lies.
  if (count < 0 || count > sMaxCount.load(std::memory_order_relaxed) || !LengthFits(stream, length) || count > length)
    return BadData();

  char** bytes = nullptr;
  if (kelp::VError error = ReadBytes(stream, length, &bytes); error != kelp::VE_OK || !bytes) return error;
  VLanguageParameterList read(count, kCV_Undefined);
  if (read.fCount == 0) {
    effhandle(bytes);
    return kelp::VE_OK;
  }
  buffertemp buffer;
  InitBufTempForRead(buffer, stream->NeedSwap(), bytes);
  int32_t done = 0;
  while (done < count && ReadRecord(buffer, *ParameterCell(read.fCells, done), nullptr)) ++done;
  effhandle(bytes);
  if (done < count) return BadData();
  swap(read);
  return kelp::VE_OK;
}

kelp::VError VLanguageParameterList::ReadResultFromStream(kelp::VStream* stream) {
  kelp::sLONG length = 0;
  if (kelp::VError error = stream->GetLong(length); error != kelp::VE_OK) return error;
  if (length == 0) return kelp::VE_OK;
  if (!LengthFits(stream, length)) return BadData();

  char** bytes = nullptr;
  if (kelp::VError error = ReadBytes(stream, length, &bytes); error != kelp::VE_OK || !bytes) return error;
  buffertemp buffer;
  InitBufTempForRead(buffer, stream->NeedSwap(), bytes);
  ChampVar value;
  bool read = ReadRecord(buffer, value, nullptr);
  effhandle(bytes);
  if (!read) {
    effcv(value);
    return BadData();
  }
  ChampVar* result = GetElement(0);
  if (!result) {
    // An empty list has no place for a result.
    effcv(value);
    return kelp::VE_OK;
  }
  if (result->kind == kCV_Undefined) {
    copy2cv(value, *result);
  } else if (result->kind == value.kind) {
    effcv(*result);
    copy2cv(value, *result);
  } else {
    copycv_adjustetype(value, *result, true, true);
    effcv(value);
  }
  return kelp::VE_OK;
}

kelp::VError VLanguageParameterList::ReadPointerValuesFromStream(kelp::VStream* stream, VDBLanguageContext* context) {
  kelp::sLONG count = 0, length = 0;
  if (kelp::VError error = stream->GetLong(count); error != kelp::VE_OK) return error;
  if (kelp::VError error = stream->GetLong(length); error != kelp::VE_OK) return error;
  if (count < 1) return kelp::VE_OK;
  if (!LengthFits(stream, length)) return BadData();

  char** bytes = nullptr;
  if (kelp::VError error = ReadBytes(stream, length, &bytes); error != kelp::VE_OK || !bytes) return error;
  buffertemp buffer;
  InitBufTempForRead(buffer, stream->NeedSwap(), bytes);
  // The loop ends at the first entry that cannot be read, so a count that lies costs nothing.
  for (kelp::sLONG entry = 0; entry < count; ++entry) {
    unsigned char name[256];
    if (GetStrFromBuf(buffer, name) != 0) break;
    ChampVar value;
    if (!ReadRecord(buffer, value, context)) {
      effcv(value);
      break;
    }
    int32_t k = evalint(name);
    ChampVar* parameter = k >= 1 ? GetElement(k) : nullptr;
    kelp::IRefCountable* object = nullptr;
    if (parameter && CVToPointer(*parameter, &object) && object) {
      auto* pointer = static_cast<VQ7Pointer*>(object);
      if (pointer->IsVariablePointer()) {
        kelp::VRefPtr<VDataSource_variable> source = kelp::VRefPtr<VDataSource_variable>::Adopt(
            new VDataSource_variable(context, pointer, kCVAdjust_Convert));
        // The payload is handed over: adopted or freed whatever the result.
        source->SetValue(value, kDSOption_Convert | kDSOption_HandOver);
        BuildEmptyCV(kCV_Undefined, 0, value);
      }
    }
    if (object) object->Release();
    effcv(value);
  }
  effhandle(bytes);
  return kelp::VE_OK;
}
