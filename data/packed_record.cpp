// Packed records: the current record of a table context to a block of bytes and back.
#include "data/packed_record.h"

#include <cstring>
#include <memory>
#include <vector>

#include "language/runtime/db_record.h"
#include "language/runtime/table_context.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"
#include "structure/strata_table_proxy.h"
#include "data/legacy_record.h"

namespace {

constexpr int16_t kHeaderPairs = 2;
constexpr int16_t kHeaderPairsSwapped = 512;
constexpr int16_t kHeaderLegacy = 1;
constexpr int16_t kHeaderLegacySwapped = 256;

constexpr int32_t kPackFailed = -3;
constexpr int32_t kUnpackFailed = -4;
// The out kind when no field refused its value.
constexpr uint8_t kNoFieldKind = 12;
// Hand the value over and convert it to the field's kind.
constexpr uint32_t kStoreOptions = 6;
// The record number of a legacy record that stands for no stored record.
constexpr int32_t kLegacyNoRecord = -3;

// An empty value of a kind the stream can carry, or null.
kelp::VValueSingle* NewValueOfKind(kelp::ValueKind kind) {
  switch (kind) {
    case kelp::VK_IMAGE: return new kelp::VPicture;
    case kelp::VK_OBJECT: return new kelp::VObjectValue;
    default: return kelp::VValue::NewValueFromKind(kind);
  }
}

// Reads one value written with its kind; null (with the stream's error) when it cannot be read.
std::unique_ptr<kelp::VValueSingle> ReadValue(kelp::VStream& stream) {
  kelp::sWORD kind = 0;
  if (stream.GetWord(kind) != kelp::VE_OK) return nullptr;
  std::unique_ptr<kelp::VValueSingle> value(NewValueOfKind(kelp::ValueKind(kind)));
  if (!value) {
    stream.SetError(kelp::VE_STREAM_BAD_DATA);
    return nullptr;
  }
  if (stream.GetValue(*value) != kelp::VE_OK) return nullptr;
  return value;
}

// The field pairs of a block of header 2 (swapped for 512) into target. 0, -4 for damaged data, or
// the wrapper's error with the field's kind.
int32_t ReadPairs(VDBRecord* target, const void* data, size_t length, bool swapped, uint8_t* outFieldKind) {
  VStrataTableProxy* table = target->GetTableContext()->GetTable();
  kelp::VConstPtrStream stream(data, length);
  if (stream.OpenReading() != kelp::VE_OK) return kUnpackFailed;
  stream.SetNeedSwap(swapped);
  int32_t result = kUnpackFailed;
  kelp::sWORD header = 0;
  if (stream.GetWord(header) == kelp::VE_OK) {
    for (;;) {
      kelp::sWORD field = 0;
      if (stream.GetWord(field) != kelp::VE_OK) break;
      if (field == 0) {
        result = 0;
        break;
      }
      std::unique_ptr<kelp::VValueSingle> value = ReadValue(stream);
      if (!value) break;
      if (!table || field < 1 || field > table->CountFields() || !table->IsFieldValid(field)) continue;
      EDataSourceError code = target->SetFieldVValue(field, value.release(), kStoreOptions);
      if (code != kDS_OK) {
        if (outFieldKind) *outFieldKind = VStrataTableProxy::GetFieldKind(table, field, nullptr, false);
        result = code;
        break;
      }
    }
  }
  stream.CloseReading();
  return result;
}

// A block of the legacy fixed layout (swapped first when it is of the other byte order) into target.
int32_t ReadLegacy(VDBRecord* target, const void* data, size_t length, bool swapped) {
  // The caller's block is not changed: the swap works on a copy.
  std::vector<uint8_t> block(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  if (swapped && Swap_Record(block.data(), block.size(), true) != kelp::VE_OK) return kUnpackFailed;
  VDBTableContext* context = target->GetTableContext();
  VStrataTableProxy* table = context->GetTable();
  LegacyQ7Record legacy(context->GetTableNumber(), kLegacyNoRecord, table ? table->CountFields() : 0, 0);
  if (legacy.FillLegacyZoneMem(block.data(), block.size(), true, true) != kelp::VE_OK) return kUnpackFailed;
  if (legacy.NewStrataRecordAux(context->GetBaseContext(), table, target->GetStrataRecord()) != kelp::VE_OK)
    return kUnpackFailed;
  return 0;
}

// The record the block goes into: a new record of the table, or a copy of the current record with
// every field null. Null when there is none with an engine record behind it.
kelp::VRefPtr<VDBRecord> MakeTarget(VDBTableContext* context, bool newRecord) {
  if (newRecord) {
    CStrataTable* table = context->GetStrataTable();
    CStrataBaseContext* engineContext = context->GetStrataBaseContext();
    if (!table || !engineContext) return nullptr;
    auto record = kelp::VRefPtr<CStrataRecord>::Adopt(table->NewRecord(engineContext));
    if (!record) return nullptr;
    auto target = kelp::VRefPtr<VDBRecord>::Adopt(new VDBRecord_strata(context, record.Get()));
    target->SetIsOrWasNewRecord();
    return target;
  }
  VDBRecord* current = context->GetCurrentRecord();
  if (!current || !current->GetStrataRecord()) return nullptr;
  auto target = kelp::VRefPtr<VDBRecord>::Adopt(current->Clone());
  if (!target || !target->GetStrataRecord()) return nullptr;
  if (current->IsOrWasNewRecord()) target->SetIsOrWasNewRecord();
  target->NullifyAllFields();
  return target;
}

}  // namespace

int32_t PackRecord(VDBTableContext* context, kelp::VMemoryBuffer& outBuffer) {
  outBuffer.Clear();
  if (!context || !context->IsCurrentRecordLoaded()) return kPackFailed;
  VDBRecord* record = context->GetCurrentRecord();
  VStrataTableProxy* table = context->GetTable();
  if (!record || !record->GetStrataRecord() || !table) return kPackFailed;

  kelp::VMemoryStream stream;
  if (stream.OpenWriting() != kelp::VE_OK) return kPackFailed;
  stream.PutWord(kHeaderPairs);
  int32_t result = 0;
  for (VFieldIterator it(table); it.GetFieldNo() != 0 && result == 0; ++it) {
    kelp::sWORD field = it.GetFieldNo();
    // A subtable field holds no value in the record: its sub-records are records of their own.
    if (VStrataTableProxy::IsFieldSubTable(table, field)) continue;
    const kelp::VValueSingle* value = nullptr;
    bool owned = false;
    EDataSourceError code = record->GetFieldVValue(field, false, &value, &owned);
    if (code != kDS_OK) {
      result = code;
    } else if (value && !value->IsNull()) {
      stream.PutWord(field);
      stream.PutValue(*value, true);
      if (stream.GetLastError() != kelp::VE_OK) result = kPackFailed;
    }
    if (owned) delete value;
  }
  if (result == 0) {
    stream.PutWord(0);
    if (stream.GetLastError() != kelp::VE_OK) result = kPackFailed;
  }
  if (stream.CloseWriting() != kelp::VE_OK && result == 0) result = kPackFailed;
  if (result != 0) return result;
  std::vector<kelp::uBYTE> bytes = stream.StealData();
  if (!outBuffer.SetDataSize(bytes.size())) return kPackFailed;
  if (!bytes.empty()) std::memcpy(outBuffer.GetDataPtr(), bytes.data(), bytes.size());
  return 0;
}

int32_t UnpackRecord(VDBTableContext* context, const void* data, size_t length, bool newRecord,
                     uint8_t* outFieldKind) {
  if (outFieldKind) *outFieldKind = kNoFieldKind;
  if (!context) return kUnpackFailed;
  kelp::VRefPtr<VDBRecord> target = MakeTarget(context, newRecord);
  if (!target) return kUnpackFailed;

  int16_t header = 0;
  if (!data || length < sizeof header) return kUnpackFailed;
  std::memcpy(&header, data, sizeof header);
  int32_t result = 0;
  switch (header) {
    case kHeaderPairs:
    case kHeaderPairsSwapped:
      result = ReadPairs(target.Get(), data, length, header == kHeaderPairsSwapped, outFieldKind);
      break;
    case kHeaderLegacy:
    case kHeaderLegacySwapped:
      result = ReadLegacy(target.Get(), data, length, header == kHeaderLegacySwapped);
      break;
    default:
      break;  // no content: the target is installed as it is
  }
  if (result == 0) context->SetCurrentRecord(target.Get());
  return result;
}
