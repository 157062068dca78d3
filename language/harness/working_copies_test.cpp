// Array and BLOB working copies over variables that method code reads and changes meanwhile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "core/value/formula_utilities.h"
#include "data/value_proxies.h"
#include "language/harness/language_harness.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Each test gets a fresh harness, and with it the context, the database and the variables that the
// helpers below work on.
class WorkingCopies : public ::testing::Test {
 protected:
  VLanguageHarness fHarness;

  VDBLanguageContext* Context() { return fHarness.GetContext(); }

  // The new data source's single reference goes to the caller through Adopt.
  VRefPtr<VDataSource_variable> Variable(const char* name) {
    return VRefPtr<VDataSource_variable>::Adopt(new VDataSource_variable(Context(), 1, VString(name), kDSOption_Convert));
  }

  // Evaluates text as a formula and answers DescribeValue of the result, or "error N" with the
  // data source's code. The formula is disposed before the value is read, so the source must not
  // depend on it after it is created.
  std::string Evaluate(const std::string& text) {
    calcrec** formula = wTokenize(nullptr, VString(text), fHarness.GetDatabase(), false, false);
    EXPECT_TRUE(formula) << text;
    VRefPtr<VDataSource> source = VRefPtr<VDataSource>::Adopt(CreateDataSourceFromCalc(Context(), formula, false, 0));
    DisposeFormula(formula);
    ChampVar value;
    EDataSourceError code = source ? source->GetValue(&value) : kDS_NoValue;
    return code == kDS_OK ? DescribeValue(value) : "error " + std::to_string(code);
  }

  // The ASSERTs return only from this helper, so a failed Run does not stop the calling test. The
  // failure message carries the harness's error text.
  void Run(const std::string& name, const std::string& text) {
    ASSERT_TRUE(fHarness.AddMethod(name, text));
    ASSERT_EQ(fHarness.Run(name), 0) << fHarness.ErrorsText();
  }
};

TEST_F(WorkingCopies, ArrayOfAVariable) {
  fHarness.DefineArray("aNums", kCV_LongintArray, 3);
  VRefPtr<VDataSource_variable> whole = Variable("aNums");
  // The stamp is taken before any write so that a later element write can be detected.
  uint32_t stamp = whole->GetStamp();
  {
    VDataSource_array array(Context(), 1, VString("aNums"));
    // Element 2 is set only through the working copy and is never flushed, yet the formula sees 20
    // once the copy is gone.
    ASSERT_EQ(array.SetLong(2, 20), kDS_OK);
    // Method code changes the array while the working copy holds it: both see one storage.
    Run("Change", "aNums{3}:=30");
    int32_t value = 0;
    EXPECT_EQ(array.GetLong(3, &value), kDS_OK);
    EXPECT_EQ(value, 30);
  }
  // The stamp is checked after the working copy's scope has closed.
  EXPECT_NE(whole->GetStamp(), stamp) << "the element write moved the stamp";
  EXPECT_EQ(Evaluate("aNums{2}"), "20");
  {
    VDataSource_array array(Context(), 1, VString("aNums"));
    // Growing the array from 3 to 4 elements; Flush writes the change back, so the variable then
    // describes itself as "array 4".
    ASSERT_EQ(array.AddLong(40), kDS_OK);
    EXPECT_EQ(array.Flush(), kDS_OK);
  }
  EXPECT_EQ(fHarness.Var("aNums"), "array 4");
  EXPECT_EQ(Evaluate("aNums{4}"), "40");

  // A variable of the interpreter may change kind: a number becomes a text array.
  Run("Free", "vFree:=1");
  {
    VDataSource_array array(Context(), 1, VString("vFree"));
    // The number variable becomes a 5-element text array, which element 5 then stores.
    EXPECT_EQ(array.ResizeForKind(5, kCV_Text, 0, false), kDS_OK);
    ASSERT_EQ(array.SetString(5, VString("five")), kDS_OK);
    EXPECT_EQ(array.Flush(), kDS_OK);
  }
  EXPECT_EQ(Evaluate("vFree{5}"), "'five'");
}

TEST_F(WorkingCopies, AWriteBackRefusedAfterTheFrameReturned) {
  VRefPtr<VDataSource> local;
  // The command runs inside Locals, so the data source is made on $a while that method's frame is
  // still live; once Run returns, the frame is gone.
  fHarness.SetCommand(VLanguageHarness::CommandNumber("Test none"), [&](runtimeq7Link*) {
    local = VRefPtr<VDataSource>::Adopt(new VDataSource_variable(Context(), 0, VString("a"), kDSOption_Convert));
  });
  Run("Locals", "ARRAY LONGINT($a;2)\rTest none");
  ASSERT_TRUE(local);
  // The context is cleared so that the final check sees only what the working copy reports.
  kelp::GetCurrentErrorContext().Clear();
  {
    VDataSource_array array(local.Get());
    EXPECT_EQ(array.ResizeForKind(1, kCV_Longint, 0, false), kDS_OK);  // nothing loaded: a new array
    // The flush is refused with kDS_NoValue because the frame that owned $a has returned.
    EXPECT_EQ(array.Flush(), kDS_NoValue);
    // Resizing again after the refused flush leaves a change unwritten when the copy is destroyed.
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
    // Three bytes appended to the empty BLOB, then flushed, give "blob 3".
    ASSERT_EQ(bytes.AppendBytes("abc", 3), kDS_OK);
    EXPECT_EQ(bytes.Flush(), kDS_OK);
  }
  EXPECT_EQ(fHarness.Var("vBlob"), "blob 3");
  {
    VDataSource_blob bytes(Context(), 1, VString("vBlob"));
    // Writing at offset 5 of a 3-byte BLOB fills offsets 3 and 4 with zero bytes, giving 6 bytes
    // "abc\0\0z".
    ASSERT_EQ(bytes.SetBytes(5, "z", 1), kDS_OK);
    char out[6] = {};
    ASSERT_EQ(bytes.GetBytes(0, out, 6), kDS_OK);
    EXPECT_EQ(std::string(out, 6), std::string("abc\0\0z", 6));
  }
  // This block has no Flush, so the length of 6 reaches the variable when the working copy is
  // destroyed.
  EXPECT_EQ(fHarness.Var("vBlob"), "blob 6");
}

}  // namespace
