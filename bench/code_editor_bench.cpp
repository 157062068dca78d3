// The code editor's language support against the parser alone: every line of a 20,000-line method
// set (parsed, coloured, its kind and fold mark recorded) and the block structure computed once,
// beside the same lines parsed by CParser and nothing more. Both sides parse the same statements on
// the same database with the same language; the ratio is the cost of what the editor adds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/ratio_reporter.h"
#include "components/codeeditor/code_editor_document.h"
#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/editor/legacy_language_syntax.h"
#include "language/syntax/parser/parser.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtask.h"
#include "structure/q7_database.h"
#include "testing/support/core/text/localization_test_host.h"

using kelp::VString;

namespace {

constexpr int kLines = 20000;

const char* const kBlock[] = {
    "// Totals of the lines, with their discounts",
    "If ($count>0)",
    "  $total:=$total+Length($name)*2",
    "Else ",
    "  $total:=0  // nothing yet",
    "End if",
    "For ($i;1;$count)",
    "  While ($left>0)",
    "    $left:=$left-1",
    "  End while",
    "  $label:=\"Line \"+String($i)+\\",
    "  \" of \"+String($count)",
    "End for",
    "Case of",
    "  : ($kind=1)",
    "    $rate:=0.5",
    "  : ($kind=2)",
    "    $rate:=Round($rate*1.2;2)",
    "  Else ",
    "    $rate:=1",
    "End case",
};

VString& MethodText() {
  static VString text = [] {
    VString made;
    for (int i = 0; i < kLines; ++i) {
      if (i) made.AppendUniChar(13);
      made.AppendUTF8(kBlock[i % (sizeof kBlock / sizeof kBlock[0])]);
    }
    return made;
  }();
  return text;
}

VQ7Database* Database() {
  static VQ7Database* database = [] {
    static FixedLocalizationHost host;
    kelp::VTask::GetCurrent();
    const char* resources = std::getenv("Q7_RESOURCES");
    host.UseFolder(kelp::VFilePath(VString(std::string(resources ? resources : "resources") + "/")));
    SetQ7LocalizationHost(&host);
    if (!VLegacyLanguage::sInstance.Init(host.fManager.Get(), true)) std::abort();
    auto* made = new VQ7Database();
    VQ7Database::SetApplicationDatabase(made);
    return made;
  }();
  return database;
}

void SupportObject_SetLinesAndFold(benchmark::State& state) {
  VQ7Database* database = Database();
  VLegacyLanguageSyntax syntax;
  VCodeEditorDocument doc(MethodText());
  auto params = kelp::VRefPtr<VLegacyLanguageSyntaxParams>::Adopt(new VLegacyLanguageSyntaxParams(nullptr, database, nullptr));
  doc.SetSyntaxParams(params.Get());
  syntax.Init(&doc);
  for (auto _ : state) {
    for (int32_t i = 0; i < doc.GetLineCount(); ++i) syntax.SetLine(&doc, i, false);
    syntax.ComputeFolding(&doc);
  }
  benchmark::DoNotOptimize(doc.GetLine(kLines - 1)->kind);
}

// The parser on the same statements: continued lines joined without their backslashes, as SetLine
// hands them to it.
void ParserAlone_SameLines(benchmark::State& state) {
  VQ7Database* database = Database();
  VCodeEditorDocument doc(MethodText());
  std::vector<VString> statements;
  VString pending;
  for (int32_t i = 0; i < doc.GetLineCount(); ++i) {
    VString line;
    doc.GetLineText(i, line);
    if (!line.IsEmpty() && line[line.GetLength() - 1] == u'\\') {
      line.Truncate(line.GetLength() - 1);
      pending.AppendString(line);
      continue;
    }
    pending.AppendString(line);
    statements.push_back(pending);
    pending.Clear();
  }
  CParser parser(true, database, false, nullptr, 0);
  for (auto _ : state) {
    for (const VString& statement : statements) {
      parser.Parse(nullptr, statement, 0, nullptr);
      benchmark::DoNotOptimize(parser.FirstOperKind());
    }
  }
}

}  // namespace

BENCHMARK(SupportObject_SetLinesAndFold)->Unit(benchmark::kMillisecond);
BENCHMARK(ParserAlone_SameLines)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"20,000 lines set and folded", "SupportObject_SetLinesAndFold", "ParserAlone_SameLines"}},
                         "support", "parser");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
