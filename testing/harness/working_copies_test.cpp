// Array and BLOB working copies over variables that method code reads and changes meanwhile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "core/value/formula_utilities.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/operand_reference.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/value_proxies.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/language_harness.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

class WorkingCopies : public ::testing::Test {
 protected:
  VLanguageHarness fHarness;

  VDBLanguageContext* Context() { return fHarness.GetContext(); }

  VRefPtr<VDataSource_variable> Variable(const char* name) {
    return VRefPtr<VDataSource_variable>::Adopt(new VDataSource_variable(Context(), 1, VString(name), kDSOption_Convert));
  }

  std::string Evaluate(const std::string& text) {
    calcrec** formula = wTokenize(nullptr, VString(text), fHarness.GetDatabase(), false, false);
    EXPECT_TRUE(formula) << text;
    VRefPtr<VDataSource> source = VRefPtr<VDataSource>::Adopt(CreateDataSourceFromCalc(Context(), formula, false, 0));
    DisposeFormula(formula);
    ChampVar value;
    EDataSourceError code = source ? source->GetValue(&value) : kDS_NoValue;
    return code == kDS_OK ? DescribeValue(value) : "error " + std::to_string(code);
  }

  void Run(const std::string& name, const std::string& text) {
    ASSERT_TRUE(fHarness.AddMethod(name, text));
    ASSERT_EQ(fHarness.Run(name), 0) << fHarness.ErrorsText();
  }
};

TEST_F(WorkingCopies, ArrayOfAVariable) {
  fHarness.DefineArray("aNums", kCV_LongintArray, 3);
  VRefPtr<VDataSource_variable> whole = Variable("aNums");
  uint32_t stamp = whole->GetStamp();
  {
    VDataSource_array array(Context(), 1, VString("aNums"));
    ASSERT_EQ(array.SetLong(2, 20), kDS_OK);
    // Method code changes the array while the working copy holds it: both see one storage.
    Run("Change", "aNums{3}:=30");
    int32_t value = 0;
    EXPECT_EQ(array.GetLong(3, &value), kDS_OK);
    EXPECT_EQ(value, 30);
  }
  EXPECT_NE(whole->GetStamp(), stamp) << "the element write moved the stamp";
  EXPECT_EQ(Evaluate("aNums{2}"), "20");
  {
    VDataSource_array array(Context(), 1, VString("aNums"));
    ASSERT_EQ(array.AddLong(40), kDS_OK);
    EXPECT_EQ(array.Flush(), kDS_OK);
  }
  EXPECT_EQ(fHarness.Var("aNums"), "array 4");
  EXPECT_EQ(Evaluate("aNums{4}"), "40");

  // A variable of the interpreter may change kind: a number becomes a text array.
  Run("Free", "vFree:=1");
  {
    VDataSource_array array(Context(), 1, VString("vFree"));
    EXPECT_EQ(array.ResizeForKind(5, kCV_Text, 0, false), kDS_OK);
    ASSERT_EQ(array.SetString(5, VString("five")), kDS_OK);
    EXPECT_EQ(array.Flush(), kDS_OK);
  }
  EXPECT_EQ(Evaluate("vFree{5}"), "'five'");
}

// Once an element call has checked the cell, longint elements are read and written directly; every
// other change of the working copy must end that, and a direct write must still bump the stamp.
TEST_F(WorkingCopies, DirectElementAccessFollowsTheCell) {
  fHarness.DefineArray("aDirect", kCV_LongintArray, 3);
  VRefPtr<VDataSource_variable> whole = Variable("aDirect");
  int32_t value = -1;
  {
    VDataSource_array array(Context(), 1, VString("aDirect"));
    ASSERT_EQ(array.GetLong(1, &value), kDS_OK);  // a read: later writes still go the checked way once
    uint32_t stamp = whole->GetStamp();
    for (int32_t i = 0; i <= 3; ++i) ASSERT_EQ(array.SetLong(i, i * 10), kDS_OK);
    EXPECT_EQ(array.SetLong(4, 1), kDS_IndexOutOfRange);
    EXPECT_EQ(array.GetLong(-1, &value), kDS_IndexOutOfRange);
    ASSERT_EQ(array.AddLong(40), kDS_OK);  // grows the cell: the new element is reachable
    ASSERT_EQ(array.SetLong(4, 44), kDS_OK);
    ASSERT_EQ(array.GetLong(4, &value), kDS_OK);
    EXPECT_EQ(value, 44);
    ASSERT_EQ(array.DeleteElements(1, 3), kDS_OK);  // shrinks it: the old bound is gone
    EXPECT_EQ(array.GetLong(2, &value), kDS_IndexOutOfRange);
    EXPECT_EQ(array.SetLong(2, 1), kDS_IndexOutOfRange);
    ASSERT_EQ(array.Flush(), kDS_OK);
    EXPECT_NE(whole->GetStamp(), stamp);
    // After a flush the copy loads again and its writes still count as changes.
    stamp = whole->GetStamp();
    ASSERT_EQ(array.GetLong(1, &value), kDS_OK);
    EXPECT_EQ(value, 44);
    ASSERT_EQ(array.SetLong(0, 5), kDS_OK);
    ASSERT_EQ(array.SetLong(1, 6), kDS_OK);
    ASSERT_EQ(array.Flush(), kDS_OK);
    EXPECT_NE(whole->GetStamp(), stamp) << "direct writes after a flush still bump the stamp";
    // A read-only pass leaves the stamp alone.
    stamp = whole->GetStamp();
    ASSERT_EQ(array.GetLong(0, &value), kDS_OK);
    ASSERT_EQ(array.GetLong(1, &value), kDS_OK);
    ASSERT_EQ(array.Flush(), kDS_OK);
    EXPECT_EQ(whole->GetStamp(), stamp);
  }
  EXPECT_EQ(fHarness.Var("aDirect"), "array 1");
  EXPECT_EQ(Evaluate("aDirect{0}"), "5");
  EXPECT_EQ(Evaluate("aDirect{1}"), "6");

  // A text array never takes the direct way.
  Run("Texts", "ARRAY TEXT(aWords;2)");
  VDataSource_array words(Context(), 1, VString("aWords"));
  EXPECT_EQ(words.SetLong(1, 7), kDS_KindMismatch);
  EXPECT_EQ(words.GetLong(1, &value), kDS_KindMismatch);
}

TEST_F(WorkingCopies, AWriteBackRefusedAfterTheFrameReturned) {
  VRefPtr<VDataSource> local;
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    local = VRefPtr<VDataSource>::Adopt(new VDataSource_variable(Context(), 0, VString("a"), kDSOption_Convert));
  });
  Run("Locals", "ARRAY LONGINT($a;2)\rTest none");
  ASSERT_TRUE(local);
  kelp::GetCurrentErrorContext().Clear();
  {
    VDataSource_array array(local.Get());
    EXPECT_EQ(array.ResizeForKind(1, kCV_Longint, 0, false), kDS_OK);  // nothing loaded: a new array
    EXPECT_EQ(array.Flush(), kDS_NoValue);
    EXPECT_EQ(array.ResizeForKind(1, kCV_Longint, 0, false), kDS_OK);
  }
  EXPECT_FALSE(kelp::GetCurrentErrorContext().IsEmpty()) << "the destructor reported the lost write-back";
  kelp::GetCurrentErrorContext().Clear();
}

TEST_F(WorkingCopies, BlobOfAVariable) {
  ChampVar blob;
  BuildEmptyCV(kCV_Blob, 0, blob);
  fHarness.SetVar("vBlob", blob);
  {
    VDataSource_blob bytes(Context(), 1, VString("vBlob"));
    ASSERT_EQ(bytes.AppendBytes("abc", 3), kDS_OK);
    EXPECT_EQ(bytes.Flush(), kDS_OK);
  }
  EXPECT_EQ(fHarness.Var("vBlob"), "blob 3");
  {
    VDataSource_blob bytes(Context(), 1, VString("vBlob"));
    ASSERT_EQ(bytes.SetBytes(5, "z", 1), kDS_OK);
    char out[6] = {};
    ASSERT_EQ(bytes.GetBytes(0, out, 6), kDS_OK);
    EXPECT_EQ(std::string(out, 6), std::string("abc\0\0z", 6));
    // Method code changes a byte while the working copy holds the BLOB: both see one handle.
    Run("Poke", "vBlob{1}:=66");
    ASSERT_EQ(bytes.GetBytes(0, out, 6), kDS_OK);
    EXPECT_EQ(std::string(out, 6), std::string("aBc\0\0z", 6));
  }
  EXPECT_EQ(fHarness.Var("vBlob"), "blob 6");
}

// Working copies over the run-time operands a command receives: a variable reference, a method
// parameter, a value marked writable (worked on in its own cell); a plain value is no place.
TEST_F(WorkingCopies, OverTheOperandsOfACommand) {
  fHarness.DefineArray("aNums", kCV_LongintArray, 2);
  auto operand = [](runtimeq7Link* link, int32_t n) {
    return reinterpret_cast<champoper_runtime*>(link->fParameters[n - 1]);
  };
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test variable"), [&](runtimeq7Link* link) {
    VDataSource_array array(Context(), operand(link, 1));
    EXPECT_EQ(array.AddLong(30), kDS_OK);
    EXPECT_EQ(array.Flush(), kDS_OK);
  });
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test parameter"), [&](runtimeq7Link* link) {
    VDataSource_blob bytes(Context(), operand(link, 1));
    EXPECT_EQ(bytes.AppendBytes("xy", 2), kDS_OK);
    EXPECT_EQ(bytes.Flush(), kDS_OK);
  });
  Run("Caller", "Test variable(aNums)");
  EXPECT_EQ(fHarness.Var("aNums"), "array 3");
  EXPECT_EQ(Evaluate("aNums{3}"), "30");
  ASSERT_TRUE(fHarness.AddMethod("Bytes", "Test parameter($1)\r$0:=$1"));
  std::vector<ChampVar> parameters(1);
  BuildEmptyCV(kCV_Blob, 0, parameters[0]);
  ASSERT_EQ(fHarness.Run("Bytes", parameters), 0) << fHarness.ErrorsText();
  EXPECT_EQ(fHarness.Result(), "blob 2");

  ChampVar writable;
  BuildEmptyCV(kCV_Blob, 0, writable);
  writable.refmark = 4;
  ChampVar plain;
  BuildEmptyCV(kCV_Longint, 0, plain);
  plain.kind = 9;  // the kind of a variable reference, in a cell that is only a value
  {
    VDataSource_blob bytes(Context(), reinterpret_cast<champoper_runtime*>(&writable));
    EXPECT_EQ(writable.refmark, 0);
    EXPECT_EQ(bytes.AppendBytes("abc", 3), kDS_OK);
    VDataSource_array none(Context(), reinterpret_cast<champoper_runtime*>(&plain));
    EXPECT_EQ(none.GetSource(), nullptr);
    EXPECT_EQ(none.AddLong(1), kDS_KindMismatch);
  }
  EXPECT_EQ(CVGet<int32_t>(writable, kCVOff_BlobSize), 3);
  effcv(writable);
}

}  // namespace
