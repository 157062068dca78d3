// VLegacyLanguageSyntax: the breakpoints in the editor's gutter and the compiler's errors on the
// lines of the method.
#include "language/runtime/code_descriptor.h"
#include "language/syntax/editor/break_manager.h"
#include "language/syntax/editor/legacy_language_syntax.h"

using kelp::VString;

namespace {

// Null when doc is null or its parameters do not cast.
VLegacyLanguageSyntaxParams* ParamsOf(ICodeEditorDocument* doc) {
  return doc ? VLegacyLanguageSyntaxParams::Cast(doc->GetSyntaxParams()) : nullptr;
}

// The database of the method's descriptor comes first. The parameters' own database is used only
// without one.
VQ7Database* DatabaseOf(VLegacyLanguageSyntaxParams* params) {
  if (!params) return nullptr;
  VCodeDescriptor* descriptor = params->GetCodeDescriptor();
  return descriptor && descriptor->GetDatabase() ? descriptor->GetDatabase() : params->GetDatabase();
}

VCodeDescriptor* DescriptorOf(ICodeEditorDocument* doc) {
  VLegacyLanguageSyntaxParams* params = ParamsOf(doc);
  return params ? params->GetCodeDescriptor() : nullptr;
}

}  // namespace

// Makes the database's manager on first use. It is null when the document has no database.
ABreakManager* VLegacyLanguageSyntax::GetDebugger(ICodeEditorDocument* doc) {
  return ABreakManager::GetForDatabase(DatabaseOf(ParamsOf(doc)), true);
}

// A breakpoint that was not added leaves id at 0. Find(0) finds nothing, because identifiers start
// at 1, so flag stays false.
int64_t VLegacyLanguageSyntax::AddBreakPoint(ICodeEditorDocument* doc, int32_t line, int16_t& id, bool& flag) {
  id = 0;
  flag = false;
  ABreakManager* manager = GetDebugger(doc);
  if (!manager) return 0;
  id = manager->aAddSimpleBreak(DescriptorOf(doc), line, true);
  const ABreakManager::Break* made = manager->Find(id);
  flag = made && made->flag;
  return id;
}

int32_t VLegacyLanguageSyntax::EditBreakPoint(ICodeEditorDocument* doc, int16_t id, bool& flag) {
  flag = false;
  ABreakManager* manager = GetDebugger(doc);
  if (!manager) return 0;
  // The flag is read after the editor returns, so it shows any change made by the edit.
  const int32_t answer = editBreak(manager, id);
  const ABreakManager::Break* edited = manager->Find(id);
  flag = edited && edited->flag;
  return answer;
}

void VLegacyLanguageSyntax::RemoveBreakPoint(ICodeEditorDocument* doc, int32_t line) {
  if (ABreakManager* manager = GetDebugger(doc)) manager->aRemoveBreak(DescriptorOf(doc), line);
}

// When false is returned, the output vectors are left untouched.
bool VLegacyLanguageSyntax::GetBreakPoints(ICodeEditorDocument* doc, std::vector<int32_t>& lines,
                                           std::vector<int32_t>& ids, std::vector<bool>& flags) {
  ABreakManager* manager = GetDebugger(doc);
  VCodeDescriptor* descriptor = DescriptorOf(doc);
  if (!manager || !descriptor) return false;
  manager->aGetBreaks(descriptor, lines, ids, flags);
  return true;
}

void VLegacyLanguageSyntax::UpdateBreakPointsLineNumbers(ICodeEditorDocument* doc, const std::vector<int32_t>& ids,
                                                         const std::vector<int32_t>& lines) {
  ABreakManager* manager = GetDebugger(doc);
  if (!manager) return;
  bool changed = false;
  // The two vectors are paired up to the shorter one. The list is saved once, and only if a
  // breakpoint moved.
  for (size_t i = 0; i < ids.size() && i < lines.size(); ++i) changed |= manager->MoveBreak(int16_t(ids[i]), lines[i]);
  if (changed) manager->aSaveBreakList();
}

void VLegacyLanguageSyntax::UpdateCompilerErrors(ICodeEditorDocument* doc) {
  if (!doc) return;
  VLegacyLanguageSyntaxParams* params = ParamsOf(doc);
  VQ7Database* database = DatabaseOf(params);
  VCodeDescriptor* descriptor = params ? params->GetCodeDescriptor() : nullptr;
  IEditorCompilerErrors* compiler = GetEditorCompilerErrors();
  // Every line's error and message is cleared first. This also clears the messages ComputeFolding
  // set, so the later of the two calls decides what is shown.
  if (database && descriptor && compiler && compiler->CanCompile(database)) {
    std::vector<VString> texts;
    std::vector<int32_t> lines;
    std::vector<bool> isError;
    compiler->GetCompilerErrors(database, descriptor, texts, lines, isError);
    for (int32_t i = 0; i < doc->GetLineCount(); ++i) {
      doc->SetLineCompilerError(i, VString());
      doc->SetLineMessage(i, VString());
    }
    for (size_t j = 0; j < texts.size() && j < lines.size() && j < isError.size(); ++j) {
      // Compiler lines count from 1, and 0 means the error is on no line. GetLineOfCodeLine maps a
      // compiler line to an editor line. Errors go to the compiler error and warnings to the
      // message.
      if (lines[j] <= 0) continue;
      const int32_t target = doc->GetLineOfCodeLine(lines[j]);
      if (isError[j]) doc->SetLineCompilerError(target, texts[j]);
      else doc->SetLineMessage(target, texts[j]);
    }
  }
  // The SQL syntax updates its errors even when no compiler is installed.
  if (fSQLSyntax) fSQLSyntax->UpdateCompilerErrors(doc);
}

void VLegacyLanguageSyntax::GotoNextMethodError(ICodeEditorDocument* doc, bool forward) {
  VLegacyLanguageSyntaxParams* params = ParamsOf(doc);
  VQ7Database* database = DatabaseOf(params);
  IEditorCompilerErrors* compiler = GetEditorCompilerErrors();
  // A non-null database implies params is not null, since DatabaseOf answers null for null
  // parameters.
  if (database && compiler && compiler->CanCompile(database))
    compiler->GotoNextMethodError(database, params->GetCodeDescriptor(), forward);
}
