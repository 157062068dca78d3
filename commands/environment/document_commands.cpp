// Writing a whole document as text.
#include <string>

#include "commands/environment/environment_commands.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/encoding_parameters.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/vistra/vscrap.h"

namespace {

constexpr int32_t kOpenMessage = 56;             // string group 91: opening a document
constexpr int32_t kUnknownCharSetMessage = 129;  // string group 91
constexpr int16_t kUnknownCharSetError = int16_t(55024);  // -10512 kept in 16 bits as every language error

}  // namespace

void do_TextToDocument(runtimeq7Link* link) {
  kelp::VString path;
  if (!GetStringParam(link, 1, path)) return;
  kelp::VString text;
  if (!GetStringParam(link, 2, text)) return;
  kelp::sLONG charSet = kelp::VTC_UTF_8;
  if (IsParamPassed(link, 3)) {
    charSet = GetCharsetParameter(link, 3);
    if (!kelp::VTextConverters::IsKnownCharSet(charSet)) {
      procerr7(link->fBlock, kUnknownCharSetMessage, kUnknownCharSetError);
      return;
    }
  }
  kelp::ECarriageReturnMode mode =
      IsParamPassed(link, 4) ? GetCarriageReturnModeParameter(link, 4) : kelp::eCRM_NATIVE;
  // Characters the set cannot hold are written as its substitute.
  std::string bytes;
  kelp::VTextConverters::ConvertFromVString(charSet, kelp::ConvertCarriageReturns(text, mode), bytes);
  kelp::VFile* file = nullptr;
  if (!RetainVFileParam(link, 1, false, &file) || !file) {
    // A text that names no document (a folder path, a forbidden name, a relative path without a
    // database folder).
    if (file) file->Release();
    ThrowFileErrorQ7IfNecessary(link->fBlock, kOpenMessage, kelp::VE_INVALID_PATH, path);
    return;
  }
  // A failed write is told: the method must not go on believing the text was saved.
  kelp::VError error = file->SetContent(bytes);
  if (error != kelp::VE_OK) ThrowFileErrorQ7IfNecessary(link->fBlock, kOpenMessage, error, file);
  file->Release();
}
