// The items bound to ODBC statements and the storing of SQL values into language targets.
#include "sql/odbc/odbc_bind.h"

#include <memory>
#include <string>

#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/data_source.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/table_context.h"
#include "language/runtime/value_proxies.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"
#include "sql/odbc/odbc_buffers.h"
#include "sql/odbc/odbc_toolbox.h"

using namespace kelp;

namespace {

// Used to wrap a duration into a time of day: 86,400,000 is 24 × 3,600,000 milliseconds.
constexpr sLONG8 kMillisecondsPerDay = 86400000;

// The current and legacy picture kinds are adapted alike.
bool IsPictureKind(uint8_t kind) { return kind == kCV_Picture || kind == kCV_LegacyPicture; }
// Every text kind, including fixed strings and Unicode, takes any value through its text form in
// AdaptSQLValue.
bool IsTextKind(uint8_t kind) {
  return kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString || kind == kCV_Unicode;
}
// An array kind is one that SQLElementKind maps to a different kind. For example, kCV_RealArray
// maps to kCV_Real, so it is an array, while kCV_Real maps to itself and is not.
bool IsArray(uint8_t kind) { return SQLElementKind(kind) != kind; }

// The source a pointer held by source designates; source itself when it holds no pointer; null when
// the pointer leads nowhere.
VRefPtr<VDataSource> FollowPointer(VDBLanguageContext* context, VDataSource* source) {
  // An undefined cell is built first so that GetValue has a well-formed cell to fill.
  ChampVar cell{};
  BuildEmptyCV(kCV_Undefined, 0, cell);
  // A source whose value cannot be read, or that holds anything but a pointer, is itself the
  // target.
  if (source->GetValue(&cell) != kDS_OK || (cell.kind != kCV_Pointer && cell.kind != kCV_LegacyPointer))
    return VRefPtr<VDataSource>(source);
  // Only the current pointer kind carries a VQ7Pointer payload. A legacy pointer gets null here
  // and so is reported as leading nowhere.
  VQ7Pointer* pointer = cell.kind == kCV_Pointer ? CVGet<VQ7Pointer*>(cell, kCVOff_Payload) : nullptr;
  if (!pointer || !context) return nullptr;
  // The created source is adopted rather than retained again, so the returned reference is the
  // only one taken here.
  return VRefPtr<VDataSource>::Adopt(CreateDataSourceFromPointer(context, pointer));
}

}  // namespace

// A null source gives null without touching the context.
VDataSource* RetainSQLTarget(VDBLanguageContext* context, VDataSource* source) {
  if (!source) return nullptr;
  // Forget hands the reference to the caller, who must release it. This applies both to a followed
  // pointer and to source itself.
  return FollowPointer(context, source).Forget();
}

// Each array kind maps to its element kind. The string array maps to the fixed string kind, not to
// kCV_String.
uint8_t SQLElementKind(uint8_t kind) {
  switch (kind) {
    case kCV_RealArray: return kCV_Real;
    case kCV_IntegerArray: return kCV_Integer;
    case kCV_LongintArray: return kCV_Longint;
    case kCV_DateArray: return kCV_Date;
    case kCV_TextArray: return kCV_Text;
    case kCV_PictureArray: return kCV_Picture;
    case kCV_StringArray: return kCV_FixedString;
    case kCV_BooleanArray: return kCV_Boolean;
    case kCV_Long8Array: return kCV_Long8;
    case kCV_BlobArray: return kCV_Blob;
    case kCV_TimeArray: return kCV_Time;
    case kCV_UnicodeArray: return kCV_Unicode;
    default: return kind;
  }
}

// Reals, 16-, 32- and 64-bit integers and durations return at once as plain zeros without the null
// mark. Dates, texts, booleans, pictures and BLOBs break out of the switch and are marked null
// below. Array kinds give the same value as their elements.
VValueSingle* CreateNULLVValue(uint8_t cellKind) {
  VValueSingle* value = nullptr;
  switch (cellKind) {
    case kCV_Real: case kCV_RealArray: return new VReal(0);
    case kCV_Date: case kCV_DateArray: value = new VTime(); break;  // the null date
    case kCV_Integer: case kCV_IntegerArray: return new VWord(0);
    case kCV_Longint: case kCV_LongintArray: return new VLong(0);
    case kCV_Time: case kCV_TimeArray: return new VDuration(0);
    case kCV_Long8: case kCV_Long8Array: return new VLong8(0);
    case kCV_Text: case kCV_TextArray: case kCV_StringArray: case kCV_FixedString: case kCV_Unicode:
    case kCV_UnicodeArray:
      value = new VStringValue(VString());
      break;
    case kCV_Boolean: case kCV_BooleanArray: value = new VBoolean(false); break;
    case kCV_Picture: case kCV_PictureArray: value = new VPicture(); break;
    case kCV_Blob: case kCV_BlobArray: value = new VBlobWithPtr(); break;
    default: return nullptr;
  }
  // This is reached only by the kinds that break out of the switch; the value is never null here,
  // because the default case returns.
  value->SetNull(true);
  return value;
}

VValueSingle* AdaptSQLValue(uint8_t cellKind, const VValueSingle* value, uLONG& outError) {
  outError = 0;
  // An array target is adapted as its elements, so one fetched value becomes one element.
  const uint8_t kind = SQLElementKind(cellKind);
  // A null pointer and an SQL NULL are handled alike: both become the kind's empty value. A kind
  // without one yields null together with error 1418.
  if (!value || value->IsNull()) {
    VValueSingle* empty = CreateNULLVValue(kind);
    if (!empty) outError = kSQLErrValueNotStored;
    return empty;
  }
  const ValueKind valueKind = value->GetValueKind();
  // For example, an integer 42 going into a text becomes the text "42". A value that is already a
  // string goes on unchanged, so null is returned for it.
  if (IsTextKind(kind) && valueKind != VK_STRING) {
    // Texts take any value through its text form.
    VString text;
    value->GetString(text);
    return new VStringValue(text);
  }
  if (IsPictureKind(kind) && valueKind == VK_BLOB) {
    // A BLOB's bytes are the picture's: a picture the graphics layer cannot read is kept as it is.
    const auto* blob = static_cast<const VBlob*>(value);
    // The bytes are copied out of the BLOB. An empty BLOB skips GetData and gives a picture made
    // from no bytes.
    std::string bytes(size_t(blob->GetSize()), '\0');
    if (!bytes.empty()) blob->GetData(bytes.data(), blob->GetSize());
    return new VPicture(std::string_view(bytes));
  }
  // The duration's milliseconds are taken as an offset from the date origin.
  if (kind == kCV_Date && valueKind == VK_DURATION) {
    auto* date = new VTime();
    date->FromMilliseconds(static_cast<const VDuration*>(value)->ConvertToMilliseconds());
    return date;
  }
  // A date-time keeps its UTC hour, minute, second and millisecond. For example, 14:05:30.250
  // gives 14×3,600,000 + 5×60,000 + 30×1,000 + 250 = 50,730,250 ms.
  if (kind == kCV_Time && (valueKind == VK_TIME || valueKind == VK_DURATION)) {
    sLONG8 ms = 0;
    if (valueKind == VK_TIME) {
      sLONG year, month, day, hour, minute, second, millisecond;
      static_cast<const VTime*>(value)->GetUTCTime(year, month, day, hour, minute, second, millisecond);
      ms = sLONG8(hour) * 3600000 + sLONG8(minute) * 60000 + sLONG8(second) * 1000 + millisecond;
    } else {
      // A duration is reduced to one day. For example, 90,000,000 ms % 86,400,000 = 3,600,000
      // (01:00). The C++ remainder keeps the sign, so −1,000 ms stays −1,000 here and the next
      // line lifts it to 86,399,000 (23:59:59).
      ms = static_cast<const VDuration*>(value)->ConvertToMilliseconds() % kMillisecondsPerDay;
      if (ms < 0) ms += kMillisecondsPerDay;
    }
    return new VDuration(ms);
  }
  // Null without an error means the value goes as it is, and the target converts it.
  return nullptr;
}

uLONG StoreSQLValue(VDBLanguageContext* context, VDataSource* source, const VValueSingle* value, bool append) {
  if (!source) return kSQLErrValueNotStored;
  // The pointer is followed on every store, so a pointer variable receives into what it designates
  // at the time of the call.
  VRefPtr<VDataSource> target = FollowPointer(context, source);
  if (!target) return kSQLErrPointerLeadsNowhere;
  int16_t length = 0;
  const uint8_t kind = target->GetValueKind(&length);
  uLONG error = 0;
  // The unique_ptr owns the adapted value for the rest of the call, on every return path.
  std::unique_ptr<VValueSingle> adapted(AdaptSQLValue(kind, value, error));
  if (error) return error;
  const VValueSingle* stored = adapted ? adapted.get() : value;
  // Only an array target can be appended to. With append on a non-array target, the value simply
  // replaces the old one below.
  if (append && IsArray(kind)) {
    VDataSource_array array(target.Get());
    const int32_t count = array.GetCount();
    // Elements are numbered from 1: the array grows by one and the value goes into the new last
    // slot, count + 1.
    if (array.ResizeForKind(count + 1, kCV_Undefined, 0, false) != kDS_OK ||
        array.SetVValue(count + 1, *stored, kDSOption_Touch | kDSOption_Convert, -1) != kDS_OK)
      return kSQLErrValueNotStored;
    // Flush writes the working copy back through the source. Without it, the appended element
    // would stay only in the local VDataSource_array.
    return array.Flush() == kDS_OK ? uLONG(0) : uLONG(kSQLErrValueNotStored);
  }
  ChampVar cell{};
  BuildEmptyCV(kCV_Undefined, 0, cell);
  // The value is converted into a cell first, because SetValue takes cells and not VValueSingle
  // objects.
  if (VValueToCV(stored, cell) != 0) return kSQLErrValueNotStored;
  // A value the target does not take is an error, whatever its kind: the target keeps its value.
  return target->SetValue(cell, kDSOption_Touch | kDSOption_HandOver | kDSOption_Convert) == kDS_OK
             ? uLONG(0)
             : uLONG(kSQLErrValueNotStored);
}

// ------------------------------------------------------------------------------------------------
// VODBCBind

VODBCBind::VODBCBind(VODBCConnection* connection, VDataSource* source, int16_t direction)
    : fConnection(connection),
      fFieldSource(dynamic_cast<VDataSource_field*>(source)),
      fDataSource(source),
      fDirection(direction) {
  // The Retain is balanced by the Release in the destructor. fFieldSource is the same object seen
  // through a cast and takes no reference of its own.
  if (fDataSource) fDataSource->Retain();
}

VODBCBind::~VODBCBind() {
  // Pending appended rows are flushed while the source is still retained. Once the Release below
  // has run, they could no longer reach the variable.
  FlushArray();
  if (fDataSource) fDataSource->Release();
}

void VODBCBind::FlushArray() {
  // After the reset, the next UpdateVar(value) opens a fresh working copy. Calling this with
  // nothing pending does nothing.
  if (fAppending) fAppending->Flush();
  fAppending.reset();
}

uint8_t VODBCBind::GetValueKind() const { return fDataSource ? fDataSource->GetValueKind() : uint8_t(kCV_Undefined); }

int32_t VODBCBind::ArraySize() const {
  // A field reports the size of its table's current selection, or 0 when it has no table context.
  // This check comes before the array check.
  if (fFieldSource) return fFieldSource->GetTableContext() ? fFieldSource->GetTableContext()->CountSelectedRecords() : 0;
  if (fDataSource && IsArray(GetValueKind())) {
    VDataSource_array array(fDataSource);
    return array.GetCount();
  }
  // A scalar variable counts as one row.
  return 1;
}

void VODBCBind::ResetArray() {
  // Non-arrays and missing sources are left untouched.
  if (!fDataSource || !IsArray(GetValueKind())) return;
  VDataSource_array array(fDataSource);
  // The array is resized to zero elements, keeping its kind.
  array.ResizeForKind(0, kCV_Undefined, 0, true);
}

int32_t VODBCBind::GetPrecision(int32_t element) const {
  if (!fDataSource) return 0;
  const uint8_t kind = GetValueKind();
  switch (kind) {
    // Texts cross as UTF-8 unless the driver reads wide characters: their length in UTF-8 bytes
    // holds them whole either way (a length in characters would cut every character of two bytes
    // or more).
    case kCV_String: case kCV_Text: case kCV_FixedString: case kCV_Unicode: {
      VString text;
      fDataSource->GetString(text);
      // For example, "é" is one character but two UTF-8 bytes. For a scalar text, element is
      // ignored.
      return int32_t(text.ToUTF8().size());
    }
    case kCV_StringArray: case kCV_UnicodeArray: case kCV_TextArray: {
      VDataSource_array array(fDataSource);
      VString text;
      // Only an array reads the element at the given index. Its text is measured the same way as a
      // scalar's.
      array.GetString(element, text);
      return int32_t(text.ToUTF8().size());
    }
    case kCV_LegacyPicture: case kCV_Picture: case kCV_PictureArray: return 255;
    case kCV_Blob: {
      uint64_t size = 0;
      fDataSource->GetBlobSize(&size);
      // The size is capped to fit int32_t, so a BLOB of 3 GB reports 2,147,483,647.
      return int32_t(std::min<uint64_t>(size, 0x7FFFFFFF));
    }
    default: return 0;
  }
}

int16_t VODBCBind::UpdateBuffer(VODBCParameter* parameter, int32_t row) const {
  if (!fDataSource || !parameter) return 1;
  ChampVar cell{};
  BuildEmptyCV(kCV_Undefined, 0, cell);
  if (IsArray(GetValueKind())) {
    VDataSource_array array(fDataSource);
    bool built = false;
    // When built is set, GetElementValue made a new cell for this call. That cell is released by
    // effcv once its value has been copied into the parameter.
    if (array.GetElementValue(row, &cell, &built) != kDS_OK) return 1;
    const int16_t result = ODBCToolBox::CVToColumn(parameter, &cell, 1);
    if (built) effcv(cell);
    return result;
  }
  if (fDataSource->GetValue(&cell) != kDS_OK) return 1;
  return ODBCToolBox::CVToColumn(parameter, &cell, 1);
}

int16_t VODBCBind::UpdateVar(const VODBCDatablock* block) {
  if (!fDataSource || !block) return 1;
  int16_t length = 0;
  const uint8_t kind = fDataSource->GetValueKind(&length);
  ChampVar cell{};
  // The cell takes the element kind. Its declared length is kept only for a scalar, and array
  // elements get 0.
  BuildEmptyCV(SQLElementKind(kind), IsArray(kind) ? 0 : length, cell);
  // A conversion failure releases the cell, so nothing leaks before returning 1.
  if (ODBCToolBox::ColumnToCV(block, &cell) != 0) {
    effcv(cell);
    return 1;
  }
  EDataSourceError written;
  if (IsArray(kind)) {
    VDataSource_array array(fDataSource);
    const int32_t count = array.GetCount();
    // The output value is appended as element count + 1. When the resize fails, the cell is
    // released here, because nothing else took it.
    written = array.ResizeForKind(count + 1, kCV_Undefined, 0, false);
    if (written == kDS_OK) written = array.SetElementValue(count + 1, cell, kDSOption_HandOver | kDSOption_Convert);
    else effcv(cell);
  } else {
    written = fDataSource->SetValue(cell, kDSOption_Touch | kDSOption_HandOver | kDSOption_Convert);
  }
  return written == kDS_OK ? 0 : 1;
}

int16_t VODBCBind::UpdateVar(const VValueSingle* value) {
  if (!fDataSource) return 1;
  if (!fAppending) {
    // Rows go one by one into an array: its working copy stays open while they load, rather than
    // the variable being looked up and written back for every value.
    const uint8_t kind = GetValueKind();
    // Scalars and fields do not keep a working copy: each value is stored at once through
    // StoreSQLValue, which follows pointers and appends only to arrays.
    if (!IsArray(kind) || fFieldSource)
      return StoreSQLValue(fDataSource->GetLanguageContext(), fDataSource, value, true) == 0 ? 0 : 1;
    // fAppending is created on the first row and reused by every later row until FlushArray.
    fAppending = std::make_unique<VDataSource_array>(fDataSource);
  }
  uLONG error = 0;
  // fAppending reports the array's own kind, and AdaptSQLValue reduces it to the element kind.
  std::unique_ptr<VValueSingle> adapted(AdaptSQLValue(fAppending->GetValueKind(), value, error));
  if (error) return 1;
  const int32_t count = fAppending->GetCount();
  // A null value always yields either an adapted empty value or an error, so *value is
  // dereferenced only when value is non-null. Nothing is flushed here: the rows reach the variable
  // at FlushArray.
  if (fAppending->ResizeForKind(count + 1, kCV_Undefined, 0, false) != kDS_OK ||
      fAppending->SetVValue(count + 1, adapted ? *adapted : *value, kDSOption_Touch | kDSOption_Convert, -1) != kDS_OK)
    return 1;
  return 0;
}
