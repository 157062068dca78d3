// The commands on open documents: opening, creating and appending to a document under a document
// reference, its size and position, closing it, and reading a whole document as text.
#include <sys/stat.h>

#include <string>

#include "commands/environment/file_command_support.h"
#include "commands/file_manager.h"
#include "commands/xml_manager.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/encoding_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/vistra/vscrap.h"

using kelp::VFile;
using kelp::VRefPtr;
using kelp::VString;

// Stamps a type and creator code on the document at a system path; do_opendoc calls it only for
// documents it creates, with the type cut to four characters and the creator "Q706".
void SetDocumentCodes(const std::string& path, const VString& type, const VString& creator);

namespace {

// Values of link->fCommandNumber that tell do_opendoc which of its three commands it is serving:
// open, append or create.
constexpr int32_t kOpenCommand = 264;
constexpr int32_t kAppendCommand = 265;
constexpr int32_t kCreateCommand = 266;

// Access values of the open commands.
constexpr int32_t kAccessReadOnly = 2;
// With this access, do_opendoc resolves the file (a dialog included) and answers reference 0
// without opening anything.
constexpr int32_t kAccessPathOnly = 3;

// Null when the link has no language context, so every caller checks the result.
VQ7FileManager* FilesOf(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context ? context->GetQ7FileManager() : nullptr;
}

// The open document of reference parameter n; null when none has that number.
VQ7DocumentFile* DocumentParam(runtimeq7Link* link, int32_t n) {
  VQ7FileManager* files = FilesOf(link);
  // GetTimeParam reads the reference number; the dynamic_cast answers null for an id that names a
  // file of another kind, so such a reference counts as unknown.
  return files ? dynamic_cast<VQ7DocumentFile*>(files->GetFileByID(GetTimeParam(link, n))) : nullptr;
}

}  // namespace

// The document is resolved through a dialog helper, opened, handed to the file manager, and the
// manager's number returned; every failure returns reference 0.
void do_opendoc(runtimeq7Link* link) {
  int32_t command = link->fCommandNumber;
  VString path;
  if (IsParamPassed(link, 1) && !GetStringParam(link, 1, path)) return;
  VString types;
  int32_t access = 0;
  if (IsParamPassed(link, 2)) {
    // A number as second parameter is the access mode; any other kind is the types text. A third
    // parameter then overrides the access.
    uint8_t kind = GetParamKind(link, 2);
    if (kind == kCV_Longint || kind == kCV_Integer || kind == kCV_Real) {
      access = GetLongParam(link, 2);
    } else if (!GetStringParam(link, 2, types)) {
      return;
    }
  }
  if (IsParamPassed(link, 3)) access = GetLongParam(link, 3);
  // Only 0 and 1 open for writing; 2, and any other value, reads only. For example access 2 gives
  // readOnly true.
  bool readOnly = access != 0 && access != 1;
  // OK starts true; only the branches below lower it.
  SetOKVariable(link, true);
  VFile* raw = nullptr;
  // Create asks with the put dialog and defaults the type to "TEXT"; open and append ask with the
  // get dialog and the given types.
  bool made = command == kCreateCommand
                  ? RetainVFileParam_WithPutDialog(link, path, types.IsEmpty() ? VString("TEXT") : types, false, &raw)
                  : RetainVFileParam_WithGetDialog(link, path, types, false, &raw, false);
  // Adopt takes over the reference the Retain call returned, so each return below releases the
  // file.
  auto file = VRefPtr<VFile>::Adopt(raw);
  if (!made || !file) {
    // A cancelled dialog opens nothing; a text that names no document leaves OK as it is.
    if (path.IsEmpty()) SetOKVariable(link, false);
    return returnTime(link, 0);
  }
  // Reached only after the file was resolved, so a path-only request still shows the dialog for an
  // empty path.
  if (access == kAccessPathOnly) return returnTime(link, 0);
  std::string system = kelp::GetSystemPath(file->GetPath());
  kelp::VError error = kelp::VE_OK;
  VQ7DocumentFile* document = command == kCreateCommand ? VQ7DocumentFile::Open(system, true, &error)
                                                        : VQ7DocumentFile::OpenExisting(system, readOnly, &error);
  VQ7FileManager* files = FilesOf(link);
  // The document is released when there is no file manager to hold it; a failure without an error
  // code is reported as VE_FILE_IO, naming the given text or, after a dialog, the chosen path.
  if (!document || !files) {
    if (document) document->Release();
    ThrowFileErrorQ7IfNecessary(link->fBlock, file_messages::kOpen, error == kelp::VE_OK ? kelp::VE_FILE_IO : error, path.IsEmpty() ? file->GetPath().GetPath() : path);
    SetOKVariable(link, false);
    SetDocumentVariable(link, VString());
    return returnTime(link, 0);
  }
  // Append opens like open, then puts the position at the end so writes go after the existing
  // bytes.
  if (command == kAppendCommand) document->SetPosition(document->GetSize());
  if (command == kCreateCommand) {
    VString type = types;
    // For example "TEXTab" is stamped as "TEXT".
    if (type.GetLength() > 4) type.Truncate(4);
    SetDocumentCodes(system, type, VString("Q706"));
  }
  // The number AddFile returns is what later commands pass to DocumentParam; this function's own
  // reference is dropped right after.
  int32_t reference = files->AddFile(document);
  document->Release();
  returnTime(link, reference);
}

void do_closedocument(runtimeq7Link* link) {
  int32_t reference = GetTimeParam(link, 1);
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  // A SAX writer or reader on the document goes first (the writer ends the elements still open): it
  // must not outlive its file.
  if (VXMLMgr* xml = context->GetXMLManager()) xml->CloseSaxDocument(link, reference);
  // Runs after the XML close above so the SAX object never sees a removed file.
  if (VQ7FileManager* files = context->GetQ7FileManager()) files->RemoveFileByID(reference);
}

// ------------------------------------------------------------------------------------------------
// Size and position

void do_GetFileSize(runtimeq7Link* link) {
  // A document reference answers the open document's size; any other parameter is taken as a path
  // and measured on disk.
  if (IsDocumentReferenceParam(link, 1)) {
    VQ7DocumentFile* document = DocumentParam(link, 1);
    SetOKVariable(link, document != nullptr);
    // An unknown reference answers 0 with OK false and raises nothing.
    return returnReal(link, document ? double(document->GetSize()) : 0);
  }
  // A star as second parameter asks for the resource fork, which always answers 0 below.
  bool resourceFork = link->fParameterCount >= 2 && IsStarParam(link, 2);
  VFile* raw = nullptr;
  bool found = RetainVFileParam(link, 1, false, &raw);
  auto file = VRefPtr<VFile>::Adopt(raw);
  struct stat info;
  // A folder counts as not found; the error names the text exactly as passed.
  if (!found || !file || ::stat(kelp::GetSystemPath(file->GetPath()).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    VString text;
    GetStringParam(link, 1, text);
    procerr5(link->fBlock, file_messages::kAttributes, file_codes::kNotFound, text);
    SetOKVariable(link, false);
    return returnReal(link, 0);
  }
  // One data file holds everything here: a document has no resource fork.
  SetOKVariable(link, true);
  returnReal(link, resourceFork ? 0 : double(info.st_size));
}

void do_SetFileSize(runtimeq7Link* link) {
  VQ7DocumentFile* document = DocumentParam(link, 1);
  // For example 10.7 becomes 10 after the int64_t conversion, and -5 becomes 0.
  double size = GetRealParam(link, 2);
  if (!document) {
    procerr7(link->fBlock, file_messages::kAttributes, file_codes::kUnknownReference);
    return SetOKVariable(link, false);
  }
  kelp::VError error = document->SetSize(int64_t(size < 0 ? 0 : size));
  if (error != kelp::VE_OK) {
    ThrowFileErrorQ7IfNecessary(link->fBlock, file_messages::kAttributes, error, VString(document->GetPath().c_str()));
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, true);
}

void do_GetFilePosition(runtimeq7Link* link) {
  VQ7DocumentFile* document = DocumentParam(link, 1);
  if (!document) {
    // An unknown reference sets erreure directly instead of raising, and answers -1.
    erreure = file_codes::kPosition;
    SetOKVariable(link, false);
    return returnReal(link, -1);
  }
  SetOKVariable(link, true);
  returnReal(link, double(document->GetPosition()));
}

void do_SetFilePosition(runtimeq7Link* link) {
  VQ7DocumentFile* document = DocumentParam(link, 1);
  double position = GetRealParam(link, 2);
  // Mode keeps 1 when the third parameter is absent; 1 and 0 count from the start, 2 from the end,
  // 3 from the current position.
  int32_t mode = 1;
  GetLongOptParam(link, 3, &mode);
  if (!document) {
    erreure = file_codes::kPosition;
    return SetOKVariable(link, false);
  }
  // A mode outside 0...3 leaves the position unchanged.
  if (mode < 0 || mode > 3) return SetOKVariable(link, false);
  int64_t size = document->GetSize();
  double target = mode == 2 ? double(size) + position : mode == 3 ? double(document->GetPosition()) + position : position;
  if (target < 0) target = 0;
  // The target is clamped to 0...size: with size 100, mode 2 and position -30 gives 70, while
  // position 10 gives 110 and is clamped to 100.
  if (target > double(size)) target = double(size);
  document->SetPosition(int64_t(target));
  SetOKVariable(link, true);
}

// ------------------------------------------------------------------------------------------------
// Whole documents as text

void do_DocumentToText(runtimeq7Link* link) {
  // -2 means no character set was passed; the set is then found from the bytes below.
  kelp::sLONG charSet = -2;
  if (IsParamPassed(link, 2)) {
    charSet = GetCharsetParameter(link, 2);
    // An unknown set raises its error and answers an empty text before the file is read.
    if (!kelp::VTextConverters::IsKnownCharSet(charSet)) {
      procerr7(link->fBlock, file_messages::kUnknownCharSet, file_codes::kUnknownCharSet);
      return returnString(link, VString());
    }
  }
  kelp::ECarriageReturnMode mode = IsParamPassed(link, 3) ? GetCarriageReturnModeParameter(link, 3) : kelp::eCRM_NATIVE;
  VFile* raw = nullptr;
  bool found = RetainVFileParam(link, 1, true, &raw);
  auto file = VRefPtr<VFile>::Adopt(raw);
  if (!found) return returnString(link, VString());
  std::string bytes;
  kelp::VError error = file->GetContent(bytes);
  if (error != kelp::VE_OK) {
    ThrowFileErrorQ7IfNecessary(link->fBlock, file_messages::kOpen, error, file.Get());
    return returnString(link, VString());
  }
  // Without a set: a byte-order mark tells it, else UTF-8.
  kelp::VSize skip = 0;
  if (charSet == -2) {
    kelp::sLONG marked = 0;
    // A byte-order mark gives both the set and its length in skip, so the mark is not part of the
    // text.
    if (kelp::VTextConverters::ParseBOM(bytes.data(), bytes.size(), skip, marked)) charSet = marked;
    else charSet = kelp::VTC_UTF_8;
  } else {
    // With a set passed, the helper may change charSet according to the bytes and answers how many
    // leading bytes to skip.
    skip = GetBOMSizeIfUnicodeAndAdjustCharSet(&charSet, bytes.data(), bytes.size());
  }
  VString text;
  kelp::VTextConverters::ConvertToVString(charSet, bytes.data() + skip, bytes.size() - skip, text);
  // Line endings are converted by the third parameter's mode, the native one when absent.
  returnString(link, kelp::ConvertCarriageReturns(text, mode));
}
