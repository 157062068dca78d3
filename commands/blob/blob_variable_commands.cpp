// Variable to BLOB and BLOB to variable: a marker, then the value in the value stream form.
//
// The marker is the four-character code BLVR as a 32-bit number in the stream's byte order: "RVLB"
// opens a little-endian stream, "BLVR" a big-endian one. Writers use the machine's order; the reader
// takes either.
#include <cstring>

#include "commands/blob/blob_command_support.h"
#include "commands/blob/blob_commands.h"
#include "core/binary/blob_container.h"
#include "core/value/champvar.h"
#include "core/value/value_stream.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace {

constexpr kelp::sLONG kMarker = 0x424C5652;  // 'BLVR'
constexpr int32_t kMemoryMessage = 105;      // string group 91

EDataSourceError StreamErrorCode(kelp::VError err) {
  if (err == kelp::VE_OK) return kDS_OK;
  if (err == kelp::VE_MEMORY_FULL) return kDS_Memory;
  if (err == kelp::VE_CANNOT_FLATTEN) return kDS_Invalid;  // syntax error 59
  return kDS_NoValueObject;
}

// A value cell released when it goes.
struct Cell {
  ChampVar cv;
  Cell() { BuildEmptyCV(kCV_Undefined, 0, cv); }
  ~Cell() { effcv(cv); }
};

}  // namespace

void do_VarToBlob(runtimeq7Link* link) {
  // The variable itself, through its source: an array is written whole, not as its current element.
  auto source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSource(link, 1, true));
  ChampVar value;  // borrowed
  BuildEmptyCV(kCV_Undefined, 0, value);
  EDataSourceError code = source ? source->GetValue(&value) : kDS_NoValue;
  kelp::VMemoryStream stream;
  stream.SetLittleEndian();
  stream.OpenWriting();
  kelp::VError err = stream.PutLong(kMarker);
  if (code == kDS_OK && err == kelp::VE_OK) err = WriteChampVarToStream(stream, value, GetLinkContext(link));
  stream.CloseWriting();
  source = nullptr;
  if (code == kDS_OK) code = StreamErrorCode(err);
  if (code == kDS_OK && int64_t(stream.GetDataSize()) > GetBlobSizeLimit()) code = kDS_Memory;
  if (code != kDS_OK) {
    SetOKVariable(link, ReportDataSourceError(link->fBlock, code, kCV_Blob, false, kMemoryMessage));
    return;
  }
  VDataSource_blob_link blob(link, 2, false);
  if (!blob_commands::IsWritableBlobAndReport(blob)) return;
  int32_t length = int32_t(stream.GetDataSize());
  if (!IsParamPassed(link, 3)) {
    code = blob.SetSize(length);
    if (code == kDS_OK) code = blob.SetBytes(0, stream.GetDataPtr(), length);
  } else {
    int32_t offset = IsStarParam(link, 3) ? blob.GetSize() : GetLongParam(link, 3);
    if (offset < 0) {
      zsyntax(53, link);
      SetOKVariable(link, false);
      return;
    }
    if (int64_t(offset) + length > GetBlobSizeLimit()) code = kDS_Memory;
    else code = blob.SetBytes(offset, stream.GetDataPtr(), length);
    if (code == kDS_OK && !IsStarParam(link, 3)) SetLongParam(link, 3, offset + length);
  }
  SetOKVariable(link, ReportDataSourceError(link->fBlock, code, kCV_Blob, false, kMemoryMessage));
}

void do_BlobToVar(runtimeq7Link* link) {
  VDataSource_blob_link blob(link, 1, true);
  if (!blob.IsValidAndReport(false)) return;
  int32_t offset = 0;
  GetLongOptParam(link, 3, &offset);
  int32_t size = blob.GetSize();
  char** handle = nullptr;
  blob.GetBlob(&handle);  // borrowed
  if (offset < 0 || offset >= size || handle == nullptr || size - offset < 4) {
    SetOKVariable(link, false);
    return;
  }
  const char* at = *handle + offset;
  bool little = std::memcmp(at, "RVLB", 4) == 0, big = std::memcmp(at, "BLVR", 4) == 0;
  if (!little && !big) {
    SetOKVariable(link, false);
    return;
  }
  Cell value;
  kelp::sLONG8 read = 0;
  {
    // A damaged stream only answers OK 0: its errors stay here.
    kelp::StErrorContextInstaller errors(false);
    kelp::VConstPtrStream stream(at + 4, size_t(size - offset - 4));
    little ? stream.SetLittleEndian() : stream.SetBigEndian();
    stream.OpenReading();
    kelp::VError err = ReadChampVarFromStream(stream, value.cv, GetLinkContext(link));
    if (err == kelp::VE_OK) err = stream.GetLastError();
    read = stream.GetPos();
    stream.CloseReading();
    if (err != kelp::VE_OK) {
      SetOKVariable(link, false);
      return;
    }
  }
  auto target = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSource(link, 2, false));
  // A refusal names the kind the variable expected.
  uint8_t kind = target ? target->GetValueKind() : static_cast<uint8_t>(kCV_Undefined);
  EDataSourceError code = kDS_NoValue;
  if (target) {
    code = target->SetValue(value.cv, kDSOption_Touch | kDSOption_HandOver);
    BuildEmptyCV(kCV_Undefined, 0, value.cv);  // the source took the payload
  }
  bool ok = ReportDataSourceError(link->fBlock, code, kind, false, kMemoryMessage);
  if (ok && IsParamPassed(link, 3)) SetLongParam(link, 3, int32_t(offset + 4 + read));
  SetOKVariable(link, ok);
}
