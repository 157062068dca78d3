// Fuzzes the code editor's language support on random methods: every line is set in a random order,
// then the block structure is computed, then lines are changed and set again (continuations made and
// broken, SQL blocks opened and closed) and the structure computed once more. Every line's classes
// must keep one class per character, and the structure must never leave a negative indentation or a
// fold past the end. The input is UTF-8 text (invalid sequences become U+FFFD) split at line ends;
// its first byte seeds the order of the edits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "components/codeeditor/code_editor_document.h"
#include "fuzz/fuzz_language.h"
#include "language/syntax/editor/legacy_language_syntax.h"

namespace {

VQ7Database* gDatabase = nullptr;
VStrataTableProxy* gTable = nullptr;

void CheckDocument(const VCodeEditorDocument& doc) {
  for (int32_t i = 0; i < doc.GetLineCount(); ++i) {
    const VCodeEditorDocument::Line* line = doc.GetLine(i);
    if (line->styles.size() != size_t(line->text.GetLength())) std::abort();
    if (line->indent < 0 || line->foldRange < 0 || i + line->foldRange >= doc.GetLineCount()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LoadLanguageForFuzzing();
  gDatabase = MakeFuzzDatabase(false, &gTable);
  VQ7Database::SetApplicationDatabase(gDatabase);
  CLanguageSyntaxComponent::RegisterComponent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  uint32_t seed = data[0];
  kelp::VString text;
  text.FromUTF8(std::string(reinterpret_cast<const char*>(data + 1), size - 1));

  static VLegacyLanguageSyntax* syntax = [] {
    auto* made = new VLegacyLanguageSyntax();
    made->SetLanguageSyntaxComponent(dynamic_cast<CLanguageSyntaxComponent*>(
        kelp::VComponentManager::RetainComponent(CLanguageSyntaxComponent::kComponentType)));
    return made;
  }();
  VCodeEditorDocument doc(text);
  auto params = kelp::VRefPtr<VLegacyLanguageSyntaxParams>::Adopt(
      new VLegacyLanguageSyntaxParams(nullptr, gDatabase, (seed & 1) ? gTable : nullptr));
  doc.SetSyntaxParams(params.Get());
  syntax->Init(&doc);

  const int32_t count = doc.GetLineCount();
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int32_t i = 0; i < count; ++i) syntax->SetLine(&doc, int32_t(next() % uint32_t(count)), false);
  syntax->ComputeFolding(&doc);
  CheckDocument(doc);

  for (int32_t edits = 0; edits < 4; ++edits) {
    int32_t line = int32_t(next() % uint32_t(count));
    kelp::VString changed;
    doc.GetLineText(line, changed);
    switch (next() % 4) {
      case 0: changed.AppendUniChar(u'\\'); break;
      case 1: if (!changed.IsEmpty()) changed.Truncate(changed.GetLength() - 1); break;
      case 2: changed = kelp::VString("Start SQL"); break;
      default: changed = kelp::VString("End if"); break;
    }
    doc.SetLineText(line, changed);
    syntax->SetLine(&doc, line, false);
    syntax->CheckFolding(&doc, line);
  }
  syntax->ComputeFolding(&doc);
  CheckDocument(doc);

  std::vector<kelp::VString> lines;
  int32_t line = int32_t(next() % uint32_t(count));
  for (int32_t i = line; i < count && i < line + 3; ++i) {
    kelp::VString piece;
    doc.GetLineText(i, piece);
    lines.push_back(piece);
  }
  syntax->TokenizeLine(&doc, line, lines);
  return 0;
}
