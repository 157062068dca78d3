// The variable table: names by hash and collator order, kinds, frozen kinds, the Unicode policy and stamps.
#include "language/runtime/variables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/value/conversions.h"
#include "platform/basalt/vcollator.h"
#include "testing/support/core/value/cell_test_fixture.h"

namespace {

// Each test gets its own pair of tables from SetUp: fTable without the Unicode policy and fUnicode
// with it. Both share one collator, so case rules are the same in every lookup.
class VariablesTest : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    fCollator = kelp::VCollator::Create("en");
    // A fatal failure in SetUp stops the test body, so the later dereferences of fCollator need no
    // check of their own.
    ASSERT_NE(fCollator, nullptr);
    fTable = new VQ7Variables(false);
    fUnicode = new VQ7Variables(true);
  }
  void TearDown() override {
    // The table destructor is protected, so the fixture gives up its references through Release
    // and never calls delete.
    fTable->Release();
    fUnicode->Release();
    fCollator->Release();
    CellTest::TearDown();
  }

  // The value is taken by copy and disposed after SetValue. No test passes kSetValueTakePayload,
  // so the table never owns this payload and disposing it here is the caller's duty.
  int32_t Set(VQ7Variables* table, const char* name, ChampVar value, uint32_t options = 0) {
    int32_t status = table->SetValue(fCollator, kelp::VString(name), &value, options, nullptr, nullptr);
    DisposeCV(value);
    return status;
  }
  // Reads only the stamp. stamp starts at 0 and GetValue also clears it on a miss, so a missing
  // name reads as 0, while a new variable starts at 1.
  uint32_t Stamp(const char* name) {
    uint32_t stamp = 0;
    ChampVar out;
    fTable->GetValue(fCollator, kelp::VString(name), &out, nullptr, nullptr, &stamp);
    return stamp;
  }
  ChampVar* Cell(VQ7Variables* table, const char* name) {
    return table->GetVariableAttributedValue(fCollator, kelp::VString(name));
  }
  // A short string payload: a length byte, then the bytes.
  static ChampVar String(const std::string& bytes) {
    ChampVar cv = Of(kCV_String);
    CVPayload(cv)[0] = char(bytes.size());
    std::memcpy(CVPayload(cv) + 1, bytes.data(), bytes.size());
    return cv;
  }
  // The declared length is given at creation. The length byte sits at payload offset 2, followed
  // by the bytes.
  static ChampVar Fixed(int16_t declared, const std::string& bytes) {
    ChampVar cv = Of(kCV_FixedString, declared);
    CVPayload(cv)[2] = char(bytes.size());
    std::memcpy(CVPayload(cv) + 3, bytes.data(), bytes.size());
    return cv;
  }

  kelp::VCollator* fCollator = nullptr;
  VQ7Variables* fTable = nullptr;
  VQ7Variables* fUnicode = nullptr;
};

TEST_F(VariablesTest, NamesTheCollatorCountsEqualShareOneVariable) {
  // The "en" collator counts case as equal, so vName, VNAME and vname all name one variable.
  ASSERT_EQ(Set(fTable, "vName", Scalar<int32_t>(kCV_Longint, 5)), 0);
  ChampVar out;
  bool frozen = true;
  ASSERT_TRUE(fTable->GetValue(fCollator, kelp::VString("VNAME"), &out, &frozen, nullptr, nullptr));
  EXPECT_EQ(out.kind, kCV_Longint);
  EXPECT_EQ(CVGet<int32_t>(out, kCVOff_Payload), 5);
  EXPECT_FALSE(frozen);
  ASSERT_EQ(Set(fTable, "VNAME", Scalar<int32_t>(kCV_Longint, 6)), 0);
  ASSERT_EQ(Set(fTable, "alpha", Scalar<int32_t>(kCV_Longint, 1)), 0);
  ASSERT_EQ(Set(fTable, "Zed", Scalar<int32_t>(kCV_Longint, 1)), 0);
  std::vector<kelp::VString> names;
  fTable->GetVariableNames(names);
  // GetVariableNames follows collator order, not byte order. By bytes, Zed would come before alpha
  // and vName. Here the order is alpha, vName, Zed.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].ToUTF8(), "alpha");
  EXPECT_EQ(names[1].ToUTF8(), "vName");  // the first form is kept
  EXPECT_EQ(names[2].ToUTF8(), "Zed");
  EXPECT_EQ(CVGet<int32_t>(*Cell(fTable, "vname"), kCVOff_Payload), 6);

  // Missing: false, the flags false and an undefined cell.
  bool dimmed = true;
  // The outputs are preset to non-default values, so the checks below prove that a miss clears
  // them.
  uint32_t stamp = 9;
  EXPECT_FALSE(fTable->GetValue(fCollator, kelp::VString("other"), &out, &frozen, &dimmed, &stamp));
  EXPECT_EQ(out.kind, kCV_Undefined);
  EXPECT_FALSE(frozen);
  EXPECT_FALSE(dimmed);
  EXPECT_EQ(stamp, 0u);
  EXPECT_EQ(Cell(fTable, "other"), nullptr);
}

// Both names are 23 bytes long and differ only at bytes 10 to 12. The hash reads just the first 8
// and last 8 bytes, so these two names collide.
TEST_F(VariablesTest, LongNamesHashOverTheirEndsAndAreStillToldApart) {
  const char* first = "abcdefgh_one___ijklmnop";
  const char* second = "abcdefgh_two___ijklmnop";
  unsigned char a[64];
  unsigned char b[64];
  a[0] = b[0] = uint8_t(std::strlen(first));
  std::memcpy(a + 1, first, a[0]);
  std::memcpy(b + 1, second, b[0]);
  EXPECT_EQ(ComputeConstStringPtrHash(a), ComputeConstStringPtrHash(b));
  // Trimming both lengths to 16 brings the differing middle bytes into the hash, so the hashes
  // part.
  a[0] = b[0] = 16;  // up to 16 bytes every byte counts
  EXPECT_NE(ComputeConstStringPtrHash(a), ComputeConstStringPtrHash(b));

  // The colliding names still get separate variables. Lookup does not stop at the hash.
  ASSERT_EQ(Set(fTable, first, Scalar<int32_t>(kCV_Longint, 1)), 0);
  ASSERT_EQ(Set(fTable, second, Scalar<int32_t>(kCV_Longint, 2)), 0);
  EXPECT_EQ(CVGet<int32_t>(*Cell(fTable, first), kCVOff_Payload), 1);
  EXPECT_EQ(CVGet<int32_t>(*Cell(fTable, second), kCVOff_Payload), 2);
}

TEST_F(VariablesTest, FrozenKindsConvertOrRefuse) {
  ASSERT_EQ(fTable->DefineVariable(fCollator, kelp::VString("r"), kCV_Real, 0), 0);
  // With kSetValueConvert, the longint 5 becomes the real 5.0 in the frozen cell.
  EXPECT_EQ(Set(fTable, "r", Scalar<int32_t>(kCV_Longint, 5), kSetValueConvert), 0);
  ASSERT_EQ(Cell(fTable, "r")->kind, kCV_Real);
  EXPECT_EQ(CVGet<double>(*Cell(fTable, "r"), kCVOff_Payload), 5.0);
  // Without the option, a frozen kind refuses a different kind (-2) and keeps its old value.
  EXPECT_EQ(Set(fTable, "r", Scalar<int32_t>(kCV_Longint, 7)), kVariablesFrozenKind);
  EXPECT_EQ(CVGet<double>(*Cell(fTable, "r"), kCVOff_Payload), 5.0);
  EXPECT_EQ(Set(fTable, "r", Text("x")), kVariablesFrozenKind);
  EXPECT_EQ(Cell(fTable, "r")->kind, kCV_Real);

  // An undeclared variable is not frozen: a new value replaces its kind.
  ASSERT_EQ(Set(fTable, "free", Scalar<double>(kCV_Real, 1.5)), 0);
  EXPECT_EQ(Set(fTable, "free", Scalar<int32_t>(kCV_Longint, 5)), 0);
  EXPECT_EQ(Cell(fTable, "free")->kind, kCV_Longint);

  // Declaring converts an existing value and freezes it; the same kind only freezes.
  ASSERT_EQ(Set(fTable, "s", Fixed(20, "abcdefghijklmno")), 0);
  // Declaring the kind it already has only freezes it. A second declaration then moves the
  // declared length from 20 to 10.
  ASSERT_EQ(fTable->DefineVariable(fCollator, kelp::VString("s"), kCV_FixedString, 20), 0);
  EXPECT_EQ(CVGet<int16_t>(*Cell(fTable, "s"), kCVOff_FixedLength), 20);
  ASSERT_EQ(fTable->DefineVariable(fCollator, kelp::VString("s"), kCV_FixedString, 10), 0);
  EXPECT_EQ(CVGet<int16_t>(*Cell(fTable, "s"), kCVOff_FixedLength), 10);
  EXPECT_EQ(Set(fTable, "s", Scalar<int32_t>(kCV_Longint, 5)), kVariablesFrozenKind);
  ASSERT_EQ(fTable->DefineVariable(fCollator, kelp::VString("n"), kCV_Longint, 0), 0);
  bool frozen = false;
  ChampVar out;
  ASSERT_TRUE(fTable->GetValue(fCollator, kelp::VString("n"), &out, &frozen, nullptr, nullptr));
  EXPECT_TRUE(frozen);
  EXPECT_EQ(out.kind, kCV_Longint);
}

TEST_F(VariablesTest, TheUnicodePolicyDecidesTextKinds) {
  struct Case {
    bool unicode;
    uint8_t kind;
    int32_t status;
  } cases[] = {
      {false, kCV_Unicode, kVariablesBadKind}, {false, kCV_Text, 0},           {false, kCV_String, 0},
      {true, kCV_Text, kVariablesBadKind},     {true, kCV_String, kVariablesBadKind},
      {true, kCV_FixedString, kVariablesBadKind}, {true, kCV_Unicode, 0},      {true, kCV_LongintArray, kVariablesBadKind},
      {false, kCV_TextArray, kVariablesBadKind},
  };
  // Every case declares the same name "v" in the same table. A case may therefore meet a variable
  // left by an earlier case, as an existing variable to convert.
  for (const Case& c : cases) {
    VQ7Variables* table = c.unicode ? fUnicode : fTable;
    EXPECT_EQ(table->DefineVariable(fCollator, kelp::VString("v"), c.kind, 10), c.status)
        << "kind " << int(c.kind) << (c.unicode ? " in a Unicode table" : "");
  }
  // Texts stored in a table take its form.
  ASSERT_EQ(Set(fUnicode, "t", Text("hello")), 0);
  EXPECT_EQ(Cell(fUnicode, "t")->kind, kCV_Unicode);
  ChampVar unicode;
  VStringToCV(kelp::VString("hello"), unicode);
  ASSERT_EQ(Set(fTable, "t", unicode), 0);
  EXPECT_EQ(Cell(fTable, "t")->kind, kCV_Text);
}

TEST_F(VariablesTest, StampsRiseOnlyWhenTheValueChanges) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they decay to plain function pointers. Each Set disposes its
    // value, so every store builds a fresh one.
    ChampVar (*make)();
  } cases[] = {
      {"string", [] { return String("abc"); }},
      {"real", [] { return Scalar<double>(kCV_Real, 2.5); }},
      {"date", [] {
         // A date payload made of three 16-bit fields at offsets 0, 2 and 4.
         ChampVar cv = Of(kCV_Date);
         CVSet<uint16_t>(cv, kCVOff_Payload, 3);
         CVSet<uint16_t>(cv, kCVOff_Payload + 2, 4);
         CVSet<uint16_t>(cv, kCVOff_Payload + 4, 2020);
         return cv;
       }},
      {"boolean", [] { return Scalar<uint8_t>(kCV_Boolean, 1); }},
      {"longint", [] { return Scalar<int32_t>(kCV_Longint, 9); }},
      {"time", [] { return Scalar<int32_t>(kCV_Time, 60); }},
      {"fixed", [] { return Fixed(10, "abc"); }},
      {"long8", [] { return Scalar<int64_t>(kCV_Long8, 1LL << 40); }},
  };
  // For each kind the stamp moves 1, 1, 2: a new variable starts at 1, an equal value keeps it,
  // and kSetValueTouchAlways raises it.
  for (const Case& c : cases) {
    ASSERT_EQ(Set(fTable, c.name, c.make()), 0) << c.name;
    EXPECT_EQ(Stamp(c.name), 1u) << c.name;
    ASSERT_EQ(Set(fTable, c.name, c.make()), 0) << c.name;
    EXPECT_EQ(Stamp(c.name), 1u) << c.name << ": an equal value keeps the stamp";
    ASSERT_EQ(Set(fTable, c.name, c.make(), kSetValueTouchAlways), 0) << c.name;
    EXPECT_EQ(Stamp(c.name), 2u) << c.name << ": option 1 raises it";
  }
  // 3.5 differs from the stored 2.5, so the stamp of "real" moves from 2 to 3.
  ASSERT_EQ(Set(fTable, "real", Scalar<double>(kCV_Real, 3.5)), 0);
  EXPECT_EQ(Stamp("real"), 3u);
  // IsDifferentCV always counts texts as different. The second equal store still raises the stamp
  // from 1 to 2.
  ASSERT_EQ(Set(fTable, "text", Text("a")), 0);
  ASSERT_EQ(Set(fTable, "text", Text("a")), 0);
  EXPECT_EQ(Stamp("text"), 2u) << "a text always counts as changed";

  // Attributes alone: a change of the dimmed bit raises the stamp, a given stamp is taken as is.
  bool dimmed = true;
  // A null value changes only the attributes. Dimmed goes from false to true, so the stamp rises
  // to 4. The same call again changes no bit and leaves it at 4.
  EXPECT_EQ(fTable->SetValue(fCollator, kelp::VString("real"), nullptr, 0, &dimmed, nullptr), 0);
  EXPECT_EQ(Stamp("real"), 4u);
  EXPECT_EQ(fTable->SetValue(fCollator, kelp::VString("real"), nullptr, 0, &dimmed, nullptr), 0);
  EXPECT_EQ(Stamp("real"), 4u);
  uint32_t given = 100;
  // A given stamp replaces the current one as is, with no comparison.
  EXPECT_EQ(fTable->SetValue(fCollator, kelp::VString("real"), nullptr, 0, nullptr, &given), 0);
  EXPECT_EQ(Stamp("real"), 100u);
  bool isDimmed = false;
  ChampVar out;
  fTable->GetValue(fCollator, kelp::VString("real"), &out, nullptr, &isDimmed, nullptr);
  EXPECT_TRUE(isDimmed);
  // A null value never creates a variable, so a missing name gives -1.
  EXPECT_EQ(fTable->SetValue(fCollator, kelp::VString("missing"), nullptr, 0, &dimmed, nullptr),
            kVariablesNoSuchVariable);
}

TEST_F(VariablesTest, RemovingByPrefixTakesOnlyThatFormsTemporaries) {
  // Names starting with '$' are never hashed, so every lookup of these goes through the collator's
  // sorted vector.
  for (const char* name : {"$form_1_1", "$form_1_2", "$form_2_1", "$form_12_1", "kept"}) {
    ASSERT_EQ(Set(fTable, name, Text(name)), 0);
  }
  // The prefix ends with '_'. $form_12_1 has '2' after "$form_1", so it stays. Only $form_1_1 and
  // $form_1_2 go.
  fTable->RemoveVariablesWithPrefix(fCollator, kelp::VString("$form_1_"));
  std::vector<kelp::VString> names;
  fTable->GetVariableNames(names);
  std::vector<std::string> left;
  for (auto& name : names) left.push_back(name.ToUTF8());
  EXPECT_EQ(left, (std::vector<std::string>{"$form_12_1", "$form_2_1", "kept"}));
  // The remaining names keep their collator order, and a case-different lookup still finds "kept".
  EXPECT_NE(Cell(fTable, "KEPT"), nullptr);
  EXPECT_EQ(Cell(fTable, "$form_1_1"), nullptr);
  // A name set again after removal is a new variable.
  ASSERT_EQ(Set(fTable, "$form_1_1", Scalar<int32_t>(kCV_Longint, 3)), 0);
  EXPECT_EQ(Cell(fTable, "$form_1_1")->kind, kCV_Longint);
}

}  // namespace
