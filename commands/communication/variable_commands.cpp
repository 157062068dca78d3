// Sending and receiving variables over the channel (one tagged record per variable, nibble-encoded
// on a serial line) and saving and loading variables to a whole variables document.
#include <memory>
#include <string>

#include "commands/communication/communication_commands.h"
#include "commands/communication/variable_transfer.h"
#include "commands/communication_channel.h"
#include "commands/file_manager.h"
#include "core/text/byte_strings.h"
#include "core/text/vendor_domain.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "process/q7_scheduler.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// The actions the file errors of the variables document name (string group 91).
constexpr int32_t kActionSaveVariables = 29;
constexpr int32_t kActionLoadVariables = 30;
// Every failure to load a variables document is this error.
constexpr int16_t kErrLoadVariables = -1;

VString VariablesFileKind() { return VString(std::u16string_view(kQ7VendorDomainPrefix)) + VString(".q7.variableFile"); }

// Answers 0 when the link has no context, which the callers read as "no channel document", so
// records then go over the serial line.
int32_t ChannelDocumentOf(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context ? context->GetChannelDocument() : 0;
}

// Writes one record to the channel: the tag, then (for a tag with payload) the length and the
// payload, both nibble-encoded on a serial line.
bool SendRecord(runtimeq7Link* link, uint8_t tag, const std::string& payload) {
  // The tag byte is always written raw, even on a serial line; only the length and payload are
  // encoded.
  if (!puttab(0, &tag, 1, link)) return false;
  if (!ChannelTagHasPayload(tag)) return true;
  int32_t width = ChannelTagLengthWidth(tag);
  bool serial = ChannelDocumentOf(link) == 0;
  // On a serial line the length counts encoded characters, two per payload byte: a 5-byte payload
  // announces 10.
  uint64_t length = serial ? uint64_t(payload.size()) * 2 : payload.size();
  // A 2-byte field caps a serial payload at 32,767 bytes (65,534 encoded), and a document payload
  // at 65,535 bytes.
  if (length > (width == 2 ? 0xFFFFu : 0xFFFFFFFFu)) return false;
  uint8_t field[4];
  // Big-endian: a length of 10 in a 2-byte field becomes 0x00, 0x0A.
  for (int32_t i = 0; i < width; ++i) field[i] = uint8_t(length >> (8 * (width - 1 - i)));
  if (!serial) {
    return puttab(0, field, width, link) &&
           (payload.empty() || puttab(0, payload.data(), int32_t(payload.size()), link));
  }
  std::string encoded((size_t(width) + payload.size()) * 2, '\0');
  xtranstab(field, width, encoded.data());
  // The encoded buffer holds the length field followed by the payload, each byte as two
  // characters: width 2 with a 5-byte payload gives (2 + 5) × 2 = 14 characters, and the payload
  // starts at offset 4.
  xtranstab(reinterpret_cast<const uint8_t*>(payload.data()), int32_t(payload.size()), encoded.data() + 2 * width);
  // The size check is needed because puttab takes an int32_t count.
  return encoded.size() <= size_t(INT32_MAX) && puttab(0, encoded.data(), int32_t(encoded.size()), link);
}

// The channel document as a source of records.
class DocumentSource : public IChannelByteSource {
 public:
  DocumentSource(runtimeq7Link* link, int32_t docref) : fLink(link), fDocref(docref) {}
  bool ReadTag(uint8_t* tag) override { return ReadExactly(tag, 1); }
  bool ReadExactly(void* buffer, int64_t count) override {
    int32_t read = 0;
    // A short read counts as a failure, so a truncated record is never handed on as complete.
    return count <= INT32_MAX && gettab_file(fLink, fDocref, buffer, int32_t(count), &read) && read == count;
  }
  bool IsEncoded() const override { return false; }
  int64_t MaxPayload() override {
    VDBLanguageContext* context = GetLinkContext(fLink);
    VQ7FileManager* files = context ? context->GetQ7FileManager() : nullptr;
    VQ7OpenDocument* document = files ? files->GetFileByID(fDocref) : nullptr;
    int64_t size = document ? document->GetSize() : -1;
    // With no open document this is -1, so ReadChannelRecord refuses every length, even 0.
    return size < 0 ? -1 : size - document->GetPosition();
  }

 private:
  runtimeq7Link* fLink;
  int32_t fDocref;
};

// The serial port as a source of records: lengths and payloads come two bytes a byte.
class SerialSource : public IChannelByteSource {
 public:
  explicit SerialSource(runtimeq7Link* link) : fLink(link) {}
  bool ReadTag(uint8_t* tag) override { return gettab_serial(fLink, tag, 1); }
  bool ReadExactly(void* buffer, int64_t count) override {
    // The limit keeps the doubled count within the int32_t that gettab_serial takes.
    if (count < 0 || count > INT32_MAX / 2) return false;
    std::string encoded(size_t(count) * 2, '\0');
    if (!gettab_serial(fLink, encoded.data(), int32_t(encoded.size()))) return false;
    // Decodes count payload bytes from the 2 × count characters just read.
    xdetranstab(encoded.data(), int32_t(count), static_cast<uint8_t*>(buffer));
    return true;
  }
  bool IsEncoded() const override { return true; }
  int64_t MaxPayload() override { return GetChannelMaxMessageSize(); }

 private:
  runtimeq7Link* fLink;
};

}  // namespace

// ------------------------------------------------------------------------------------------------
// Over the channel

void do_envvar(runtimeq7Link* link) {
  escape = 0;
  bool ok = true;
  for (int32_t n = 1; n <= link->fParameterCount; ++n) {
    auto source = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, true));
    // A parameter without a data source ends the loop, but OK stays true.
    if (!source) break;
    uint8_t tag = 0;
    std::string payload;
    bool failed = false;
    // A kind with no record (for example, an array) is skipped without sending anything and
    // without failing.
    if (!EncodeChannelRecord(source.Get(), &tag, payload, &failed)) continue;
    // The first failure stops the loop, so later parameters are never sent.
    if (failed || !SendRecord(link, tag, payload)) {
      ok = false;
      break;
    }
  }
  escape = 0;
  SetOKVariable(link, ok);
}

void do_recvar(runtimeq7Link* link) {
  int32_t docref = ChannelDocumentOf(link);
  std::unique_ptr<IChannelByteSource> source;
  // Each record is read from the channel document when one is set; otherwise it comes from the
  // serial port.
  if (docref != 0) source = std::make_unique<DocumentSource>(link, docref);
  else source = std::make_unique<SerialSource>(link);
  bool ok = true;
  for (int32_t n = 1; n <= link->fParameterCount && ok; ++n) {
    auto target = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, false));
    if (!target) break;
    uint8_t tag = 0;
    std::string payload;
    EChannelRead read = ReadChannelRecord(*source, &tag, payload);
    if (read == EChannelRead::kFailed) {
      ok = false;
      break;
    }
    // A tag without a payload leaves this variable unchanged and moves on to the next parameter.
    if (read == EChannelRead::kSkipped) continue;
    bool fine = true;
    int32_t error = AssignChannelRecord(tag, payload, target.Get(), &fine);
    // A payload too short for its tag has already set fine to false. The reported error can only
    // keep it false, never make it true.
    if (error != kDS_OK) fine = ReportDataSourceError(link->fBlock, error, kCV_Undefined, false, 0) && fine;
    ok = fine;
  }
  SetOKVariable(link, ok);
}

// ------------------------------------------------------------------------------------------------
// The variables document

void do_ecrblock(runtimeq7Link* link) {
  VString path;
  if (!GetStringParam(link, 1, path)) return SetOKVariable(link, false);
  kelp::VFile* raw = nullptr;
  // Parameter 1 names the document and may open a save dialog. Variables start at parameter 2.
  bool made = RetainVFileParam_WithPutDialog(link, path, VariablesFileKind(), false, &raw);
  auto file = VRefPtr<kelp::VFile>::Adopt(raw);
  if (!made || !file) return SetOKVariable(link, false);
  std::string bytes;
  bool ok = true;
  for (int32_t n = 2; n <= link->fParameterCount; ++n) {
    auto source = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, true));
    // Entries accumulate in memory. When the error report lets execution go on, a variable that
    // cannot be encoded is left out and the loop continues.
    if (source && EncodeVariablesDocumentEntry(source.Get(), bytes)) continue;
    // A value that cannot be read ends the document here.
    if (!ReportDataSourceError(link->fBlock, source ? kDS_KindMismatch : kDS_NoValue, kCV_Undefined, false, 0)) {
      ok = false;
      break;
    }
  }
  // The end marker (kind 5, then 0) is appended even when the loop stopped early, so the document
  // is always terminated.
  bytes += char(5);
  bytes += char(0);
  kelp::VError error = kelp::VE_OK;
  // The document is opened only after every entry has been encoded, and it is written in a single
  // call.
  auto document = VRefPtr<VQ7DocumentFile>::Adopt(VQ7DocumentFile::Open(kelp::GetSystemPath(file->GetPath()), true, &error));
  if (document && error == kelp::VE_OK) error = document->Write(bytes.data(), int64_t(bytes.size()));
  if (!document || error != kelp::VE_OK) {
    // If Open produced no document but no error either, VE_FILE_IO is reported instead.
    ThrowFileErrorQ7IfNecessary(link->fBlock, kActionSaveVariables, error == kelp::VE_OK ? kelp::VE_FILE_IO : error,
                                file.Get());
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, ok);
}

void do_lisblock(runtimeq7Link* link) {
  VString path;
  if (!GetStringParam(link, 1, path)) return SetOKVariable(link, false);
  kelp::VFile* raw = nullptr;
  bool made = RetainVFileParam_WithGetDialog(link, path, VariablesFileKind(), false, &raw, false);
  auto file = VRefPtr<kelp::VFile>::Adopt(raw);
  // No document chosen (a cancelled dialog): nothing to load, and nothing wrong.
  if (!made || !file || !file->Exists()) return SetOKVariable(link, false);
  std::string bytes;
  // The whole document is read into memory; entries are then parsed from position onward.
  if (file->GetContent(bytes) != kelp::VE_OK) {
    procerr5(link->fBlock, kActionLoadVariables, kErrLoadVariables, file.Get());
    return SetOKVariable(link, false);
  }
  size_t position = 0;
  for (int32_t n = 2; n <= link->fParameterCount; ++n) {
    // The target may be null, and then the entry is read and dropped.
    auto target = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, false));
    int32_t error = kDS_OK;
    int32_t read = ReadVariablesDocumentEntry(bytes, &position, target.Get(), &error);
    // Reaching the end marker stops the loop and still answers OK; variables after it keep their
    // values.
    if (read == 0) break;
    // Truncated or refused bytes stop loading, but variables already assigned keep their new
    // values.
    if (read < 0) {
      procerr5(link->fBlock, kActionLoadVariables, kErrLoadVariables, file.Get());
      return SetOKVariable(link, false);
    }
    // An assignment error stops loading only when the error report does not let execution
    // continue.
    if (error != kDS_OK && !ReportDataSourceError(link->fBlock, error, kCV_Undefined, false, 0)) {
      return SetOKVariable(link, false);
    }
  }
  SetOKVariable(link, true);
}
