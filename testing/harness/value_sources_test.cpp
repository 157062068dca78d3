// Variable, parameter and expression sources over running method code: names resolved at every
// access, element and current-element modes, frames followed and lost, declared parameters, and
// formulas evaluated only when asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "core/value/formula_utilities.h"
#include "language/runtime/astack.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/interpreted_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/q7_pointer.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/tokens/formula.h"
#include "language/syntax/tokens/token_line.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"
#include "testing/harness/language_harness.h"
#include "testing/support/data/source_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

std::string Read(VDataSource* source) {
  ChampVar value;  // borrowed
  EDataSourceError code = source->GetValue(&value);
  return code == kDS_OK ? DescribeValue(value) : "error " + std::to_string(code);
}

using source_tests::Longint;
using source_tests::Text;

const unsigned char* PName(const char* name, std::string& storage) {
  storage = std::string(1, char(std::strlen(name))) + name;
  return reinterpret_cast<const unsigned char*>(storage.data());
}

class ValueSources : public ::testing::Test {
 protected:
  VLanguageHarness fHarness;

  VDBLanguageContext* Context() { return fHarness.GetContext(); }

  VRefPtr<VDataSource_variable> Variable(uint8_t scope, const char* name, uint32_t options = kDSOption_Convert) {
    return VRefPtr<VDataSource_variable>::Adopt(new VDataSource_variable(Context(), scope, VString(name), options));
  }

  VRefPtr<VDataSource_variable> Element(const char* name, int32_t element, uint32_t options = 0) {
    std::string storage;
    return VRefPtr<VDataSource_variable>::Adopt(
        new VDataSource_variable(Context(), 1, PName(name, storage), element, -1, options));
  }

  // The frame numbers of the running methods, outermost first.
  std::vector<uint32_t> Frames() {
    std::vector<uint32_t> frames;
    AStack* stack = Context()->GetContext_interpreted()->GetStack();
    AStack::Entry entry;
    for (int32_t i = 0; stack->GetStackDesc(i, entry); ++i) frames.push_back(entry.fFrameNumber);
    return frames;
  }

  VRefPtr<VDataSource_expression> Expression(const std::string& text, bool errorAsText = false) {
    calcrec** formula = wTokenize(nullptr, VString(text), fHarness.GetDatabase(), false, false);
    EXPECT_TRUE(formula) << text;
    auto* source = new VDataSource_expression(Context(), nullptr, formula, errorAsText, 0);
    DisposeFormula(formula);
    return VRefPtr<VDataSource_expression>::Adopt(source);
  }

  void Run(const std::string& name, const std::string& text, const std::vector<ChampVar>& parameters = {}) {
    ASSERT_TRUE(fHarness.AddMethod(name, text));
    ASSERT_EQ(fHarness.Run(name, parameters), 0) << fHarness.ErrorsText();
  }
};

TEST_F(ValueSources, ProcessAndInterprocessVariablesByName) {
  Run("Setup", "vNum:=5\r<>vShared:=\"all\"");
  VRefPtr<VDataSource_variable> process = Variable(1, "vNum");
  VRefPtr<VDataSource_variable> shared = Variable(2, "vShared");
  EXPECT_EQ(Read(process.Get()), "5r");
  EXPECT_EQ(Read(shared.Get()), "'all'");
  EXPECT_TRUE(process->CanChangeKind());
  // An undeclared variable takes the kind written; the stamp moves with the value.
  uint32_t stamp = process->GetStamp();
  EXPECT_EQ(process->SetLong(8), kDS_OK);
  EXPECT_EQ(fHarness.Var("vNum"), "8");
  EXPECT_NE(process->GetStamp(), stamp);
  stamp = process->GetStamp();
  process->TouchStamp();
  EXPECT_NE(process->GetStamp(), stamp);
  EXPECT_EQ(shared->SetString(VString("changed")), kDS_OK);
  EXPECT_EQ(fHarness.Var("<>vShared"), "'changed'");
  // The name is resolved at every access: the source follows a variable made after it.
  VRefPtr<VDataSource_variable> later = Variable(1, "vLater");
  EXPECT_EQ(Read(later.Get()), "error -1");
  EXPECT_EQ(later->GetValueKind(), kCV_Undefined);
  EXPECT_EQ(later->GetStamp(), 0u);
  Run("Make", "vLater:=1");
  EXPECT_EQ(Read(later.Get()), "1r");
  // Dimming is kept with the variable.
  EXPECT_FALSE(process->IsDimmed());
  process->SetDimmed(true);
  EXPECT_TRUE(process->IsDimmed());
  EXPECT_TRUE(Variable(1, "vNum")->IsDimmed());
  // A name given as a string becomes at most 255 bytes of token, cut at a character boundary.
  std::string utf8 = "v" + std::string(253, 'x') + "\xC3\xA9";  // 256 bytes: the é does not fit
  VRefPtr<VDataSource_variable> cut = Variable(1, utf8.c_str());
  vardef definition;
  cut->GetVarDef(definition);
  EXPECT_EQ(definition.name[0], 254);
  // A clone is bound to the same place.
  VRefPtr<VDataSource> clone = VRefPtr<VDataSource>::Adopt(process->Clone());
  EXPECT_EQ(Read(clone.Get()), "8");
  calcrec** formula = process->CreateFormula();
  ASSERT_NE(formula, nullptr);
  DisposeFormula(formula);
}

TEST_F(ValueSources, ElementsAndTheCurrentElement) {
  fHarness.DefineArray("aNums", kCV_LongintArray, 6);
  Run("Fill", "aNums{3}:=30\raNums{5}:=50\raNums:=3");
  VRefPtr<VDataSource_variable> current = Element("aNums", -2);
  VRefPtr<VDataSource_variable> fifth = Element("aNums", 5);
  VRefPtr<VDataSource_variable> whole = Variable(1, "aNums", 0);
  EXPECT_TRUE(current->IsCurrentElement());
  EXPECT_EQ(Read(current.Get()), "30");
  EXPECT_EQ(Read(fifth.Get()), "50");
  EXPECT_EQ(current->GetValueKind(), kCV_Longint);
  EXPECT_FALSE(current->CanChangeKind()) << "an element never changes kind";
  // The current element follows the array.
  Run("Move", "aNums:=5");
  EXPECT_EQ(Read(current.Get()), "50");
  // The longint 4 written to the whole array makes element 4 current, elements unchanged.
  uint32_t stamp = whole->GetStamp();
  EXPECT_EQ(whole->SetLong(4), kDS_OK);
  EXPECT_EQ(fHarness.Var("aNums"), "array 6");
  EXPECT_EQ(Read(current.Get()), "0") << "element 4 is current";
  EXPECT_EQ(Read(fifth.Get()), "50");
  // An element written in place keeps the variable's stamp.
  EXPECT_EQ(fifth->SetLong(55), kDS_OK);
  EXPECT_EQ(whole->GetStamp(), stamp);
  EXPECT_EQ(Read(fifth.Get()), "55");
  // Another kind into a longint element: refused, or converted with 0x4 when it converts (a real
  // does, a text does not).
  ChampVar text = Text("12");
  EXPECT_EQ(fifth->SetValue(text, 0), kDS_KindMismatch);
  EXPECT_EQ(fifth->SetValue(text, kDSOption_Convert), kDS_KindMismatch);
  effcv(text);
  ChampVar real;
  BuildEmptyCV(kCV_Real, 0, real);
  CVSet<double>(real, kCVOff_Payload, 12.0);
  EXPECT_EQ(fifth->SetValue(real, 0), kDS_KindMismatch);
  EXPECT_EQ(fifth->SetValue(real, kDSOption_Convert), kDS_OK);
  EXPECT_EQ(Read(fifth.Get()), "12");
  // Out of range, and elements of what is no array.
  EXPECT_EQ(Read(Element("aNums", 7).Get()), "error -7");
  EXPECT_EQ(Element("aNums", 7)->SetLong(1), kDS_IndexOutOfRange);
  Run("Plain", "vPlain:=1");
  EXPECT_EQ(Read(Element("vPlain", 1).Get()), "error -2");
  EXPECT_EQ(Element("vMissing", 1)->SetLong(1), kDS_NoValue);
  // Pointers: a fixed element, the current element of an array, none for a non-array.
  VRefPtr<VQ7Pointer> pointer = VRefPtr<VQ7Pointer>::Adopt(current->RetainSourcePointer());
  ASSERT_TRUE(pointer);
  uint8_t scope = 0;
  VString name;
  int32_t index = 0, index2 = 0, frame = 0;
  ASSERT_TRUE(pointer->ResolveVariablePointer(scope, name, index, index2, frame));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(frame, int32_t(Context()->GetContextNumber()));
  EXPECT_EQ(Element("vPlain", -2)->RetainSourcePointer(), nullptr);
  // A source made from that pointer reads the same element.
  VRefPtr<VDataSource_variable> pointed =
      VRefPtr<VDataSource_variable>::Adopt(new VDataSource_variable(Context(), pointer.Get(), 0));
  EXPECT_EQ(Read(pointed.Get()), "0");
}

TEST_F(ValueSources, ElementKinds) {
  struct Case {
    uint8_t arrayKind;
    uint8_t elementKind;
  } cases[] = {{kCV_RealArray, kCV_Real},       {kCV_IntegerArray, kCV_Integer}, {kCV_LongintArray, kCV_Longint},
               {kCV_DateArray, kCV_Date},       {kCV_BooleanArray, kCV_Boolean},
               {kCV_TimeArray, kCV_Time},       {kCV_UnicodeArray, kCV_Unicode}, {kCV_ObjectArray, kCV_Object},
               {kCV_PointerArray, kCV_Pointer}, {kCV_PictureArray, kCV_Picture}, {kCV_BlobArray, kCV_Blob}};
  for (const Case& c : cases) {
    fHarness.DefineArray("aKind", c.arrayKind, 2);
    int16_t length = -1;
    EXPECT_EQ(Element("aKind", 1)->GetValueKind(&length), c.elementKind) << int(c.arrayKind);
    EXPECT_EQ(length, 0);
  }
  // Text arrays follow the language's Unicode mode.
  fHarness.DefineArray("aTexts", kCV_TextArray, 2);
  EXPECT_EQ(Element("aTexts", 1)->GetValueKind(), kCV_Unicode);
  int16_t length = 0;
  EXPECT_EQ(Element("aMissing", 1)->GetValueKind(&length), kCV_Undefined);
  EXPECT_EQ(length, 0);
}

TEST_F(ValueSources, LocalsFollowTheirFrame) {
  std::vector<std::string> seen;
  VRefPtr<VDataSource> kept;
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    // Locals are named without their "$".
    VRefPtr<VDataSource_variable> local = Variable(0, "v");
    seen.push_back(Read(local.Get()));
    std::vector<uint32_t> frames = Frames();
    ASSERT_EQ(frames.size(), 2u);
    // The caller's frame: its local of the same name.
    local->Recompute(frames[0]);
    EXPECT_EQ(local->GetFrame(), frames[0]);
    seen.push_back(Read(local.Get()));
    EXPECT_EQ(local->SetLong(11), kDS_OK);
    // A pointer names the frame it was taken in.
    VRefPtr<VQ7Pointer> pointer = VRefPtr<VQ7Pointer>::Adopt(Variable(0, "v")->RetainSourcePointer());
    uint8_t scope = 1;
    VString name;
    int32_t index = 0, index2 = 0, frame = 0;
    ASSERT_TRUE(pointer && pointer->ResolveVariablePointer(scope, name, index, index2, frame));
    EXPECT_EQ(uint32_t(frame), frames[1]);
    // Frame 0 and frames that do not exist change nothing.
    local->Recompute(0);
    local->Recompute(999999);
    EXPECT_EQ(local->GetFrame(), frames[0]);
    kept = VRefPtr<VDataSource>::Adopt(local->Clone());
  });
  ASSERT_TRUE(fHarness.AddMethod("Callee", "$v:=2\rTest none"));
  Run("Caller", "$v:=1\rCallee\r$0:=$v");
  EXPECT_EQ(seen, (std::vector<std::string>{"2r", "1r"}));
  EXPECT_EQ(fHarness.Result(), "11");
  // Once the frame has returned, the local is gone.
  ASSERT_TRUE(kept);
  EXPECT_EQ(Read(kept.Get()), "error -1");
  EXPECT_EQ(kept->SetLong(1), kDS_NoValue);
}

TEST_F(ValueSources, ParametersOfARunningMethod) {
  VRefPtr<VDataSource_contextParameter> byFrame;
  std::vector<std::string> seen;
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link* link) {
    calcblock* block = link->fBlock;
    auto parameter = [&](int32_t n) {
      return VRefPtr<VDataSource_parameter>::Adopt(new VDataSource_parameter(block, n, kDSOption_Convert));
    };
    if (!byFrame) {
      // Parameter 3 of two, and negative numbers, are no parameter.
      for (int32_t n : {3, -1}) {
        EXPECT_EQ(Read(parameter(n).Get()), "error -1");
        EXPECT_EQ(parameter(n)->SetLong(1), kDS_NoValue);
        EXPECT_FALSE(parameter(n)->CanChangeKind());
      }
      // An undeclared longint takes a text.
      EXPECT_TRUE(parameter(1)->CanChangeKind());
      EXPECT_EQ(parameter(1)->SetString(VString("text now")), kDS_OK);
      seen.push_back(Read(parameter(1).Get()));
      // Redefined: a picture that does not convert becomes the longint 0; a longint is only declared.
      EXPECT_EQ(parameter(2)->Redefine(kCV_Longint, 0), kDS_OK);
      seen.push_back(Read(parameter(2).Get()));
      EXPECT_FALSE(parameter(2)->CanChangeKind());
      ASSERT_EQ(parameter(2)->SetLong(7), kDS_OK);
      EXPECT_EQ(parameter(2)->Redefine(kCV_Longint, 0), kDS_OK);
      seen.push_back(Read(parameter(2).Get()));
      EXPECT_EQ(parameter(2)->Redefine(kCV_LongintArray, 0), kDS_Invalid);
      EXPECT_EQ(parameter(7)->Redefine(kCV_Longint, 0), kDS_NoValue);
      // A declared parameter keeps its kind: a text is refused; a real without 0x4 too, converted
      // with it.
      ChampVar text = Text("12");
      EXPECT_EQ(parameter(2)->SetValue(text, kDSOption_Convert), kDS_KindMismatch);
      effcv(text);
      ChampVar real;
      BuildEmptyCV(kCV_Real, 0, real);
      CVSet<double>(real, kCVOff_Payload, 12.0);
      EXPECT_EQ(parameter(2)->SetValue(real, 0), kDS_KindMismatch);
      EXPECT_EQ(parameter(2)->SetValue(real, kDSOption_Convert), kDS_OK);
      seen.push_back(Read(parameter(2).Get()));
      byFrame = VRefPtr<VDataSource_contextParameter>::Adopt(
          new VDataSource_contextParameter(Context(), Frames().back(), 2, kDSOption_Convert));
      seen.push_back(Read(byFrame.Get()));
      calcrec** formula = parameter(2)->CreateFormula();
      EXPECT_NE(formula, nullptr);
      DisposeFormula(formula);
    } else {
      byFrame->Recompute(Frames().back());
      seen.push_back(Read(byFrame.Get()));
    }
  });
  ChampVar picture;
  BuildEmptyCV(kCV_Picture, 0, picture);
  CVSet<kelp::VPicture*>(picture, kCVOff_Payload, new kelp::VPicture("pic"));
  std::vector<ChampVar> parameters = {Longint(1), picture};
  Run("Take", "Test none\r$0:=$2", parameters);
  for (ChampVar& p : parameters) effcv(p);
  EXPECT_EQ(fHarness.Result(), "12");
  // The frame has returned: the source reads nothing until it is given a live frame.
  EXPECT_EQ(Read(byFrame.Get()), "error -1");
  EXPECT_EQ(byFrame->SetLong(1), kDS_NoValue);
  std::vector<ChampVar> again = {Longint(5), Longint(6)};
  Run("TakeAgain", "Test none", again);
  EXPECT_EQ(seen, (std::vector<std::string>{"'text now'", "0", "7", "12", "12", "6"}));
}

TEST_F(ValueSources, ExpressionsEvaluateWhenAsked) {
  Run("Setup", "vCount:=0\rvSet:=0");
  ASSERT_TRUE(fHarness.AddMethod("Bump", "vCount:=vCount+1\r$0:=vCount"));
  VRefPtr<VDataSource_expression> bump = Expression("Bump");
  EXPECT_EQ(bump->GetStamp(), 0u);
  EXPECT_EQ(Read(bump.Get()), "1r");
  EXPECT_EQ(Read(bump.Get()), "1r");
  EXPECT_EQ(bump->GetStamp(), 1u);
  EXPECT_EQ(fHarness.Var("vCount"), "1r");
  bump->TouchStamp();
  bump->TouchStamp();
  EXPECT_EQ(bump->GetStamp(), 3u);
  EXPECT_EQ(fHarness.Var("vCount"), "3r");
  EXPECT_EQ(bump->SetLong(1), kDS_NotAssignable);
  EXPECT_FALSE(bump->CanChangeValue());
  // An assignment has no value, and assigns at each evaluation.
  VRefPtr<VDataSource_expression> assign = Expression("vSet:=vSet+1");
  EXPECT_EQ(Read(assign.Get()), "undefined");
  assign->Recompute(0);
  EXPECT_EQ(fHarness.Var("vSet"), "2r");
  // Errors: kept silent, the number kept, the text given as value when asked.
  VRefPtr<VDataSource_expression> silent = Expression("1 *+ 2");
  VRefPtr<VDataSource_expression> shown = Expression("1 *+ 2", true);
  EXPECT_EQ(Read(silent.Get()), "undefined");
  EXPECT_EQ(silent->GetLastExecutionError(), 12);
  VString text;
  GetExpressionErrorText(12, text);
  EXPECT_EQ(Read(shown.Get()), "'" + text.ToUTF8() + "'");
  EXPECT_EQ(text.ToUTF8().substr(text.ToUTF8().size() - 2), "12");
  VString described;
  EXPECT_EQ(shown->GetLastExecutionError(&described), 12);
  EXPECT_EQ(described.ToUTF8(), text.ToUTF8());
  EXPECT_EQ(bump->GetLastExecutionError(&described), 0);
  EXPECT_TRUE(described.IsEmpty());
  EXPECT_TRUE(fHarness.Errors().empty());
  // One token, or more.
  champoper token;
  EXPECT_TRUE(Expression("vCount")->GetExpressionAsSingleToken(token));
  EXPECT_EQ(token.kind, kToken_ProcessVariable);
  EXPECT_FALSE(Expression("vCount+1")->GetExpressionAsSingleToken(token));
  // A clone starts unevaluated.
  VRefPtr<VDataSource> clone = VRefPtr<VDataSource>::Adopt(bump->Clone());
  EXPECT_EQ(clone->GetStamp(), 0u);
  EXPECT_EQ(Read(clone.Get()), "4r");
}

TEST_F(ValueSources, ExpressionsInAFrameThatReturns) {
  VRefPtr<VDataSource_expression> inFrame;
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    inFrame = Expression("$local*2");
    inFrame->SetEvaluateInStackFrame(Frames().back());
    EXPECT_EQ(Read(inFrame.Get()), "10r");
    // Frame 0: the current block.
    VRefPtr<VDataSource_expression> current = Expression("$local+1");
    current->SetEvaluateInStackFrame(0);
    EXPECT_EQ(Read(current.Get()), "6r");
  });
  Run("Frame", "$local:=5\rTest none");
  ASSERT_TRUE(inFrame);
  EXPECT_EQ(inFrame->GetStamp(), 1u);
  // The frame has returned: nothing is evaluated, the value is gone, the stamp still moves.
  inFrame->TouchStamp();
  EXPECT_EQ(Read(inFrame.Get()), "undefined");
  EXPECT_EQ(inFrame->GetStamp(), 2u);
  EXPECT_EQ(inFrame->GetLastExecutionError(), 0);
}

}  // namespace
