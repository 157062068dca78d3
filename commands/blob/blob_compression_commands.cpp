// Compress BLOB, Expand BLOB and Get BLOB compression: the "JiVa" container and gzip members.
#include <cstring>

#include "commands/blob/blob_commands.h"
#include "components/zip/zip_component.h"
#include "core/binary/blob_container.h"
#include "core/text/legacy_handles.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

namespace {

constexpr int16_t kDamagedBlobError = -10600;
constexpr int32_t kDamagedBlobMessage = 116;  // string group 91
constexpr kelp::VError kZipBadOption = kelp::MakeVError(kelp::MakeOsType("Zip "), 106);

// A new handle holding the stream's bytes; null when memory is short.
char** HandleOfStream(const kelp::VMemoryStream& stream) {
  char** handle = nouvhandle(int64_t(stream.GetDataSize()));
  if (handle && stream.GetDataSize() > 0) std::memcpy(*handle, stream.GetDataPtr(), stream.GetDataSize());
  return handle;
}

// Replaces the BLOB with the gzip member the component made of handle's bytes (option 25 or 17).
// The component's failure leaves the BLOB as it was and answers true.
bool CompressToGzip(VDataSource_blob_link& blob, char** handle, int32_t option) {
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  kelp::VError err = GetZipComponent()->CompressToStream(*handle, gethsize(handle), option, stream);
  stream.CloseWriting(false);  // copied into a handle at once
  if (err != kelp::VE_OK) return true;
  char** member = HandleOfStream(stream);
  if (member == nullptr) return true;
  return blob.SetBlobAndReport(member, false);
}

// The bytes of the gzip member in handle, expanded into a new handle; null when the component fails
// (a damaged or cut member, or one that expands past the BLOB size limit).
char** ExpandGzip(char** handle) {
  kelp::VMemoryStream stream;
  stream.OpenWriting();
  kelp::VError err = GetZipComponent()->ExpandToStream(*handle, gethsize(handle), stream, GetBlobSizeLimit());
  stream.CloseWriting(false);  // copied into a handle at once
  return err == kelp::VE_OK ? HandleOfStream(stream) : nullptr;
}

}  // namespace

void do_CompressBlob(runtimeq7Link* link) {
  VDataSource_blob_link blob(link, 1, false);
  if (!blob.IsValidAndReport(false)) return;
  char** handle = blob.GetBlobAndReport();
  if (handle == nullptr) {
    SetOKVariable(link, blob.GetValueKind() == kCV_Blob);
    return;
  }
  if (isBlobCompressed(handle)) {
    effhandle(handle);
    SetOKVariable(link, false);
    return;
  }
  int32_t method = kBlobCompressedLZSS;
  GetLongOptParam(link, 2, &method);
  if (method < 0 && GetZipComponent() != nullptr) {
    bool ok = false;
    if (method == kBlobGzipBest) ok = CompressToGzip(blob, handle, CZipComponent::kBestCompression);
    else if (method == kBlobGzipFastest) ok = CompressToGzip(blob, handle, CZipComponent::kFastestCompression);
    else kelp::_ThrowError(kZipBadOption);
    effhandle(handle);
    SetOKVariable(link, ok);
    return;
  }
  if (method != kBlobCompressedLZ3a) method = kBlobCompressedLZSS;
  if (CompacteHandle(method, handle) > 0) {
    blob.SetBlobAndReport(handle, false);
  } else {
    effhandle(handle);
  }
  SetOKVariable(link, true);
}

void do_ExpandBlob(runtimeq7Link* link) {
  VDataSource_blob_link blob(link, 1, false);
  if (!blob.IsValidAndReport(false)) return;
  char** handle = blob.GetBlobAndReport();
  if (handle == nullptr) {
    SetOKVariable(link, false);
    return;
  }
  int32_t result = DeCompacteHandle(handle);
  bool ok = false;
  if (result > 0) {
    ok = blob.SetBlobAndReport(handle, false);
    handle = nullptr;
  } else if (result == kBlobContainerNotContainer && IsGZIPHeader(handle) && GetZipComponent() != nullptr) {
    if (char** expanded = ExpandGzip(handle)) ok = blob.SetBlobAndReport(expanded, false);
  } else if (result == kBlobContainerNotContainer || result == kBlobContainerBadChecksum ||
             result == kBlobContainerBadBlock) {
    procerr7(link->fBlock, kDamagedBlobMessage, kDamagedBlobError);
  }
  effhandle(handle);
  SetOKVariable(link, ok);
}

void do_GetBlobInfo(runtimeq7Link* link) {
  VDataSource_blob_link blob(link, 1, true);
  if (!blob.IsValidAndReport(false)) return;
  char** handle = nullptr;
  blob.GetBlob(&handle);  // borrowed
  int32_t method = 0, current = 0, expanded = 0;
  if (handle != nullptr && IsGZIPHeader(handle)) {
    int64_t size = gethsize(handle), whole = 0;
    GetGzipInfo(reinterpret_cast<const uint8_t*>(*handle), size, &method, &whole);
    current = int32_t(size);
    expanded = int32_t(uint32_t(whole));
  } else {
    GetJivaroInfo(handle, &method, &current, &expanded);
  }
  SetLongParam(link, 2, method);
  if (IsParamPassed(link, 3)) SetLongParam(link, 3, expanded);
  if (IsParamPassed(link, 4)) SetLongParam(link, 4, current);
}
