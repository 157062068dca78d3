// The value stream form: writing and reading one value cell over a platform stream.
#include "core/value/value_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/champvar_elements.h"
#include "core/value/legacy_forms.h"
#include "core/value/pointer_services.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vinline_string.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstream.h"
#include "platform/pigmo/vpicture.h"

using kelp::VError;
using kelp::VE_OK;
using kelp::VJSONValue;
using kelp::VStream;
using kelp::VString;
namespace inl = kelp::VInlineString;

namespace {

// Raised for a variable pointer name longer than the flattened form allows.
constexpr VError kVE_NameTooLong = kelp::MakeVError(kelp::kCOMPONENT_KELP, 203);
// The longest flattened variable name a pointer item may carry; the flat buffers below hold one
// byte more, so a name of exactly 511 bytes still fits.
constexpr int32_t kMaxFlattenedName = 511;
// The importer options of JSON blocks: the base bits and dates read back from "YYYY-MM-DD".
constexpr kelp::sLONG kJSONBlockImportOptions = 131;
// The largest element of a fixed-length string array: declared length 255. An element read from
// such an array is a fixed-length string whose declared length is the element size.
constexpr int32_t kMaxStringElementSize = 256;
// The count of an array item without element storage: no elements follow.
constexpr int32_t kNoElements = -1;

// Bytes still to read; reading never goes past them.
int64_t Remaining(VStream& stream) { return std::max<int64_t>(0, stream.GetSize() - stream.GetPos()); }

// Pushes VE_STREAM_BAD_DATA and returns it. The readers use it when a count, tag or length in the
// stream cannot be right or would read past the stream's end.
VError BadData() { return kelp::_ThrowError(kelp::VE_STREAM_BAD_DATA); }

// An item that cannot be written or read: err becomes the stream's error when it has none yet (the
// caller of a whole run of items checks the stream once), is pushed, and is returned.
VError FailStream(VStream& stream, VError err) {
  // Only the first failure is recorded on the stream, so the one check the caller makes reports
  // the earliest problem.
  if (stream.GetLastError() == VE_OK) {
    stream.SetError(err);
    return err;
  }
  // The stream already carries an earlier error, which is kept; this one is only thrown and
  // returned.
  return kelp::_ThrowError(err);
}

// Refuses a run of count items of at least minBytes each that the stream cannot hold.
bool Fits(VStream& stream, int64_t count, int64_t minBytes) {
  // A negative count is refused outright. With minBytes 0 every count fits, which is why boolean
  // arrays are checked on their byte count instead. Example: 100 longint elements at 4 bytes each
  // need 400 bytes left. The product cannot overflow, since counts come from 32-bit values and
  // minBytes is at most 256.
  return count >= 0 && count * minBytes <= Remaining(stream);
}

// Writes a double as 10 bytes in the stream, converted by Convert8To10.
VError PutReal10(VStream& stream, double value) {
  uint8_t bytes[10];
  Convert8To10(&value, bytes);
  return stream.PutData(bytes, 10);
}

// On a failed read, value keeps whatever the caller put in it.
VError GetReal10(VStream& stream, double& value) {
  uint8_t bytes[10];
  VError err = stream.GetData(bytes, 10);
  if (err != VE_OK) return err;
  Convert10To8(bytes, &value);
  return VE_OK;
}

// Writes day, month and year as three words. Only the last write's result is returned; an earlier
// failure is left for the stream's own error check.
VError PutDate(VStream& stream, const datum& date) {
  stream.PutWord(date.day);
  stream.PutWord(date.month);
  return stream.PutWord(date.year);
}

// Reads in the same order PutDate writes. As with writing, only the last read's result is
// returned.
VError GetDate(VStream& stream, datum& date) {
  stream.GetWord(date.day);
  stream.GetWord(date.month);
  return stream.GetWord(date.year);
}

// Kinds with an array item in the stream.
bool IsStreamArrayKind(uint8_t kind) {
  switch (kind) {
    case kCV_2DArray: case kCV_RealArray: case kCV_IntegerArray: case kCV_LongintArray: case kCV_DateArray:
    case kCV_TextArray: case kCV_PictureArray: case kCV_StringArray: case kCV_BooleanArray:
    case kCV_BlobArray: case kCV_TimeArray: case kCV_UnicodeArray: case kCV_ObjectArray:
      return true;
    default: return false;
  }
}

// Kinds WriteValueItem can write and ReadValueItem can read. kCV_Null is not among them; it is
// handled on its own through form.nullWritten.
bool HasStreamForm(uint8_t kind) {
  switch (kind) {
    case kCV_Real: case kCV_Text: case kCV_LegacyPicture: case kCV_Picture: case kCV_Date: case kCV_Undefined:
    case kCV_Boolean: case kCV_Integer: case kCV_Longint: case kCV_Time: case kCV_LegacyPointer:
    case kCV_FixedString: case kCV_Long8: case kCV_Blob: case kCV_Unicode: case kCV_Object: case kCV_Pointer:
    case kCV_Collection:
      return true;
    default: return IsStreamArrayKind(kind);
  }
}

// The fewest bytes one element of an array item takes in the stream.
int64_t MinElementBytes(uint8_t kind, int32_t elementSize) {
  // ReadArray multiplies this by the element count to refuse a count the stream cannot hold before
  // allocating. 9 for a row is its kind byte plus its two header longs. 10 is an extended real, 2
  // is the length word of a text, 6 a date. 4 is the leading long of a longint, time, picture
  // size, blob size, Unicode length or JSON length.
  switch (kind) {
    case kCV_2DArray: return 9;  // kind byte, count, current element
    case kCV_RealArray: return 10;
    case kCV_IntegerArray: case kCV_TextArray: return 2;
    case kCV_DateArray: return 6;
    case kCV_StringArray: return elementSize;
    case kCV_BooleanArray: return 0;  // checked as a whole
    default: return 4;
  }
}

// ------------------------------------------------------------------------------------------------
// Writing

VError WriteLegacyPointer(VStream& stream, char** h) {
  // A handle shorter than the record is not read; the null record is written in its place.
  pointeurrec record;
  GetNullPointer(record);
  if (h && gethsize(h) >= int64_t(sizeof record)) std::memcpy(&record, *h, sizeof record);
  // A pointer with a kind and a non-empty name is written in tag 1 form: scope, index, and a name
  // of at most 31 bytes.
  if (record.kind != 0 && record.name[0] != 0) {
    uint8_t length = std::min<uint8_t>(record.name[0], 31);
    int32_t index;
    std::memcpy(&index, &record.index, 4);
    stream.PutByte(1);
    stream.PutByte(record.scope);
    stream.PutLong(index);
    stream.PutByte(length);
    return stream.PutData(record.name + 1, length);
  }
  // Any other pointer is written in tag 0 form. For kind 0, the field number is taken from name
  // bytes 0–1 and the table number from bytes 2–3; otherwise both are 0.
  int16_t field = 0, table = 0;
  if (record.kind == 0) {
    std::memcpy(&field, record.name, 2);
    std::memcpy(&table, record.name + 2, 2);
  }
  stream.PutByte(0);
  stream.PutWord(table);
  return stream.PutWord(field);
}

// n is the last index, so elements 0 through n are written, n + 1 in all. Example: a count of 3
// with a handle holding 4 elements gives n = 3. The same count with a handle holding only 3
// elements gives n = 2.
VError WriteArray(VStream& stream, const ChampVar& cv, VDBLanguageContext* context, int32_t setting,
                  const VValueItemForm& form) {
  // A damaged cell whose handle is shorter than its count is written with the elements it holds.
  int32_t n = std::min(CVArrayCount(cv), ElementCount(cv) - 1);
  // The current element is stored as a 16-bit value but written as a long; ReadArray reads a long
  // and narrows it back.
  stream.PutLong(n);
  VError err = stream.PutLong(int32_t(CVGet<int16_t>(cv, kCVOff_ArrayCurrent)));
  // A negative n stops after the two header longs. ReadArray reads n = -1 (kNoElements) back as an
  // array without element storage.
  if (n < 0) return err;
  const char* base = *CVArrayHandle(cv);
  switch (cv.kind) {
    case kCV_2DArray:
      // Each row is a whole value item with its own kind byte. ReadArray checks each row's kind
      // against row 0.
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        ChampVar row;
        LoadRow(cv, i, row);
        err = WriteValueItem(stream, row, context, setting, form);
      }
      return err;
    case kCV_RealArray:
      // Reals take 8 bytes in the handle and 10 in the stream.
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        double d;
        std::memcpy(&d, base + 8 * int64_t(i), 8);
        err = PutReal10(stream, d);
      }
      return err;
    case kCV_IntegerArray: {
      // The words are copied into a vector first, so the handle is only read from and PutWords
      // works on the copy.
      std::vector<kelp::sWORD> words(size_t(n) + 1);
      std::memcpy(words.data(), base, words.size() * 2);
      return stream.PutWords(words.data(), words.size());
    }
    case kCV_LongintArray: case kCV_TimeArray: {
      std::vector<kelp::sLONG> longs(size_t(n) + 1);
      std::memcpy(longs.data(), base, longs.size() * 4);
      return stream.PutLongs(longs.data(), longs.size());
    }
    // Dates sit 6 bytes apart in the handle, matching PutDate's three words.
    case kCV_DateArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        datum d;
        std::memcpy(&d, base + 6 * int64_t(i), 6);
        err = PutDate(stream, d);
      }
      return err;
    // Each text element is a 10-byte ccrecord in the handle, written with the same length-prefixed
    // form as a single text.
    case kCV_TextArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        ccrecord r;
        std::memcpy(&r, base + 10 * int64_t(i), 10);
        err = WriteChampVarToStream_quelq(stream, r);
      }
      return err;
    // Each picture element is an 8-byte picture pointer; a null pointer is written as size 0.
    case kCV_PictureArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        kelp::VPicture* p;
        std::memcpy(&p, base + 8 * int64_t(i), 8);
        err = WriteChampVarToStream_picture(stream, p);
      }
      return err;
    // The element size word comes first because ReadArray needs it to size the handle. The
    // elements start 2 bytes into the handle, after its own header.
    case kCV_StringArray: {
      int32_t e = StringArrayElementSize(cv);
      stream.PutWord(kelp::sWORD(e));
      return stream.PutData(base + 2, size_t(e) * (size_t(n) + 1));
    }
    // One bit per element, rounded up to whole bytes. Example: n = 8 means 9 elements, and (8 + 8)
    // / 8 gives 2 bytes.
    case kCV_BooleanArray: return stream.PutData(base, (size_t(n) + 8) / 8);
    // Blob entries are 12 bytes: a 4-byte size and then an 8-byte handle. The size written is
    // capped at the handle's real size, and a null handle is written as 0.
    case kCV_BlobArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        int32_t size;
        char** h;
        std::memcpy(&size, base + 12 * int64_t(i), 4);
        std::memcpy(&h, base + 12 * int64_t(i) + 4, 8);
        if (!h) size = 0;
        size = int32_t(std::min<int64_t>(size, h ? gethsize(h) : 0));
        err = stream.PutLong(size);
        if (size > 0 && err == VE_OK) err = stream.PutData(*h, size_t(size));
      }
      return err;
    // Each inline string is written as its UTF-16 length and then that many words.
    case kCV_UnicodeArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        VString text = inl::ToString(base + kCVInlineStringSize * int64_t(i));
        stream.PutLong(text.GetLength());
        err = stream.PutWords(reinterpret_cast<const kelp::sWORD*>(text.GetCPointer()), size_t(text.GetLength()));
      }
      return err;
    // A null object pointer becomes a null JSON value, which WriteChampVarToStream_JSONValue
    // writes as length 0.
    case kCV_ObjectArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        kelp::VJSONObject* object;
        std::memcpy(&object, base + 8 * int64_t(i), 8);
        VJSONValue value;
        if (object) value.SetObject(object);
        else value.SetNull();
        err = WriteChampVarToStream_JSONValue(stream, value, context, setting);
      }
      return err;
    default: return err;
  }
}

// ------------------------------------------------------------------------------------------------
// Reading

// A JSON block. reportParseErrors false: a text the parser refuses gives VE_OK and whatever value the
// parser left.
VError ReadJSONBlock(VStream& stream, VJSONValue& value, bool reportParseErrors) {
  // A length below 1 leaves value null. This is the case of a null or undefined value written as
  // length 0.
  value.SetNull();
  int32_t length = 0;
  VError err = stream.GetLong(length);
  if (err != VE_OK || length < 1) return err;
  // The text is checked against the remaining bytes before the buffer is allocated.
  if (!Fits(stream, length, 1)) return BadData();
  std::string utf8(size_t(length), '\0');
  err = stream.GetData(utf8.data(), utf8.size());
  if (err != VE_OK) return err;
  if (reportParseErrors) {
    err = kelp::VJSONImporter::ParseUTF8(utf8, value, kJSONBlockImportOptions);
  } else {
    // The installer keeps the parser's error from being reported; with reportParseErrors false, a
    // refused text ends the read with VE_OK.
    kelp::StErrorContextInstaller errors(false);
    if (kelp::VJSONImporter::ParseUTF8(utf8, value, kJSONBlockImportOptions) != VE_OK) return VE_OK;
  }
  if (err != VE_OK) return err;
  VString text;
  // A text that parses to the string "bin" marks a binary block. An 8-byte size and that many
  // bytes follow, and they replace value.
  if (value.IsString() && (value.GetString(text), text == VString("bin"))) {
    kelp::sLONG8 size = 0;
    err = stream.GetLong8(size);
    if (err != VE_OK) return err;
    if (!Fits(stream, size, 1)) return BadData();
    std::vector<kelp::uBYTE> bytes(static_cast<size_t>(size));
    err = stream.GetData(bytes.data(), bytes.size());
    if (err != VE_OK) return err;
    return kelp::VJSONBinaryImporter(bytes.data(), bytes.size()).ImportValue(value);
  }
  return VE_OK;
}


// Reads both forms WriteLegacyPointer writes and stores the record in a new handle in the payload.
VError ReadLegacyPointer(VStream& stream, ChampVar& cv) {
  uint8_t tag = 0;
  VError err = stream.GetByte(tag);
  if (err != VE_OK) return err;
  pointeurrec record;
  GetNullPointer(record);
  if (tag == 1) {
    uint8_t scope = 0, length = 0;
    int32_t index = 0;
    stream.GetByte(scope);
    stream.GetLong(index);
    stream.GetByte(length);
    // 256 bytes hold any name length a byte can give.
    uint8_t name[256];
    err = stream.GetData(name, length);
    if (err != VE_OK) return err;
    // The name bytes have already been read, so the stream stays in step even though the cell is
    // left without a pointer.
    if (length < 1 || length > 31) return VE_OK;  // no legacy form: the nil pointer
    record.kind = 1;
    record.scope = scope;
    record.name[0] = length;
    std::memcpy(record.name + 1, name, length);
    std::memcpy(&record.index, &index, 4);
  } else if (tag == 0) {
    int16_t table = 0, field = 0;
    stream.GetWord(table);
    err = stream.GetWord(field);
    if (err != VE_OK) return err;
    std::memcpy(record.name, &field, 2);
    std::memcpy(record.name + 2, &table, 2);
  } else {
    return BadData();
  }
  // A handle that cannot be allocated leaves the payload unset and reports VE_MEMORY_FULL.
  char** h = nouvhandle(sizeof record);
  if (!h) return kelp::_ThrowError(kelp::VE_MEMORY_FULL);
  std::memcpy(*h, &record, sizeof record);
  CVSet<char**>(cv, kCVOff_Payload, h);
  return VE_OK;
}

// Reads the two forms WriteChampVarToStream_pointer writes. Tag 1 is a flattened variable name
// with two indexes; tag 0 is a table and field pair.
VError ReadPointer(VStream& stream, ChampVar& cv, VDBLanguageContext* context, const VValueItemForm& form) {
  uint8_t tag = 0;
  VError err = stream.GetByte(tag);
  if (err != VE_OK) return err;
  if (tag == 1) {
    int32_t index = 0, index2 = 0, length = 0;
    stream.GetLong(index);
    stream.GetLong(index2);
    err = stream.GetLong(length);
    if (err != VE_OK) return err;
    // A name that is too long is recorded on the stream with its own error rather than as bad
    // data.
    if (length > kMaxFlattenedName) return FailStream(stream, kVE_NameTooLong);
    if (length < 0 || !Fits(stream, length, 1)) return BadData();
    unsigned char flat[kMaxFlattenedName + 1];
    // The name is read even when it cannot be used, so the next item starts at the right byte.
    err = stream.GetData(flat, size_t(length));
    if (err != VE_OK) return err;
    // Without a context the stream form has no way to read the name back: the pointer is nil. The
    // buffer form takes the interpreter's own flattened form then.
    if (!context && !form.namesWithoutContext) return VE_OK;
    const VQ7PointerServices& services = GetQ7PointerServices();
    unsigned char name[256];
    uint8_t scope = 1;
    int32_t used = 0;
    // Missing pointer services, or a name that cannot be unflattened, leave a nil pointer and
    // still return VE_OK.
    if (!services.createVariable ||
        !UnflattenVariableName(context, flat, length, used, scope, name, sizeof name, stream.NeedSwap()))
      return VE_OK;
    CVSet<kelp::IRefCountable*>(cv, kCVOff_Payload, services.createVariable(scope, name, index, index2, context));
    return VE_OK;
  }
  // Any tag other than 0 or 1 is bad data.
  if (tag != 0) return BadData();
  int16_t table = 0, field = 0;
  stream.GetWord(table);
  err = stream.GetWord(field);
  if (err != VE_OK) return err;
  pointeurrec record;
  GetNullPointer(record);
  std::memcpy(record.name, &field, 2);
  std::memcpy(record.name + 2, &table, 2);
  // Without a createFromLegacy service, the payload is set to a null pointer.
  auto create = GetQ7PointerServices().createFromLegacy;
  CVSet<kelp::IRefCountable*>(cv, kCVOff_Payload, create ? create(record) : nullptr);
  return VE_OK;
}

// Allocates the element handle of an array item of n + 1 elements (zero-filled). elementSize is the
// element size of a fixed-length string array.
VError NewArrayItem(ChampVar& cv, uint8_t kind, int32_t n, int32_t elementSize) {
  int32_t err;
  if (kind == kCV_2DArray) {
    char** h = nouvhandle((int64_t(n) + 1) * kCVRowSize, 0);
    if (!h) {
      err = kCVErr_Memory;
    } else {
      BuildEmptyCV(kCV_2DArray, 0, cv);
      CVSetArrayCount(cv, n);
      CVSetArrayHandle(cv, h);
      err = kCVErr_None;
    }
  } else {
    // A string array gets elementSize - 1 as its declared length. Example: an element size of 256
    // gives a declared length of 255.
    err = NewArray(cv, kind, int16_t(kind == kCV_StringArray ? elementSize - 1 : 0), n);
  }
  if (err == kCVErr_None) return VE_OK;
  // On failure the cell is reset to undefined, so the caller never sees a half-built array.
  BuildEmptyCV(kCV_Undefined, 0, cv);
  return err == kCVErr_Memory ? kelp::_ThrowError(kelp::VE_MEMORY_FULL) : BadData();
}

// The elements must come in the order WriteArray writes them: count, current element, for string
// arrays the element size word, and then the elements.
VError ReadArray(VStream& stream, ChampVar& cv, uint8_t kind, VDBLanguageContext* context, const VValueItemForm& form) {
  int32_t n = 0, current = 0;
  stream.GetLong(n);
  VError err = stream.GetLong(current);
  if (err != VE_OK) return err;
  if (n == kNoElements) {
    // An array without element storage (a failed copy, an empty two-dimensional array) has no
    // elements in the stream; it reads back as it was written.
    BuildEmptyCV(kCV_Undefined, 0, cv);
    cv.kind = kind;
    CVSetArrayCount(cv, 0);
    CVSetArrayHandle(cv, nullptr);
    CVSet<int16_t>(cv, kCVOff_ArrayCurrent, int16_t(current));
    return VE_OK;
  }
  // Only -1 has a meaning among negative counts; every other negative count is bad data.
  if (n < 0) return BadData();
  int32_t elementSize = 0;
  if (kind == kCV_StringArray) {
    kelp::sWORD e = 0;
    err = stream.GetWord(e);
    if (err != VE_OK) return err;
    // The element size must be positive, even and at most 256. Example: 256 is accepted, while 255
    // or 258 is refused.
    if (e <= 0 || (e & 1) || e > kMaxStringElementSize) return BadData();
    elementSize = e;
  }
  int64_t count = int64_t(n) + 1;
  // Example: n = 99 longints means a count of 100 and at least 400 bytes left. A boolean array of
  // 100 elements needs only 13 bytes.
  if (kind == kCV_BooleanArray ? !Fits(stream, (count + 7) / 8, 1) : !Fits(stream, count, MinElementBytes(kind, elementSize)))
    return BadData();
  err = NewArrayItem(cv, kind, n, elementSize);
  if (err != VE_OK) return err;
  // The current element is set only after NewArrayItem has built the cell, since building it
  // resets the cell.
  CVSet<int16_t>(cv, kCVOff_ArrayCurrent, int16_t(current));
  char* base = *CVArrayHandle(cv);
  switch (kind) {
    // Rows are stored one by one. Rows stored before a failure stay in the cell, and ReadValueItem
    // releases the cell as a whole.
    case kCV_2DArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        ChampVar row;
        err = ReadValueItem(stream, row, context, form);
        if (err != VE_OK) break;
        // A row is a one-dimensional array; anything else would overrun its 16-byte row cell. Every
        // row has row 0's kind and element size: the array operations take them from row 0.
        ChampVar row0;
        bool sameAsRow0 = i == 0 || (LoadRow(cv, 0, row0) && SameCVKind(row, row0));
        if (!IsStreamArrayKind(row.kind) || row.kind == kCV_2DArray || !sameAsRow0) {
          // A rejected row is not stored, so it is released here.
          effcv(row);
          err = BadData();
          break;
        }
        StoreRow(cv, i, row);
      }
      return err;
    case kCV_RealArray:
      // Each slot is written even when its read fails; it then holds 0 or whatever GetReal10 left.
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        double d = 0;
        err = GetReal10(stream, d);
        std::memcpy(base + 8 * int64_t(i), &d, 8);
      }
      return err;
    // Integer, longint and time elements are read straight into the handle with no per-element
    // step.
    case kCV_IntegerArray: return stream.GetWords(reinterpret_cast<kelp::sWORD*>(base), size_t(count));
    case kCV_LongintArray: case kCV_TimeArray:
      return stream.GetLongs(reinterpret_cast<kelp::sLONG*>(base), size_t(count));
    case kCV_DateArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        datum d{0, 0, 0};
        err = GetDate(stream, d);
        std::memcpy(base + 6 * int64_t(i), &d, 6);
      }
      return err;
    // A failed text read leaves its slot as the empty record set up here.
    case kCV_TextArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        ccrecord r{0, nullptr};
        err = ReadChampVarFromStream_quelq(stream, r);
        std::memcpy(base + 10 * int64_t(i), &r, 10);
      }
      return err;
    case kCV_PictureArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        kelp::VPicture* p = nullptr;
        err = ReadChampVarFromStream_picture(stream, &p);
        std::memcpy(base + 8 * int64_t(i), &p, 8);
      }
      return err;
    // String elements go after the handle's 2-byte header, as WriteArray takes them from there.
    case kCV_StringArray: return stream.GetData(base + 2, size_t(elementSize) * size_t(count));
    case kCV_BooleanArray: return stream.GetData(base, size_t((count + 7) / 8));
    // An entry of size 0 keeps the zero-filled slot from allocation. The handle is stored in its
    // slot before its bytes are read, so the cell holds it if the read fails.
    case kCV_BlobArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        int32_t size = 0;
        err = stream.GetLong(size);
        if (err != VE_OK) break;
        // The size is checked against the remaining bytes before any handle is allocated.
        if (size < 0 || !Fits(stream, size, 1)) return BadData();
        if (size == 0) continue;
        char** h = nouvhandle(size);
        if (!h) return kelp::_ThrowError(kelp::VE_MEMORY_FULL);
        std::memcpy(base + 12 * int64_t(i), &size, 4);
        std::memcpy(base + 12 * int64_t(i) + 4, &h, 8);
        err = stream.GetData(*h, size_t(size));
      }
      return err;
    case kCV_UnicodeArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i)
        err = ReadChampVarFromStream_inlineString(stream, base + kCVInlineStringSize * int64_t(i));
      return err;
    case kCV_ObjectArray:
      for (int32_t i = 0; i <= n && err == VE_OK; ++i) {
        VJSONValue value;
        err = ReadJSONBlock(stream, value, form.parseErrorsReported);
        // Only an object is kept; a null, a collection or a failed read leaves a null slot. The
        // retain gives the cell its own reference, which outlives the local value.
        kelp::VJSONObject* object = err == VE_OK ? value.GetObject() : nullptr;
        if (object) object->Retain();
        std::memcpy(base + 8 * int64_t(i), &object, 8);
      }
      return err;
    default: return BadData();
  }
}

// The cell already has its kind from BuildEmptyCV. Each case reads that kind's payload in the
// layout WriteValueItem writes it.
VError ReadPayload(VStream& stream, ChampVar& cv, VDBLanguageContext* context, const VValueItemForm& form) {
  switch (cv.kind) {
    case kCV_Real: {
      double d = 0;
      VError err = GetReal10(stream, d);
      CVSet<double>(cv, kCVOff_Payload, d);
      return err;
    }
    case kCV_Text: {
      ccrecord r{0, nullptr};
      VError err = ReadChampVarFromStream_quelq(stream, r);
      CVSet<ccrecord>(cv, kCVOff_Payload, r);
      return err;
    }
    case kCV_LegacyPicture: case kCV_Picture: {
      // A legacy picture is read as a picture, since both have the same stream form.
      cv.kind = kCV_Picture;
      kelp::VPicture* p = nullptr;
      VError err = ReadChampVarFromStream_picture(stream, &p);
      CVSet<kelp::VPicture*>(cv, kCVOff_Payload, p);
      return err;
    }
    case kCV_Boolean: {
      uint8_t b = 0;
      VError err = stream.GetByte(b);
      CVSet<uint8_t>(cv, kCVOff_Payload, b);
      return err;
    }
    case kCV_LegacyPointer: return ReadLegacyPointer(stream, cv);
    case kCV_FixedString: {
      int16_t declared = 0;
      uint8_t length = 0;
      stream.GetWord(declared);
      VError err = stream.GetByte(length);
      if (err != VE_OK) return err;
      // The declared length is checked against the widest string element (256), and the text
      // length against the declared length, before any bytes are copied into the cell.
      if (declared < 0 || declared > kMaxStringElementSize || length > declared) return BadData();
      CVSet<int16_t>(cv, kCVOff_FixedLength, declared);
      auto* bytes = reinterpret_cast<uint8_t*>(&cv) + kCVOff_FixedString;
      bytes[0] = length;
      return stream.GetData(bytes + 1, length);
    }
    case kCV_Blob: {
      int32_t size = 0;
      VError err = stream.GetLong(size);
      if (err != VE_OK) return err;
      if (size < 0 || !Fits(stream, size, 1)) return BadData();
      // A size of 0 leaves the blob without a handle.
      if (size == 0) return VE_OK;
      char** h = nouvhandle(size);
      if (!h) return kelp::_ThrowError(kelp::VE_MEMORY_FULL);
      CVSet<int32_t>(cv, kCVOff_BlobSize, size);
      CVSet<char**>(cv, kCVOff_BlobHandle, h);
      return stream.GetData(*h, size_t(size));
    }
    case kCV_Unicode: return ReadChampVarFromStream_inlineString(stream, CVPayload(cv));
    case kCV_Object: case kCV_Collection: {
      VJSONValue value;
      VError err = ReadJSONBlock(stream, value, form.parseErrorsReported);
      if (err != VE_OK) return err;
      // A value of the other JSON kind, or a null value, leaves the cell empty of its kind and
      // still returns VE_OK.
      if (cv.kind == kCV_Object && value.GetObject()) {
        value.GetObject()->Retain();
        CVSet<kelp::VJSONObject*>(cv, kCVOff_Payload, value.GetObject());
      } else if (cv.kind == kCV_Collection && value.GetArray()) {
        value.GetArray()->Retain();
        CVSet<kelp::VJSONArray*>(cv, kCVOff_Payload, value.GetArray());
      }
      return VE_OK;
    }
    case kCV_Pointer: return ReadPointer(stream, cv, context, form);
    // Any other kind goes to ReadArray with the cell's own kind; a kind ReadArray does not know is
    // bad data there.
    default: return ReadArray(stream, cv, cv.kind, context, form);
  }
}

}  // namespace

// ================================================================================================
// Pieces

VError WriteChampVarToStream_quelq(VStream& stream, const ccrecord& text) {
  // The length is capped at the handle's real size, and a null handle gives length 0.
  int64_t length = text.h ? std::min<int64_t>(text.GetLength(), gethsize(text.h)) : 0;
  // Lengths up to 32767 take a single word. A longer text writes -1 and then a long. Example:
  // 40000 bytes are written as the word -1 and the long 40000.
  if (length <= 32767) {
    stream.PutWord(kelp::sWORD(length));
  } else {
    stream.PutWord(-1);
    stream.PutLong(int32_t(length));
  }
  // With nothing to write, the stream's own state is returned, so an earlier header write failure
  // still shows.
  return length > 0 ? stream.PutData(*text.h, size_t(length)) : stream.GetLastError();
}

VError ReadChampVarFromStream_quelq(VStream& stream, ccrecord& text) {
  text = {0, nullptr};
  kelp::sWORD shortLength = 0;
  VError err = stream.GetWord(shortLength);
  if (err != VE_OK) return err;
  int32_t length = shortLength;
  // A word with its top bit set means a long length follows; this is the -1 that the writer puts
  // before a long length.
  if (shortLength & 0x8000) {
    err = stream.GetLong(length);
    if (err != VE_OK) return err;
  }
  // A length of 0 or less gives an empty text.
  if (length <= 0) return VE_OK;
  if (!Fits(stream, length, 1)) return BadData();
  char** h = nouvhandle(length);
  if (!h) return kelp::_ThrowError(kelp::VE_MEMORY_FULL);
  err = stream.GetData(*h, size_t(length));
  if (err != VE_OK) {
    // A handle whose bytes could not be read is freed, and text stays empty.
    effhandle(h);
    return err;
  }
  ccrecord_FromHandle(h, text);
  return VE_OK;
}

VError WriteChampVarToStream_picture(VStream& stream, const kelp::VPicture* picture) {
  // A null or empty picture is written as size 0, which the reader turns back into a null picture.
  if (!picture || picture->IsEmpty()) return stream.PutLong(0);
  const std::string& bytes = picture->GetBytes();
  // Sizes beyond a 32-bit length are refused, as the size field is a long.
  if (bytes.size() > size_t(INT32_MAX)) return kelp::_ThrowError(kelp::VE_CANNOT_FLATTEN);
  stream.PutLong(int32_t(bytes.size()));
  return stream.PutData(bytes.data(), bytes.size());
}

VError ReadChampVarFromStream_picture(VStream& stream, kelp::VPicture** picture) {
  *picture = nullptr;
  int32_t size = 0;
  VError err = stream.GetLong(size);
  // A size below 1 gives a null picture with the read's result.
  if (err != VE_OK || size < 1) return err;
  if (!Fits(stream, size, 1)) return BadData();
  std::string bytes;
  // The buffer is allocated inside a try block, so a large size that passes the Fits check but
  // cannot be allocated reports VE_MEMORY_FULL instead of throwing.
  try {
    bytes.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return kelp::_ThrowError(kelp::VE_MEMORY_FULL);
  }
  err = stream.GetData(bytes.data(), bytes.size());
  if (err != VE_OK) return err;
  // The platform's pictures are their bytes; there is no older form to tell apart.
  *picture = new (std::nothrow) kelp::VPicture(bytes);
  return *picture ? VE_OK : kelp::_ThrowError(kelp::VE_MEMORY_FULL);
}

// The length counts UTF-16 units, two bytes each, and that is what Fits checks. A length below 1
// leaves the empty string from InitEmpty.
VError ReadChampVarFromStream_inlineString(VStream& stream, void* inlineString) {
  inl::InitEmpty(inlineString);
  int32_t length = 0;
  VError err = stream.GetLong(length);
  if (err != VE_OK || length < 1) return err;
  if (!Fits(stream, length, 2)) return BadData();
  std::u16string chars(size_t(length), u'\0');
  err = stream.GetWords(reinterpret_cast<kelp::sWORD*>(chars.data()), chars.size());
  if (err != VE_OK) return err;
  VString text;
  // Unpaired surrogates are replaced rather than kept: no Unicode text holds them.
  text.FromUTF16(chars);
  inl::Assign(inlineString, text);
  return VE_OK;
}

// Writes tag 0 with a table and field, or tag 1 with two indexes and a flattened name. ReadPointer
// reads both.
VError WriteChampVarToStream_pointer(VStream& stream, kelp::IRefCountable* pointer, VDBLanguageContext* context) {
  pointeurrec record;
  GetNullPointer(record);
  if (pointer && GetQ7PointerServices().getLegacyPointer) GetQ7PointerServices().getLegacyPointer(pointer, record);
  // A null pointer is written as table 0 and field 0, the same bytes as the failure form at the
  // end.
  if (!pointer) {
    stream.PutByte(0);
    stream.PutWord(0);
    return stream.PutWord(0);
  }
  // A table or field pointer needs no context and is written straight from the legacy record.
  if (record.kind == 0 && !IsPointerNull(record)) {
    int16_t field, table;
    std::memcpy(&field, record.name, 2);
    std::memcpy(&table, record.name + 2, 2);
    stream.PutByte(0);
    stream.PutWord(table);
    return stream.PutWord(field);
  }
  // A variable pointer is flattened through the context; without one it is taken as a table or
  // field pointer, which it is not.
  const VQ7PointerServices& services = GetQ7PointerServices();
  uint8_t scope = 0;
  unsigned char name[256];
  // Both indexes start at -1, so a resolver that does not set them writes -1.
  int32_t index = -1, index2 = -1;
  VError err = kelp::VE_UNIMPLEMENTED;
  if (context && services.resolveVariable && services.resolveVariable(pointer, scope, name, index, index2)) {
    unsigned char flat[kMaxFlattenedName + 1];
    int32_t length = 0;
    if (FlattenVariableName(context, scope, name, stream.NeedSwap(), flat, sizeof flat, length) != 0 &&
        length > 0 && length <= kMaxFlattenedName) {
      stream.PutByte(1);
      stream.PutLong(index);
      stream.PutLong(index2);
      stream.PutLong(length);
      return stream.PutData(flat, size_t(length));
    }
    err = kelp::VE_CANNOT_FLATTEN;
  }
  // The placeholder keeps a whole item in the stream. The error is VE_UNIMPLEMENTED when there is
  // no context or the pointer does not resolve, and VE_CANNOT_FLATTEN when flattening fails or
  // gives an unusable length.
  stream.PutByte(0);
  stream.PutWord(0);
  stream.PutWord(0);
  return FailStream(stream, err);
}

VError WriteChampVarToStream_JSONValue(VStream& stream, const VJSONValue& value, VDBLanguageContext* context,
                                       int32_t setting) {
  // Null and undefined are both written as length 0, and ReadJSONBlock reads length 0 back as
  // null.
  if (value.IsNull() || value.IsUndefined()) return stream.PutLong(0);
  VString text;
  VError err;
  {
    // The refusal of content that only the binary form keeps is not an error of ours.
    kelp::StErrorContextInstaller errors(false);
    VJSONWriterQ7 writer(context, JSONWriterOptionsForSetting(setting), setting);
    err = writer.StringifyValue(value, text);
  }
  // Content that only the binary form can hold is written as the text "bin", quotes included (5
  // bytes), followed by an 8-byte size and the binary bytes.
  bool binary = err == kelp::VE_JSON_BINARY_CONTENT;
  if (err != VE_OK && !binary) return kelp::_ThrowError(err);
  std::string utf8 = binary ? std::string("\"bin\"") : text.ToUTF8();
  if (utf8.size() > size_t(INT32_MAX)) return kelp::_ThrowError(kelp::VE_CANNOT_FLATTEN);
  stream.PutLong(int32_t(utf8.size()));
  err = stream.PutData(utf8.data(), utf8.size());
  if (!binary) return err;
  std::vector<kelp::uBYTE> bytes;
  {
    kelp::StErrorContextInstaller errors(false);
    // If the binary writer fails, size 0 is written with no bytes following.
    if (kelp::VJSONBinaryWriter().WriteValue(value, bytes) != VE_OK) bytes.clear();
  }
  stream.PutLong8(kelp::sLONG8(bytes.size()));
  return bytes.empty() ? stream.GetLastError() : stream.PutData(bytes.data(), bytes.size());
}

// Gives other code the JSON block reader on its own.
VError ReadChampVarFromStream_JSONValue(VStream& stream, VJSONValue& value, bool reportParseErrors) {
  return ReadJSONBlock(stream, value, reportParseErrors);
}

// ================================================================================================
// Items

VError WriteChampVarToStream(VStream& stream, const ChampVar& cv, VDBLanguageContext* context, int32_t setting) {
  // Writes with a default-constructed VValueItemForm.
  return WriteValueItem(stream, cv, context, setting, VValueItemForm());
}

// Reads with a default-constructed VValueItemForm, as the write above uses.
VError ReadChampVarFromStream(VStream& stream, ChampVar& cv, VDBLanguageContext* context) {
  return ReadValueItem(stream, cv, context, VValueItemForm());
}

VError WriteValueItem(VStream& stream, const ChampVar& cv, VDBLanguageContext* context, int32_t setting,
                      const VValueItemForm& form) {
  // The kind byte is written first for every cell, even one that then turns out to have no stream
  // form.
  VError err = stream.PutByte(cv.kind);
  // With form.nullWritten, a null cell is the kind byte alone; ReadValueItem reads it back as
  // null.
  if (cv.kind == kCV_Null && form.nullWritten) return err;
  if (!HasStreamForm(cv.kind)) return kelp::_ThrowError(kelp::VE_CANNOT_FLATTEN);
  switch (cv.kind) {
    case kCV_Undefined: return err;
    case kCV_Real: return PutReal10(stream, CVGet<double>(cv, kCVOff_Payload));
    case kCV_Text: return WriteChampVarToStream_quelq(stream, CVGet<ccrecord>(cv, kCVOff_Payload));
    case kCV_LegacyPicture: case kCV_Picture: return WriteChampVarToStream_picture(stream, CVPicture(cv));
    case kCV_Date: return PutDate(stream, CVGet<datum>(cv, kCVOff_Payload));
    case kCV_Boolean: return stream.PutByte(CVGet<uint8_t>(cv, kCVOff_Payload));
    case kCV_Integer: return stream.PutWord(CVGet<int16_t>(cv, kCVOff_Payload));
    case kCV_Longint: case kCV_Time: return stream.PutLong(CVGet<int32_t>(cv, kCVOff_Payload));
    case kCV_LegacyPointer: return WriteLegacyPointer(stream, CVGet<char**>(cv, kCVOff_Payload));
    case kCV_FixedString: {
      // Declared lengths run from 0 to the element size of the widest string array (256); the
      // text never holds more than its declared length, as a copy of the cell would cut it.
      const auto* bytes = reinterpret_cast<const uint8_t*>(&cv) + kCVOff_FixedString;
      // The declared length written is clamped to the 0–256 range the reader accepts, and the text
      // length is cut to it.
      auto declared = int16_t(std::clamp<int32_t>(CVGet<int16_t>(cv, kCVOff_FixedLength), 0, kMaxStringElementSize));
      auto length = uint8_t(std::min<int32_t>(bytes[0], declared));
      stream.PutWord(declared);
      stream.PutByte(length);
      return stream.PutData(bytes + 1, length);
    }
    case kCV_Long8: return stream.PutLong8(CVGet<int64_t>(cv, kCVOff_Payload));
    case kCV_Blob: {
      char** h = CVGet<char**>(cv, kCVOff_BlobHandle);
      // The size is capped at the handle's real size and kept non-negative; a null handle gives 0.
      int32_t size = h ? int32_t(std::min<int64_t>(CVGet<int32_t>(cv, kCVOff_BlobSize), gethsize(h))) : 0;
      size = std::max(size, 0);
      err = stream.PutLong(size);
      return size > 0 ? stream.PutData(*h, size_t(size)) : err;
    }
    case kCV_Unicode: {
      VString text = inl::ToString(CVPayload(cv));
      stream.PutLong(text.GetLength());
      return stream.PutWords(reinterpret_cast<const kelp::sWORD*>(text.GetCPointer()), size_t(text.GetLength()));
    }
    case kCV_Object: case kCV_Collection: {
      VJSONValue value;
      // A missing object or collection is written as null, which is length 0 in the stream.
      if (cv.kind == kCV_Object && CVObject(cv)) value.SetObject(CVObject(cv));
      else if (cv.kind == kCV_Collection && CVCollection(cv)) value.SetArray(CVCollection(cv));
      else value.SetNull();
      return WriteChampVarToStream_JSONValue(stream, value, context, setting);
    }
    case kCV_Pointer: return WriteChampVarToStream_pointer(stream, CVPointer(cv), context);
    // Every kind left here is an array kind, since HasStreamForm passed and every single-value
    // kind has its own case.
    default: return WriteArray(stream, cv, context, setting, form);
  }
}

// Always leaves cv as a valid cell: undefined when the kind byte cannot be read, or released on a
// later failure.
VError ReadValueItem(VStream& stream, ChampVar& cv, VDBLanguageContext* context, const VValueItemForm& form) {
  uint8_t kind = 0;
  VError err = stream.GetByte(kind);
  if (err != VE_OK) {
    BuildEmptyCV(kCV_Undefined, 0, cv);
    return err;
  }
  if (kind == kCV_Null) {
    BuildEmptyCV(kCV_Null, 0, cv);
    return VE_OK;
  }
  // An unknown kind, or undefined, reads as undefined and consumes no bytes beyond the kind byte.
  if (!HasStreamForm(kind) || kind == kCV_Undefined) {
    BuildEmptyCV(kCV_Undefined, 0, cv);
    return VE_OK;
  }
  switch (kind) {
    case kCV_Date: {
      BuildEmptyCV(kCV_Date, 0, cv);
      datum d{0, 0, 0};
      // The result of the date read is not checked; the cell keeps what was read.
      GetDate(stream, d);
      CVSet<datum>(cv, kCVOff_Payload, d);
      return VE_OK;
    }
    // These kinds are read with the value-returning getters, and their results are not checked
    // here either.
    case kCV_Integer: case kCV_Longint: case kCV_Time: case kCV_Long8: {
      BuildEmptyCV(kind, 0, cv);
      if (kind == kCV_Integer) CVSet<int16_t>(cv, kCVOff_Payload, stream.GetWord());
      else if (kind == kCV_Long8) CVSet<int64_t>(cv, kCVOff_Payload, stream.GetLong8());
      else CVSet<int32_t>(cv, kCVOff_Payload, stream.GetLong());
      return VE_OK;
    }
    default: break;
  }
  // Array kinds go straight to ReadArray; ReadPayload handles the remaining single-value kinds.
  if (IsStreamArrayKind(kind)) {
    // The cell stays undefined until the element handle exists.
    BuildEmptyCV(kCV_Undefined, 0, cv);
    err = ReadArray(stream, cv, kind, context, form);
  } else {
    // A legacy picture cell is built as a picture, in line with ReadPayload.
    BuildEmptyCV(kind == kCV_LegacyPicture ? uint8_t(kCV_Picture) : kind, 0, cv);
    err = ReadPayload(stream, cv, context, form);
  }
  // A cell read in part is released; what it holds so far is valid for its kind.
  if (err != VE_OK) effcv(cv);
  return err;
}

// Tells other code whether a kind can be written, using the same check WriteValueItem makes.
bool HasValueStreamForm(uint8_t kind) { return HasStreamForm(kind); }
