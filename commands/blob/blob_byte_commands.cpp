// The BLOB commands on bytes: the size, numbers and texts at offsets, copying, inserting and deleting
// bytes, and documents read into and written from BLOBs.
#include <cstring>
#include <string>
#include <vector>

#include "commands/blob/blob_command_support.h"
#include "commands/blob/blob_commands.h"
#include "core/binary/blob_container.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/legacy_forms.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vstring.h"

namespace {

constexpr int16_t kRangeError = 53;
constexpr int16_t kNotTextError = 8;
constexpr int16_t kMemoryError = -108;
constexpr int32_t kMemoryMessage = 105;      // string group 91
constexpr int32_t kConversionMessage = 110;  // string group 91
constexpr int32_t kReadDocumentMessage = 75;
constexpr int32_t kWriteDocumentMessage = 76;
constexpr int64_t kLargestDocument = 2147483646;

// The byte orders of integers: only 1 (big-endian) differs from the machine's.
constexpr int32_t kBigEndian = 1;
// The real formats: 1 the 10-byte extended form, 2 a big-endian double, any other a native double.
constexpr int32_t kExtendedReal = 1;
constexpr int32_t kBigEndianReal = 2;

// Swaps bytes from both ends toward the middle, in place: for a count of 4, byte 0 trades with 3
// and 1 with 2, and a count of 0 or 1 changes nothing.
void Reverse(uint8_t* bytes, int32_t count) {
  for (int32_t i = 0, j = count - 1; i < j; ++i, --j) std::swap(bytes[i], bytes[j]);
}

// Hands the data source's code to the language's reporting with the BLOB kind and the memory
// message; callers take the answer as the command's success and pass it on to OK.
bool ReportBlob(runtimeq7Link* link, EDataSourceError code) {
  return ReportDataSourceError(link->fBlock, code, kCV_Blob, false, kMemoryMessage);
}

// Answers false so that a caller can raise the error and return in a single statement.
bool RangeError(runtimeq7Link* link) {
  zsyntax(kRangeError, link);
  return false;
}

// Places length bytes into the destination BLOB (parameter 2): appended when parameter 3 or 4 is
// `*`, at the offset of parameter 4 (which receives the offset behind them), else as the BLOB's whole
// content. Reports the failure; answers the success.
bool GenericObjectToBlob(runtimeq7Link* link, const void* bytes, int32_t length) {
  VDataSource_blob_link blob(link, 2, false);
  if (!blob_commands::IsWritableBlobAndReport(blob)) return false;
  EDataSourceError code;
  if (IsStarParam(link, 3) || IsStarParam(link, 4)) {
    // The limit is checked in 64 bits so that size plus length cannot wrap: a BLOB of 100 bytes
    // takes 4 more at offsets 100 to 103.
    code = int64_t(blob.GetSize()) + length > GetBlobSizeLimit() ? kDS_Memory : blob.AppendBytes(bytes, length);
  } else if (length > GetBlobSizeLimit()) {
    code = kDS_Memory;
  } else if (!IsParamPassed(link, 4)) {
    // The BLOB is emptied first, so no bytes of a longer old content remain behind the new ones.
    code = blob.Clear();
    if (code == kDS_OK) code = blob.SetBytes(0, bytes, length);
  } else {
    int32_t offset = GetLongParam(link, 4);
    // A negative offset raises the error before anything is written, and parameter 4 keeps its
    // value.
    if (offset < 0) return RangeError(link);
    if (int64_t(offset) + length > GetBlobSizeLimit()) {
      code = kDS_Memory;
    } else {
      // With offset 10 and length 4, bytes 10 to 13 are set and parameter 4 becomes 14, so
      // successive calls place their values one after another.
      SetLongParam(link, 4, offset + length);
      code = blob.SetBytes(offset, bytes, length);
    }
  }
  return ReportBlob(link, code);
}

// Reads length bytes at the offset of parameter 3 (default 0) of the BLOB parameter 1 into out; the
// range is checked first (53). Sets OK; parameter 3 receives the offset behind the bytes.
bool BlobToGenericObject(runtimeq7Link* link, void* out, int32_t length) {
  VDataSource_blob_link blob(link, 1, true);
  if (!blob.IsValidAndReport(false)) return false;
  int32_t offset = 0;
  GetLongOptParam(link, 3, &offset);
  // The test runs in 64 bits: for a BLOB of 6 bytes, offset 4 and length 4 give 8, more than 6, so
  // nothing is read and OK is 0.
  if (offset < 0 || int64_t(offset) + length > blob.GetSize()) {
    SetOKVariable(link, false);
    return RangeError(link);
  }
  bool ok = blob.GetBytes(offset, out, length) == kDS_OK;
  SetOKVariable(link, ok);
  // A default offset has no parameter to update, so nothing is written back.
  if (ok && IsParamPassed(link, 3)) SetLongParam(link, 3, offset + length);
  return ok;
}

template <typename T>
void IntegerToBlob(runtimeq7Link* link) {
  // The longint is converted to T, so an int16_t keeps only its low 16 bits.
  T value = T(GetLongParam(link, 1));
  int32_t order = GetLongParam(link, 3);
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  // The bytes are copied in the machine's order and reversed only for order 1; any other order
  // keeps the machine's order.
  if (order == kBigEndian) Reverse(bytes, sizeof(T));
  SetOKVariable(link, GenericObjectToBlob(link, bytes, sizeof(T)));
}

template <typename T>
void BlobToInteger(runtimeq7Link* link) {
  int32_t order = GetLongParam(link, 2);
  // The zeroed buffer and value make a failed or refused read return 0.
  uint8_t bytes[sizeof(T)] = {};
  T value = 0;
  if (BlobToGenericObject(link, bytes, sizeof(T))) {
    if (order == kBigEndian) Reverse(bytes, sizeof(T));
    std::memcpy(&value, bytes, sizeof(T));
  }
  // An int16_t is sign-extended on return, so the bytes FF FF read as an integer give -1.
  returnLong(link, int32_t(value));
}

// ---------------------------------------------------------------------------------------------
// Texts

// The bytes of a text in a format (0 to 6), the layout of the format around them.
std::vector<uint8_t> TextLayout(int32_t format, const char* bytes, size_t count) {
  // Formats 1, 2 and 5 put a big-endian length of 1, 2 or 4 bytes before the text, and 1 and 2
  // first cut the text to 255 or 32000 bytes; formats 0 and 4 add a trailing zero; 3 and 6 add
  // nothing. For example "abc" in format 2 gives 00 03 followed by the three bytes.
  std::vector<uint8_t> out;
  auto append = [&](size_t n) { out.insert(out.end(), bytes, bytes + n); };
  switch (format) {
    case 1:
      count = std::min<size_t>(count, 255);
      out.push_back(uint8_t(count));
      append(count);
      break;
    case 2:
      count = std::min<size_t>(count, 32000);
      out.push_back(uint8_t(count >> 8));
      out.push_back(uint8_t(count));
      append(count);
      break;
    case 5:
      out.push_back(uint8_t(count >> 24));
      out.push_back(uint8_t(count >> 16));
      out.push_back(uint8_t(count >> 8));
      out.push_back(uint8_t(count));
      append(count);
      break;
    default:  // 0, 3, 4, 6
      append(count);
      if (format == 0 || format == 4) out.push_back(0);
      break;
  }
  return out;
}

// Formats 4 to 6 write and read the text as UTF-8; formats 0 to 3 use the bytes of the legacy text
// handle.
bool IsTextFormat(int32_t format) { return format >= 0 && format <= 6; }
bool IsUTF8Format(int32_t format) { return format >= 4; }

}  // namespace

void do_blobsize(runtimeq7Link* link) {
  VDataSource_blob_link blob(link, 1, true);
  if (!blob.IsValidAndReport(false)) return;
  returnLong(link, blob.GetSize());
}

void do_setblobsize(runtimeq7Link* link) {
  VDataSource_blob_link blob(link, 1, false);
  if (!blob_commands::IsWritableBlobAndReport(blob)) return;
  int32_t size = GetLongParam(link, 2);
  int32_t filler = 0;
  GetLongOptParam(link, 3, &filler);
  // A negative size, or one above the limit, raises the memory error and sets OK to 0 before the
  // BLOB is touched; only the low byte of the filler is used.
  if (size < 0 || size > GetBlobSizeLimit()) {
    procerr7(link->fBlock, kMemoryMessage, kMemoryError);
    SetOKVariable(link, false);
    return;
  }
  SetOKVariable(link, ReportBlob(link, blob.SetSize(size, true, char(filler & 0xFF))));
}

void do_IntToBlob(runtimeq7Link* link) { IntegerToBlob<int16_t>(link); }
void do_BlobToInt(runtimeq7Link* link) { BlobToInteger<int16_t>(link); }
void do_LongToBlob(runtimeq7Link* link) { IntegerToBlob<int32_t>(link); }
void do_BlobToLong(runtimeq7Link* link) { BlobToInteger<int32_t>(link); }

void do_RealToBlob(runtimeq7Link* link) {
  double value = GetRealParam(link, 1);
  int32_t format = GetLongParam(link, 3);
  uint8_t bytes[10];
  int32_t length = 8;
  // Format 1 writes 10 bytes through the conversion; every other format writes the 8 bytes of the
  // double, reversed only for format 2.
  if (format == kExtendedReal) {
    Convert8To10(&value, bytes);
    length = 10;
  } else {
    std::memcpy(bytes, &value, 8);
    if (format == kBigEndianReal) Reverse(bytes, 8);
  }
  SetOKVariable(link, GenericObjectToBlob(link, bytes, length));
}

void do_BlobToReal(runtimeq7Link* link) {
  int32_t format = GetLongParam(link, 2);
  uint8_t bytes[10] = {};
  double value = 0;
  if (format == kExtendedReal) {
    if (BlobToGenericObject(link, bytes, 10)) Convert10To8(bytes, &value);
  } else if (BlobToGenericObject(link, bytes, 8)) {
    if (format == kBigEndianReal) Reverse(bytes, 8);
    std::memcpy(&value, bytes, 8);
  }
  returnReal(link, value);
}

void do_TextToBlob(runtimeq7Link* link) {
  // A parameter that is not text raises the error before the format is read.
  if (!IsAlphaKind(GetParamKind(link, 1))) {
    zsyntax(kNotTextError, link);
    return;
  }
  int32_t format = 0;
  GetLongOptParam(link, 3, &format);
  // A format outside 0 to 6 ends the command without changing OK or the BLOB.
  if (!IsTextFormat(format)) return;
  std::vector<uint8_t> bytes;
  if (IsUTF8Format(format)) {
    kelp::VString text;
    GetStringParam(link, 1, text);
    std::string utf8 = text.ToUTF8();
    // The limit is tested on the UTF-8 bytes, before any length prefix is added;
    // GenericObjectToBlob then checks the laid-out total again.
    if (utf8.size() > size_t(GetBlobSizeLimit())) {
      procerr7(link->fBlock, kConversionMessage, kMemoryError);
      SetOKVariable(link, false);
      return;
    }
    bytes = TextLayout(format, utf8.data(), utf8.size());
  } else {
    char** text = GetTextParam(link, 1);
    bytes = TextLayout(format, text ? *text : nullptr, size_t(gethsize(text)));
    effhandle(text);
  }
  SetOKVariable(link, GenericObjectToBlob(link, bytes.data(), int32_t(bytes.size())));
}

void do_BlobToText(runtimeq7Link* link) {
  VDataSource_blob_link blob(link, 1, true);
  if (!blob.IsValidAndReport(false)) return;
  int32_t format = 0;
  GetLongOptParam(link, 2, &format);
  if (!IsTextFormat(format)) return;
  char** handle = nullptr;
  // The handle stays owned by the BLOB and is not disposed here.
  blob.GetBlob(&handle);  // borrowed
  const uint8_t* data = handle ? reinterpret_cast<const uint8_t*>(*handle) : nullptr;
  int64_t size = blob.GetSize();
  int32_t offset = 0;
  GetLongOptParam(link, 3, &offset);
  // An offset equal to the size is accepted and reads an empty text; one outside 0..size answers
  // an empty text with OK 0, raises no error and leaves parameter 3 unchanged.
  if (offset < 0 || offset > size) {
    SetOKVariable(link, false);
    returnString(link, kelp::VString());
    return;
  }
  int64_t start = offset, length = 0;
  bool terminated = false;
  switch (format) {
    case 0:
    case 4: {
      // For the bytes "ab", 0, "cd" at offset 0, the text is "ab" and parameter 3 becomes 3, past
      // the zero; without a zero, the rest of the BLOB is taken.
      const void* zero = size > start ? std::memchr(data + start, 0, size_t(size - start)) : nullptr;
      terminated = zero != nullptr;
      length = terminated ? static_cast<const uint8_t*>(zero) - (data + start) : size - start;
      break;
    }
    case 1:
      // With no byte left, length stays 0 and start does not move, so an empty text comes back.
      if (size - start >= 1) length = data[start++];
      break;
    case 2:
      if (size - start >= 2) {
        // The two bytes are read as a signed number, so a prefix above 32767 becomes negative and
        // the clamp below makes it 0.
        length = int16_t(uint16_t((data[start] << 8) | data[start + 1]));
        start += 2;
      }
      break;
    case 5:
      if (size - start >= 4) {
        // A four-byte prefix that is negative as an int32_t is likewise clamped to 0.
        length = int32_t((uint32_t(data[start]) << 24) | (uint32_t(data[start + 1]) << 16) |
                         (uint32_t(data[start + 2]) << 8) | uint32_t(data[start + 3]));
        start += 4;
      }
      break;
    default: {  // 3 and 6: the count of parameter 4, else the rest
      int32_t count = 0;
      bool passed = GetLongOptParam(link, 4, &count);
      // Format 3 takes any count that is passed, even 0; format 6 takes it only when it is
      // non-zero, and otherwise reads the rest.
      length = passed && (format == 3 || count != 0) ? count : size - start;
      break;
    }
  }
  // Keeps the text within the bytes behind start: a prefix of 10 with 4 bytes left reads 4.
  length = std::clamp<int64_t>(length, 0, size - start);
  bool ok = true;
  if (IsUTF8Format(format)) {
    kelp::VString text;
    // An empty length succeeds without decoding; bytes that are not valid UTF-8 give an empty text
    // and OK 0.
    ok = length == 0 || text.FromUTF8(std::string_view(reinterpret_cast<const char*>(data + start), size_t(length)));
    if (!ok) text.Clear();
    returnString(link, text);
  } else {
    // When the handle cannot be made, no value is returned and OK becomes 0.
    char** text = nouvhandle(length);
    ok = text != nullptr;
    if (ok && length > 0) std::memcpy(*text, data + start, size_t(length));
    if (ok) returnMacTextHandle(link, text, true);
  }
  // The offset passes the text and, for formats 0 and 4, its terminating zero when one was found.
  if (IsParamPassed(link, 3)) SetLongParam(link, 3, int32_t(start + length + (terminated ? 1 : 0)));
  SetOKVariable(link, ok);
}

void do_CopyBlob(runtimeq7Link* link) {
  VDataSource_blob_link source(link, 1, true);
  if (!source.IsValidAndReport(false)) return;
  int32_t from = GetLongParam(link, 3), to = GetLongParam(link, 4), count = GetLongParam(link, 5);
  // The range is checked on the source only; the destination offset is weighed against the size
  // limit below.
  if (from < 0 || to < 0 || count < 0 || int64_t(from) + count > source.GetSize()) {
    RangeError(link);
    return;
  }
  // A count of 0 sets OK to 1 without opening the destination.
  if (count == 0) {
    SetOKVariable(link, true);
    return;
  }
  std::vector<uint8_t> bytes;
  EDataSourceError code = kDS_OK;
  if (int64_t(to) + count > GetBlobSizeLimit()) {
    code = kDS_Memory;
  } else {
    // A failed allocation is reported as the memory error instead of escaping the command.
    try {
      bytes.resize(size_t(count));
    } catch (const std::bad_alloc&) {
      code = kDS_Memory;
    }
  }
  if (code == kDS_OK) code = source.GetBytes(from, bytes.data(), count);
  if (code == kDS_OK) {
    VDataSource_blob_link destination(link, 2, false);
    // The destination is opened only after the bytes are read; if it cannot be written, the report
    // comes from IsWritableBlobAndReport and OK is not set here.
    if (!blob_commands::IsWritableBlobAndReport(destination)) return;
    code = destination.SetBytes(to, bytes.data(), count);
  }
  SetOKVariable(link, ReportBlob(link, code));
}

void do_InsertInBlob(runtimeq7Link* link) {
  VDataSource_blob_link blob(link, 1, false);
  if (!blob.IsValidAndReport(false)) return;
  int32_t offset = GetLongParam(link, 2), count = GetLongParam(link, 3), filler = 0;
  GetLongOptParam(link, 4, &filler);
  if (offset < 0 || count < 0) {
    RangeError(link);
    return;
  }
  EDataSourceError code = kDS_OK;
  // The larger of offset and current size is used: for a size of 10, offset 50 and count 5, the
  // test is made on 55.
  if (int64_t(std::max<int64_t>(offset, blob.GetSize())) + count > GetBlobSizeLimit()) code = kDS_Memory;
  if (code == kDS_OK) code = blob.InsertSpaces(offset, count);
  // A filler whose low byte is zero skips the fill and leaves the inserted bytes as InsertSpaces
  // makes them.
  if (code == kDS_OK && (filler & 0xFF) != 0) code = blob.FillBytes(offset, char(filler & 0xFF), count);
  SetOKVariable(link, ReportBlob(link, code));
}

void do_DeleteInBlob(runtimeq7Link* link) {
  VDataSource_blob_link blob(link, 1, false);
  if (!blob.IsValidAndReport(false)) return;
  int32_t offset = GetLongParam(link, 2), count = GetLongParam(link, 3);
  // An offset equal to the size is accepted; the count is not compared with the size but passed to
  // RemoveBytes as it is.
  if (offset < 0 || count < 0 || offset > blob.GetSize()) {
    RangeError(link);
    return;
  }
  SetOKVariable(link, ReportBlob(link, blob.RemoveBytes(offset, count)));
}

// ---------------------------------------------------------------------------------------------
// Documents. The resource-fork form (`*`) has no counterpart on this system: it reads and writes the
// document itself.

namespace {

// The document of parameter 1 (a missing one raises -43 when it must exist); null, with OK 0, when
// there is none.
kelp::VRefPtr<kelp::VFile> DocumentParam(runtimeq7Link* link, bool mustExist) {
  kelp::VFile* raw = nullptr;
  // Both the answer and a file are needed; the adopted reference releases the file when the caller
  // is done with it.
  bool made = RetainVFileParam(link, 1, mustExist, &raw);
  kelp::VRefPtr<kelp::VFile> file = kelp::VRefPtr<kelp::VFile>::Adopt(raw);
  if (made && file) return file;
  SetOKVariable(link, false);
  return nullptr;
}

}  // namespace

void do_FileToBlob(runtimeq7Link* link) {
  kelp::VRefPtr<kelp::VFile> file = DocumentParam(link, true);
  if (!file) return;
  kelp::sLONG8 size = 0;
  kelp::VError err = file->GetSize(size);
  std::string content;
  // The size is checked before reading, so an oversized document is never read, and the content is
  // checked again once it has been read.
  if (err == kelp::VE_OK && (size > kLargestDocument || size > GetBlobSizeLimit())) err = kelp::VE_MEMORY_FULL;
  if (err == kelp::VE_OK) err = file->GetContent(content);
  if (err == kelp::VE_OK && int64_t(content.size()) > GetBlobSizeLimit()) err = kelp::VE_MEMORY_FULL;
  if (err != kelp::VE_OK) {
    // A failed read reports the error with the read message and sets OK to 0; the BLOB parameter
    // is not touched.
    ThrowFileErrorQ7IfNecessary(link->fBlock, kReadDocumentMessage, err, file.Get());
    SetOKVariable(link, false);
    return;
  }
  VDataSource_blob_link blob(link, 2, false);
  if (!blob_commands::IsWritableBlobAndReport(blob)) return;
  EDataSourceError code = blob.Clear();
  // The document's content replaces the BLOB's whole content.
  if (code == kDS_OK) code = blob.SetBytes(0, content.data(), int32_t(content.size()));
  SetOKVariable(link, ReportBlob(link, code));
}

void do_BlobToFile(runtimeq7Link* link) {
  kelp::VRefPtr<kelp::VFile> file = DocumentParam(link, false);
  if (!file) return;
  VDataSource_blob_link blob(link, 2, true);
  if (!blob.IsValidAndReport(false)) return;
  char** handle = nullptr;
  blob.GetBlob(&handle);  // borrowed
  // A BLOB with no handle writes an empty document.
  std::string_view bytes = handle ? std::string_view(*handle, size_t(gethsize(handle))) : std::string_view();
  kelp::VError err = file->SetContent(bytes);
  if (err != kelp::VE_OK) {
    ThrowFileErrorQ7IfNecessary(link->fBlock, kWriteDocumentMessage, err, file.Get());
    SetOKVariable(link, false);
    return;
  }
  SetOKVariable(link, true);
}
