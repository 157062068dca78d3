// VDBLanguageContext: the choice of jump table, command dispatch and the error check after a command.
#include "language/runtime/language_context.h"

#include <cstdint>

#include "language/runtime/language_errors.h"
#include "language/syntax/definition/legacy_language.h"
#include "platform/basalt/vtask.h"

namespace {

// The task data key of the kind word; the word itself is stored in the pointer.
kelp::VTaskDataKey TaskKindKey() {
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

}  // namespace

void SetCurrentTaskKind(kelp::sLONG kind) {
  kelp::VTask::GetCurrent()->SetData(TaskKindKey(), reinterpret_cast<void*>(intptr_t(kind)));
}

kelp::sLONG GetCurrentTaskKind() {
  return kelp::sLONG(reinterpret_cast<intptr_t>(kelp::VTask::GetCurrent()->GetData(TaskKindKey())));
}

VDBLanguageContext::VDBLanguageContext(const VLegacyLanguage* language) {
  if (!language) language = &VLegacyLanguage::sInstance;
  kelp::VTask* task = kelp::VTask::GetCurrent();
  fPreemptive = GetCurrentTaskKind() == kQ7TaskKindPreemptive && !task->IsMain();
  fCommandTable = language->GetJumpTable(fPreemptive, fCommandCount);
}

VDBLanguageContext::~VDBLanguageContext() = default;

int16_t VDBLanguageContext::ExecuteCommand(runtimeq7Link* link) {
  // The debug log's entry for the command joins here when the debugger's log exists.
  int32_t n = link ? link->fCommandNumber : 0;
  if (n < 1 || uint64_t(n) > fCommandCount) {
    zsyntax(kErrorQ7UnknownCommand, link);
  } else {
    fCommandTable[n - 1](link);
  }
  return CheckErrorStack();
}

int16_t VDBLanguageContext::CheckErrorStack() {
  // Until the error dialog and the error methods exist, errors are kept as an error method would
  // find them: copied into the last error context, with the language error set.
  kelp::VErrorContext& errors = kelp::GetCurrentErrorContext();
  if (errors.IsEmpty()) return 0;
  int16_t code = CopyTaskErrorContext();
  errors.Clear();
  if (code != 0) fLanguageError = code;
  return code;
}

int16_t VDBLanguageContext::CopyTaskErrorContext() {
  const kelp::VErrorContext& errors = kelp::GetCurrentErrorContext();
  if (errors.IsEmpty()) {
    fLastErrorContext.reset();
    return 0;
  }
  fLastErrorContext = std::make_unique<kelp::VErrorContext>(errors);
  return GetErrorQ7FromErrorContext(fLastErrorContext.get());
}
