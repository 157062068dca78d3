// The value <-> buffer conversions of the ODBC layer and its type tables.
#include "sql/odbc/odbc_toolbox.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "core/text/datum.h"
#include "core/value/conversions.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"
#include "sql/odbc/odbc_buffers.h"
#include "sql/odbc/odbc_connection.h"
#include "sql/odbc/odbc_errors.h"

namespace odbc = kelp::odbc;
using kelp::VString;

namespace {

// Converts a real to an integer by truncating toward zero, so -3.7 gives -3. NaN and infinities
// give 0, and magnitudes from 9.2e18 up are clamped to the int64 limits. The clamp keeps
// int64_t(d) away from values just below 2^63 (about 9.223e18) and beyond, which that conversion
// cannot represent.
int64_t Truncated(double d) {
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return int64_t(d);
}

// A number cell's value as an integer (reals truncated), or its payload for other kinds.
int64_t IntegerOf(const ChampVar& cv, int width) {
  switch (cv.kind) {
    case kCV_Real: return Truncated(CVGet<double>(cv, kCVOff_Payload));
    case kCV_Integer: return CVGet<int16_t>(cv, kCVOff_Payload);
    case kCV_Longint: case kCV_Time: return CVGet<int32_t>(cv, kCVOff_Payload);
    case kCV_Long8: return CVGet<int64_t>(cv, kCVOff_Payload);
    case kCV_Boolean: return CVGet<uint8_t>(cv, kCVOff_Payload);
    // For kinds not listed, width sets how much of the payload is read: 2 reads 16 bits and 4
    // reads 32 bits. Any other width, 1 and 8 included, reads 64 bits.
    default:
      if (width == 2) return CVGet<int16_t>(cv, kCVOff_Payload);
      if (width == 4) return CVGet<int32_t>(cv, kCVOff_Payload);
      return CVGet<int64_t>(cv, kCVOff_Payload);
  }
}

// Reals are read directly. Every other kind goes through IntegerOf with width 8, so an unlisted
// kind reads a 64-bit payload.
double RealOf(const ChampVar& cv) {
  if (cv.kind == kCV_Real) return CVGet<double>(cv, kCVOff_Payload);
  return double(IntegerOf(cv, 8));
}

// Stores a platform value into a cell, keeping the cell's kind. An undefined cell becomes a Unicode
// text, which holds the whole value (a legacy text record holds at most 32,000 bytes).
int16_t StoreValue(const kelp::VValueSingle& value, ChampVar& cv) {
  ChampVar converted;
  // Returns 1 when the platform value cannot become a cell, and cv is then left untouched.
  if (VValueToCV(&value, converted) != kCVErr_None) return 1;
  if (cv.kind == kCV_Undefined) {
    effcv(cv);
    // After effcv, the converted cell's bytes are copied over cv. Converted is not passed to
    // DisposeCV on this path, unlike below, because what it held now lives in cv.
    std::memcpy(&cv, &converted, sizeof cv);
    return 0;
  }
  // The converted cell is adjusted into cv's existing kind, and then the temporary is disposed.
  const bool ok = copycv_adjustetype(converted, cv, true, true);
  DisposeCV(converted);
  return ok ? 0 : 1;
}

}  // namespace

// Array kinds map like their element kind. Any kind not listed, the text kinds included, is
// declared as character data, wide or narrow according to the flag.
int16_t ODBCToolBox::QsevenToSQL(bool wide, uint8_t kind) {
  switch (kind) {
    case kCV_Real: case kCV_RealArray: return odbc::kSQL_DOUBLE;
    case kCV_Date: case kCV_DateArray: return odbc::kSQL_DATE;
    case kCV_Boolean: case kCV_BooleanArray: return odbc::kSQL_BIT;
    case kCV_Integer: case kCV_IntegerArray: return odbc::kSQL_SMALLINT;
    case kCV_Longint: case kCV_LongintArray: return odbc::kSQL_INTEGER;
    case kCV_Picture: case kCV_PictureArray: return odbc::kSQL_BINARY;
    case kCV_Time: return odbc::kSQL_TIME;
    case kCV_Long8: case kCV_Long8Array: return odbc::kSQL_BIGINT;
    case kCV_Blob: case kCV_BlobArray: return odbc::kSQL_BINARY;
    default: return wide ? odbc::kSQL_WCHAR : odbc::kSQL_CHAR;
  }
}

// Mirrors QsevenToSQL for the C side of a binding, and also sends kCV_LegacyPicture and
// kCV_TimeArray as binary and time.
int16_t ODBCToolBox::QsevenToCType(bool wide, uint8_t kind) {
  switch (kind) {
    case kCV_Real: case kCV_RealArray: return odbc::kC_DOUBLE;
    case kCV_LegacyPicture: return odbc::kC_BINARY;
    case kCV_Date: case kCV_DateArray: return odbc::kC_DATE;
    case kCV_Boolean: case kCV_BooleanArray: return odbc::kC_BIT;
    case kCV_Integer: case kCV_IntegerArray: return odbc::kC_SSHORT;
    case kCV_Longint: case kCV_LongintArray: return odbc::kC_SLONG;
    case kCV_Picture: case kCV_PictureArray: return odbc::kC_BINARY;
    case kCV_Time: case kCV_TimeArray: return odbc::kC_TYPE_TIME;
    case kCV_Long8: case kCV_Long8Array: return odbc::kC_SBIGINT;
    case kCV_Blob: case kCV_BlobArray: return odbc::kC_BINARY;
    default: return wide ? odbc::kC_WCHAR : odbc::kC_CHAR;
  }
}

int32_t ODBCToolBox::GetPrecision(int16_t sqlType, uint8_t kind) {
  switch (sqlType) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 8:
    case odbc::kSQL_BIGINT: case odbc::kSQL_TINYINT: case odbc::kSQL_BIT:
    case odbc::kC_SSHORT: case odbc::kC_SLONG: case odbc::kC_USHORT: case odbc::kC_ULONG:
    case odbc::kC_SBIGINT: case odbc::kC_UBIGINT:
      switch (kind) {
        // Integer widths match their longest printed form: 6 for "-32768", 11 for "-2147483648"
        // and 20 for "-9223372036854775808".
        case kCV_Real: case kCV_RealArray: return 7;
        case kCV_Boolean: case kCV_BooleanArray: return 1;
        case kCV_Integer: case kCV_IntegerArray: return 6;
        case kCV_Longint: case kCV_LongintArray: return 11;
        case kCV_Long8: case kCV_Long8Array: return 20;
        default: return 12;
      }
    case odbc::kSQL_DATE: case odbc::kSQL_TYPE_DATE: return 10;
    case odbc::kSQL_TIME: case odbc::kSQL_TYPE_TIME: return 11;
    case odbc::kSQL_TIMESTAMP: case odbc::kSQL_TYPE_TIMESTAMP: return 22;
    case odbc::kSQL_LONGVARBINARY: return 0;
    case odbc::kSQL_VARBINARY: case odbc::kSQL_BINARY:
      // Picture arrays and blobs declare 32700 bytes, while every other kind declares 255.
      return kind == kCV_PictureArray || kind == kCV_Blob || kind == kCV_BlobArray ? 32700 : 255;
    case odbc::kSQL_CHAR: case odbc::kSQL_VARCHAR: case odbc::kSQL_WCHAR: return 255;
    // A text in a long character column declares 32760, while other kinds declare 255.
    case odbc::kSQL_LONGVARCHAR: return kind == kCV_Text ? 32760 : 255;
    default: return 1;
  }
}

int16_t ODBCToolBox::CVToColumn(VODBCParameter* parameter, ChampVar* value, int32_t index) {
  // A null value writes nothing and counts as success.
  if (!value) return 0;
  VODBCVariant* buffer = parameter->GetBuffer();
  // Index is 1-based and must lie within the buffer's element count. The indicator array below is
  // 0-based, hence index - 1.
  if (!buffer || index < 1 || index > buffer->GetCount()) return 1;
  const bool resize = !parameter->IsBound();
  char* element = buffer->GetElement(index);
  const int16_t cType = parameter->GetCType();
  const ChampVar& cv = *value;
  // Copies a fixed-size value into the element and records its byte length as the indicator, for
  // example 4 for an int32_t. It fails with 1 when the element is missing or smaller than the
  // value.
  auto store = [&](const auto& v) -> int16_t {
    if (!element || buffer->GetElementSize() < int32_t(sizeof v)) return 1;
    std::memcpy(element, &v, sizeof v);
    buffer->GetIndicators()[index - 1] = sizeof v;
    return 0;
  };
  switch (cType) {
    case odbc::kC_LONG: case odbc::kC_SLONG: case odbc::kC_ULONG:
      return store(int32_t(IntegerOf(cv, 4)));
    case odbc::kC_SHORT: case odbc::kC_SSHORT: case odbc::kC_USHORT:
      return store(int16_t(IntegerOf(cv, 2)));
    case odbc::kC_FLOAT: return store(float(RealOf(cv)));
    case odbc::kC_DOUBLE: return store(RealOf(cv));
    case odbc::kC_SBIGINT: case odbc::kC_UBIGINT: case odbc::kC_BIGINT_OLD:
      return store(int64_t(IntegerOf(cv, 8)));
    case odbc::kC_DATE: case odbc::kC_TYPE_DATE: {
      const datum d = CVGet<datum>(cv, kCVOff_Payload);
      return buffer->Set(DATE_STRUCT{d.year, uint16_t(d.month), uint16_t(d.day)}, index);
    }
    case odbc::kC_TIME: case odbc::kC_TYPE_TIME: {
      // Negative times are clamped to 0 before the seconds are split. For example, 3725 s gives 1
      // h, 125 % 60... that is, 3725 / 3600 = 1 h, 3725 % 3600 = 125 so 125 / 60 = 2 min, and 3725
      // % 60 = 5 s.
      const int32_t s = std::max(CVGet<int32_t>(cv, kCVOff_Payload), 0);
      return buffer->Set(TIME_STRUCT{uint16_t(s / 3600), uint16_t(s % 3600 / 60), uint16_t(s % 60)}, index);
    }
    case odbc::kC_TIMESTAMP: case odbc::kC_TYPE_TIMESTAMP: {
      TIMESTAMP_STRUCT t{};
      // A time gets the date 1-1-1 and a date gets midnight. Any other kind sends the all-zero
      // struct.
      if (cv.kind == kCV_Time) {
        const int32_t s = std::max(CVGet<int32_t>(cv, kCVOff_Payload), 0);
        t = TIMESTAMP_STRUCT{1, 1, 1, uint16_t(s / 3600), uint16_t(s % 3600 / 60), uint16_t(s % 60), 0};
      } else if (cv.kind == kCV_Date) {
        const datum d = CVGet<datum>(cv, kCVOff_Payload);
        t = TIMESTAMP_STRUCT{d.year, uint16_t(d.month), uint16_t(d.day), 0, 0, 0, 0};
      }
      return buffer->Set(t, index);
    }
    // Any nonzero value is sent as 1.
    case odbc::kC_BIT: return store(uint8_t(IntegerOf(cv, 1) != 0));
    case odbc::kC_BINARY: {
      // A legacy picture never yields a picture object here, so it always returns
      // kODBCErr_NoPicture, as does a picture cell with none.
      if (cv.kind == kCV_LegacyPicture || cv.kind == kCV_Picture) {
        const kelp::VPicture* picture = cv.kind == kCV_Picture ? CVPicture(cv) : nullptr;
        if (!picture) return kODBCErr_NoPicture;
        return buffer->Adopt(picture, index, resize);
      }
      if (cv.kind == kCV_Blob) {
        const int32_t size = CVGet<int32_t>(cv, kCVOff_BlobSize);
        char** h = CVGet<char**>(cv, kCVOff_BlobHandle);
        // A null handle or a size of 0 or less sends an empty binary with a null pointer and
        // length 0.
        const VLongBinary bytes{h && size > 0 ? *h : nullptr, h && size > 0 ? size : 0};
        return buffer->Set(bytes, index, resize);
      }
      // Other kinds bound as binary write nothing and still return 0.
      return 0;
    }
    default: {
      VString text;
      // Alpha kinds convert directly, and other kinds use their platform value's string form. If
      // that conversion fails, the text stays empty and an empty string is sent.
      if (IsAlphaKind(cv.kind)) {
        CVToString(cv, text);
      } else {
        kelp::VValueSingle* v = nullptr;
        if (CVToVValue(cv, &v) == kCVErr_None && v) v->GetString(text);
        delete v;
      }
      // The text is encoded in the connection's wire charset, and the length passed is in bytes,
      // not characters.
      const kelp::CharSet charSet = parameter->GetRecordSet()->GetConnection()->GetWireCharset();
      std::string bytes;
      text.ToBytes(bytes, charSet);
      return buffer->Set(bytes.data(), int64_t(bytes.size()), index, resize);
    }
  }
}

int16_t ODBCToolBox::ColumnToCV(const VODBCDatablock* block, ChampVar* value) {
  if (!block || !value || !block->GetBuffer()) return 1;
  const VODBCVariant& buffer = *block->GetBuffer();
  ChampVar& cv = *value;
  // Only element 1 is read. The cell's current kind alone picks the conversion, and the buffer is
  // asked to produce that type.
  switch (cv.kind) {
    case kCV_Real: CVSet<double>(cv, kCVOff_Payload, buffer.AsDouble(1)); return 0;
    case kCV_Boolean: CVSet<uint8_t>(cv, kCVOff_Payload, buffer.AsBool(1) ? 1 : 0); return 0;
    case kCV_Integer: CVSet<int16_t>(cv, kCVOff_Payload, buffer.AsShort(1)); return 0;
    case kCV_Longint: CVSet<int32_t>(cv, kCVOff_Payload, buffer.AsLong(1)); return 0;
    case kCV_Long8: CVSet<int64_t>(cv, kCVOff_Payload, buffer.AsBigint(1)); return 0;
    case kCV_Date: {
      const DATE_STRUCT d = buffer.AsDate(1);
      // The datum is built in day, month, year order, the reverse of DATE_STRUCT.
      CVSet<datum>(cv, kCVOff_Payload, datum{int16_t(d.day), int16_t(d.month), d.year});
      return 0;
    }
    case kCV_Time: {
      const TIME_STRUCT t = buffer.AsTime(1);
      // Converts the time back to seconds, so 1:02:05 gives 3600 + 120 + 5 = 3725.
      CVSet<int32_t>(cv, kCVOff_Payload, t.hour * 3600 + t.minute * 60 + t.second);
      return 0;
    }
    case kCV_String: case kCV_FixedString: case kCV_Text: case kCV_Undefined: case kCV_Unicode: {
      VString text;
      buffer.AsVString(text, block->GetRecordSet()->GetConnection()->GetWireCharset(), 1);
      // Goes through StoreValue, so an undefined cell becomes Unicode text while the other text
      // kinds keep their kind.
      return StoreValue(kelp::VStringValue(text), cv);
    }
    case kCV_LegacyPicture: case kCV_Picture: {
      const VLongBinary bytes = buffer.AsBinary(1);
      // The picture is built from the raw column bytes. A failed conversion afterwards returns 1,
      // after cv has already passed through effcv.
      kelp::VPicture picture(std::string_view(static_cast<const char*>(bytes.fData), size_t(bytes.fSize)));
      effcv(cv);
      return VValueToCV(&picture, cv) == kCVErr_None ? 0 : 1;
    }
    case kCV_Blob: {
      const VLongBinary bytes = buffer.AsBinary(1);
      kelp::VBlobWithPtr blob(bytes.fData, kelp::VSize(bytes.fSize));
      effcv(cv);
      return VValueToCV(&blob, cv) == kCVErr_None ? 0 : 1;
    }
    // Kinds not handled leave the cell as it was and report success.
    default: return 0;
  }
}
