// The compiler object and its errors.
#include "design/compiler/compiler.h"

#include "core/text/localization_manager.h"

ACompilerError::ACompilerError(int32_t objectId, int32_t line, const kelp::VString& contextText,
                               const kelp::VString& message, bool isError)
    : fObjectId(objectId), fLine(line), fContextText(contextText), fMessage(message), fIsError(isError) {}

ACompiler::~ACompiler() = default;

// A null error is dropped; otherwise the unique_ptr in fErrors owns it, and it is deleted with the
// compiler.
void ACompiler::AddError(ACompilerError* error) {
  if (error) fErrors.emplace_back(error);
}

void ACompiler::AddUnreadableMethod(int32_t methodId, int32_t line) {
  // The compiler's context text is taken at the moment of the report. The message is string
  // kCompilerStringObjectSyntax of group 519, flagged as an error.
  AddError(new ACompilerError(methodId, line, GetContextText(),
                              GetCompilerString(kCompilerStringsPreparation, kCompilerStringObjectSyntax), true));
}

kelp::VString GetCompilerString(int32_t group, int32_t index) {
  kelp::VString text;
  LocalizeQ7String(group, index, text);
  return text;
}
