// Formulas reduced to the sources they name, read and written for real, and formulas evaluated with
// their errors silenced.
#include <gtest/gtest.h>

#include <string>

#include "core/value/champvar.h"
#include "core/value/formula_utilities.h"
#include "core/value/values_json.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/operand_reference.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "process/q7_task.h"
#include "testing/harness/language_harness.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Every test starts from the state SetUp leaves: vTotal is 7, aList holds 20, 30 and 50 at
// elements 2, 3 and 5 with element 3 current, i is 1, pV points at vTotal, and oItem holds name
// "x".
class FormulaSources : public ::testing::Test {
 protected:
  VLanguageHarness fHarness;

  void SetUp() override {
    ASSERT_TRUE(fHarness.AddMethod("Identity", "$0:=$1"));
    fHarness.DefineArray("aList", kCV_LongintArray, 10);
    kelp::VJSONValue json;
    ASSERT_EQ(kelp::VJSONImporter::ParseUTF8("{\"name\":\"x\"}", json), kelp::VE_OK);
    ChampVar object;
    VJSONValueToCV_uninitialized(json, object, 0);
    fHarness.SetVar("oItem", object);
    effcv(object);
    // Method lines here are separated by carriage returns.
    ASSERT_TRUE(fHarness.AddMethod("Setup",
                                   "vTotal:=7\r"
                                   "aList{5}:=50\r"
                                   "aList{3}:=30\r"
                                   "aList{2}:=20\r"
                                   "aList:=3\r"
                                   "i:=1\r"
                                   "pV:=->vTotal\r"));
    ASSERT_EQ(fHarness.Run("Setup"), 0) << fHarness.ErrorsText();
  }

  calcrec** Tokens(const std::string& text) {
    calcrec** line = wTokenize(nullptr, VString(text), fHarness.GetDatabase(), false, false);
    EXPECT_TRUE(line) << text;
    return line;
  }

  // The source of text in the harness's context (or in its innermost frame).
  VRefPtr<VDataSource> Source(const std::string& text, bool inFrame = false, bool errorTextAsValue = false) {
    // The token line is freed as soon as the source exists; the reads and writes that follow work
    // without it. The source's reference is adopted, so the returned pointer releases it.
    calcrec** line = Tokens(text);
    VDataSource* source = inFrame ? CreateDataSourceFromCalcInContext(fHarness.GetContext(), line, errorTextAsValue, 0, 0)
                                  : CreateDataSourceFromCalc(fHarness.GetContext(), line, errorTextAsValue, 0);
    DisposeFormula(line);
    return VRefPtr<VDataSource>::Adopt(source);
  }
};

std::string Read(VDataSource* source) {
  // The value is not disposed after it is described.
  ChampVar value;  // borrowed
  EDataSourceError code = source->GetValue(&value);
  return code == kDS_OK ? DescribeValue(value) : "error " + std::to_string(code);
}

TEST_F(FormulaSources, ReduceToTheSourceNamedAndReadAndWriteThroughIt) {
  struct Case {
    const char* formula;
    const char* kind;        // the class of the source made
    const char* value;       // read through it
    int32_t write;           // written through it (0: no write)
    EDataSourceError writeCode;
    const char* variable;    // the variable that then holds ...
    const char* after;       // ... this
  } cases[] = {
      {"vTotal", "variable", "7r", 8, kDS_OK, "vTotal", "8"},
      {"aList{5}", "element", "50", 55, kDS_OK, "aList{5}", "55"},
      {"aList{aList}", "element", "30", 33, kDS_OK, "aList{3}", "33"},
      {"aList{i+1}", "element", "20", 22, kDS_OK, "aList{2}", "22"},
      {"pV->", "pointer", "8", 9, kDS_OK, "vTotal", "9"},
      {"oItem.name", "member", "'x'", 4, kDS_OK, "oItem.name", "4r"},
      {"vTotal+1", "expression", "10r", 4, kDS_NotAssignable, "vTotal", "9"},
      {"Identity(vTotal)", "expression", "9", 0, kDS_OK, "vTotal", "9"},
      {"(pV)->", "expression", "9", 0, kDS_OK, "vTotal", "9"},
      // No record is current: the field reads the empty value of its kind, a write is ignored.
      {"[Customers]Name", "field", "''", 0, kDS_OK, "vTotal", "9"},
  };
  // The cases share state and run in order: writing 8 to vTotal means pV-> reads 8, its write of 9
  // means vTotal+1 reads 10r, and the refused write of 4 leaves vTotal at 9 for the rest of the
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    VRefPtr<VDataSource> source = Source(c.formula);
    ASSERT_TRUE(source);
    // The first class that matches names the kind.
    std::string kind = dynamic_cast<VDataSource_variable*>(source.Get())     ? "variable"
                       : dynamic_cast<VDataSource_element*>(source.Get())    ? "element"
                       : dynamic_cast<VDataSource_pointer*>(source.Get())    ? "pointer"
                       : dynamic_cast<VDataSource_ds*>(source.Get())         ? "member"
                       : dynamic_cast<VDataSource_expression*>(source.Get()) ? "expression"
                       : dynamic_cast<VDataSource_field*>(source.Get())      ? "field"
                                                                              : "other";
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(Read(source.Get()), c.value);
    if (c.write) {
      // Through aList{aList} the current element 3 is read (30) and written (33); through
      // aList{i+1} element 2 is read (20) and written (22).
      EXPECT_EQ(source->SetLong(c.write), c.writeCode);
    }
    // Each case adds its own method, named after the formula, which returns the variable so the
    // write can be checked from the language side.
    ASSERT_TRUE(fHarness.AddMethod(std::string("Check") + c.formula, std::string("$0:=") + c.variable));
    ASSERT_EQ(fHarness.Run(std::string("Check") + c.formula), 0) << fHarness.ErrorsText();
    EXPECT_EQ(fHarness.Result(), c.after);
  }
  // The element sources keep what designates the element.
  VRefPtr<VDataSource> constant = Source("aList{5}");
  // The static casts rely on the kinds checked in the loop above: a constant index is kept as 5,
  // aList{aList} as the current element, and i+1 as its own index source.
  EXPECT_EQ(static_cast<VDataSource_element*>(constant.Get())->GetFixedIndex(), 5);
  VRefPtr<VDataSource> current = Source("aList{aList}");
  EXPECT_EQ(static_cast<VDataSource_element*>(current.Get())->GetIndexingMode(), VDataSource_element::kCurrentElement);
  VRefPtr<VDataSource> computed = Source("aList{i+1}");
  EXPECT_TRUE(static_cast<VDataSource_element*>(computed.Get())->GetIndexSource());
}

TEST_F(FormulaSources, FailuresGiveNullOrExpressions) {
  // A null token line gives no source.
  EXPECT_FALSE(CreateDataSourceFromCalc(fHarness.GetContext(), nullptr, false, 0));
  calcrec** line = Tokens("vTotal");
  // The cast picks the overload taking a language context, here a null one, which also gives no
  // source.
  EXPECT_FALSE(CreateDataSourceFromCalc(static_cast<VDBLanguageContext*>(nullptr), line, false, 0));
  DisposeFormula(line);
  // A pointer that is no pointer, an element out of range, a call's result dereferenced: sources
  // are made, and their reads report the failure.
  for (const char* text : {"vTotal->", "aList{99}", "Identity(vTotal)->"}) {
    SCOPED_TRACE(text);
    VRefPtr<VDataSource> source = Source(text);
    ASSERT_TRUE(source);
    ChampVar value;
    // Each read reports its failure rather than giving a value.
    EXPECT_NE(source->GetValue(&value), kDS_OK);
  }
  // With the error's text as value, a read that raises gives the text.
  VRefPtr<VDataSource> source = Source("vTotal/aMissing{2}", false, true);
  ChampVar value;
  EXPECT_EQ(source->GetValue(&value), kDS_OK);
  EXPECT_EQ(value.kind, kCV_Unicode);
  EXPECT_NE(static_cast<VDataSource_expression*>(source.Get())->GetLastError(), 0);
}

TEST_F(FormulaSources, LocalsAndParametersOfAFrame) {
  std::string seen;
  // The command is replaced by this callback, which runs while InFrame is executing, so sources
  // made in the innermost frame see its local ($local=5) and its parameter ($1=30).
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    VRefPtr<VDataSource> local = Source("$local", true);
    VRefPtr<VDataSource> parameter = Source("$1", true);
    VRefPtr<VDataSource> sum = Source("$local+$1", true);
    ASSERT_TRUE(local && parameter && sum);
    EXPECT_TRUE(dynamic_cast<VDataSource_variable*>(local.Get()));
    EXPECT_TRUE(dynamic_cast<VDataSource_parameter*>(parameter.Get()));
    EXPECT_TRUE(dynamic_cast<VDataSource_expression*>(sum.Get()));
    seen = Read(local.Get()) + " " + Read(parameter.Get()) + " " + Read(sum.Get());
    // These writes change the running frame: the method's last line then adds 6 and 40, giving 46.
    EXPECT_EQ(local->SetLong(6), kDS_OK);
    EXPECT_EQ(parameter->SetLong(40), kDS_OK);
  });
  ASSERT_TRUE(fHarness.AddMethod("InFrame", "$local:=5\rTest none\r$0:=$local+$1"));
  std::vector<ChampVar> parameters(1);
  // The single parameter is built as the longint 30.
  BuildEmptyCV(kCV_Longint, 0, parameters[0]);
  CVSet<int32_t>(parameters[0], kCVOff_Payload, 30);
  ASSERT_EQ(fHarness.Run("InFrame", parameters), 0) << fHarness.ErrorsText();
  EXPECT_EQ(seen, "5r 30 35r");
  EXPECT_EQ(fHarness.Result(), "46");
}

TEST_F(FormulaSources, EvaluationKeepsErrorsSilentAndRestoresEverything) {
  auto process = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  // A task is made current so the error disabler has a process to count in and trace setting to
  // save; it is cleared again before the last part.
  SetCurrentQ7Task(process.Get());
  VDBLanguageContext* context = fHarness.GetContext();
  context->SetOnErrorCallback(VString("Handler"));
  context->SetOnErrorCallbackEnabled(false);
  // 7 is set as the trace byte so that its restoration is seen as 1.
  process->SetCloseTraceBeforePluginCalls(7);

  calcrec** raising = Tokens("aList{99}");
  ChampVar result;
  // The raising evaluation returns an error number and the following one a value, but no error
  // method runs for either.
  int16_t error = wEvalExpression(context, nullptr, raising, &result);
  EXPECT_NE(error, 0);
  effcv(result);
  calcrec** fine = Tokens("vTotal*2");
  EXPECT_EQ(wEvalExpression(context, nullptr, fine, &result), 0);
  EXPECT_EQ(DescribeValue(result), "14r");
  effcv(result);
  EXPECT_TRUE(fHarness.Errors().empty()) << "no error method ran";

  VString name;
  // After both evaluations, the callback name, its disabled state, the context's error, the
  // disabler depth and the trace setting are all as they were before.
  context->GetOnErrorCallback(name);
  EXPECT_EQ(name.ToUTF8(), "Handler");
  EXPECT_FALSE(context->IsOnErrorCallbackEnabled());
  EXPECT_EQ(context->GetError(), 0);
  EXPECT_EQ(process->GetErrorDisablerDepth(), 0);
  EXPECT_EQ(process->GetCloseTraceBeforePluginCalls(), 1) << "the trace byte comes back as a boolean";

  // Nested guards restore in order.
  process->SetCloseTraceBeforePluginCalls(0);
  {
    // Each guard adds one to the disabler depth; inside a guard the callback name is empty and the
    // trace setting is 0, and leaving a guard brings back what was set when it began: "Inner" and
    // 1 for the inner one, "Handler", disabled and 0 for the outer.
    StLanguageContextErrorDisabler outer(context);
    EXPECT_EQ(process->GetErrorDisablerDepth(), 1);
    EXPECT_TRUE(context->IsOnErrorCallbackEnabled());
    context->SetOnErrorCallback(VString("Inner"));
    process->SetCloseTraceBeforePluginCalls(1);
    {
      StLanguageContextErrorDisabler inner(context);
      EXPECT_EQ(process->GetErrorDisablerDepth(), 2);
      EXPECT_EQ(process->GetCloseTraceBeforePluginCalls(), 0);
      context->GetOnErrorCallback(name);
      EXPECT_EQ(name.ToUTF8(), "");
    }
    EXPECT_EQ(process->GetErrorDisablerDepth(), 1);
    EXPECT_EQ(process->GetCloseTraceBeforePluginCalls(), 1);
    context->GetOnErrorCallback(name);
    EXPECT_EQ(name.ToUTF8(), "Inner");
  }
  EXPECT_EQ(process->GetErrorDisablerDepth(), 0);
  EXPECT_EQ(process->GetCloseTraceBeforePluginCalls(), 0);
  context->GetOnErrorCallback(name);
  EXPECT_EQ(name.ToUTF8(), "Handler");
  EXPECT_FALSE(context->IsOnErrorCallbackEnabled());
  SetCurrentQ7Task(nullptr);

  // Outside a language process only the context changes.
  EXPECT_NE(wEvalExpression(context, nullptr, raising, &result), 0);
  effcv(result);
  // The overload taking a null link returns 0 and leaves the result undefined.
  EXPECT_EQ(wEvalExpression(static_cast<cctLink*>(nullptr), fine, &result), 0) << "no process: nothing to run";
  EXPECT_EQ(result.kind, kCV_Undefined);
  DisposeFormula(raising);
  DisposeFormula(fine);
}

TEST_F(FormulaSources, VariableDefinitions) {
  // The reference is filled field by field at its offsets: scope 2, indices 4 and 6, frame 12.
  champoper_runtime reference{};
  reference.kind = kRef_Variable;
  RefSet<uint8_t>(reference, kRefOff_VarScope, 2);
  RefSet<int32_t>(reference, kRefOff_VarIndex, 4);
  RefSet<int32_t>(reference, kRefOff_VarIndex2, 6);
  RefSet<uint32_t>(reference, kRefOff_VarFrame, 12);
  // A length byte of 3 followed by "abc"; the four bytes are copied into the reference's name.
  const char name[] = "\003abc";
  std::memcpy(reinterpret_cast<char*>(&reference) + kRefOff_VarName, name, 4);
  vardef definition{}, copy{};
  uint32_t frame = 0;
  // GetVarDef copies index, second index and scope into the definition and hands back the frame.
  ASSERT_TRUE(GetVarDef(&reference, &definition, &frame));
  EXPECT_EQ(definition.index, 4);
  EXPECT_EQ(definition.index2, 6);
  EXPECT_EQ(definition.scope, 2);
  EXPECT_EQ(frame, 12u);
  reference.kind = kRef_Variable9;
  ASSERT_TRUE(GetVarDef(&reference, &definition, &frame));
  EXPECT_EQ(definition.index2, -1) << "a parser's reference has no second index";
  definition.flags = 9;
  // copy_vardef carries the name, the flags and the index.
  copy_vardef(definition, copy);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.name + 1), copy.name[0]), "abc");
  EXPECT_EQ(copy.flags, 9);
  EXPECT_EQ(copy.index, 4);
  reference.kind = kRef_Field;
  // A field reference or a null reference gives no definition.
  EXPECT_FALSE(GetVarDef(&reference, &definition, &frame));
  EXPECT_FALSE(GetVarDef(nullptr, &definition, &frame));
}

}  // namespace
