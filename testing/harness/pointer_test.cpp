// Pointers in a running database: subtable paths, the legacy record and reference blocks, equality
// through a context, the text form with names, parsing from text, and the reference operands.
#include <gtest/gtest.h>

#include <string>

#include "core/value/formula_utilities.h"
#include "core/value/pointer_services.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/calcul_link.h"
#include "language/runtime/interpreter_errors.h"
#include "language/runtime/language_context.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/formula.h"
#include "structure/strata_table_proxy.h"
#include "structure/structure.h"
#include "testing/harness/language_harness.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using Pointer = VRefPtr<VQ7Pointer>;

// Renders a pointer through VQ7Pointer::ToString as UTF-8. The context is optional: the field and
// table cases pass none and still get names, and a table number with no table falls back to
// digits, as in "->[99]1".
std::string Text(const VQ7Pointer* pointer, VDBLanguageContext* context = nullptr) {
  VString text;
  VQ7Pointer::ToString(pointer, context, text);
  return text.ToUTF8();
}

// Each test gets a fresh harness, whose database holds the Customers table that the accessors
// below walk.
class Pointers : public ::testing::Test {
 protected:
  VLanguageHarness fHarness;
  // Customers (table 1): 3 Orders, a subtable of 1 Qty, 2 Parts (a subtable of 1 Weight), 3 Item.
  VStrataTableProxy* Customers() { return GetCritHandle(kelp::sWORD(1)); }
  // Orders is field 3 of Customers, taken as a subtable, and Parts is field 2 of Orders. Each call
  // walks again from table 1, and the tests check both proxies exist before using them.
  VStrataTableProxy* Orders() { return GetCritHandle(Customers(), 3); }
  VStrataTableProxy* Parts() { return GetCritHandle(Orders(), 2); }
};

TEST_F(Pointers, FieldsOfSubtablesKeepTheirPath) {
  ASSERT_TRUE(Orders() && Parts());
  // A field of 0 stands for a pointer to the table itself. topField is the field of table 1 where
  // the path starts, and levels is the length of the subtable path. For example, Parts' Weight
  // gives top field 3 (Orders) and two levels, Orders then Parts.
  struct Case {
    VStrataTableProxy* table;
    int16_t field;
    const char* text;
    int16_t topField;
    size_t levels;
  } cases[] = {
      {Customers(), 1, "->[Customers]Name", 1, 0},
      {Orders(), 1, "->[Customers]Orders'Qty", 3, 1},
      {Parts(), 1, "->[Customers]Orders'Parts'Weight", 3, 2},
      {Customers(), 0, "->[Customers]", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Adopt takes over the reference the create call returns, so the pointer is released when the
    // case ends.
    Pointer p = Pointer::Adopt(c.field ? VQ7Pointer::CreateFieldPointer(c.table, c.field)
                                       : VQ7Pointer::CreateTablePointer(c.table));
    ASSERT_TRUE(p);
    EXPECT_EQ(Text(p.Get()), c.text);
    int16_t table = 0, field = 0;
    // Resolved to numbers, only table 1 and the top field come back, and the subtable path is left
    // out.
    ASSERT_TRUE(p->ResolveFieldPointer(table, field));
    EXPECT_EQ(table, 1);
    EXPECT_EQ(field, c.topField);
    EXPECT_EQ(p->GetFieldPath().size(), c.levels);
    // Resolved, the walk ends at the subtable and the field meant.
    VStrataTableProxy* proxy = nullptr;
    // Resolved to a proxy, the path is walked down to the subtable, and the field returned is the
    // one inside it.
    ASSERT_TRUE(p->ResolveFieldPointer(&proxy, &field));
    EXPECT_EQ(proxy, c.table);
    EXPECT_EQ(field, c.field);
    // The legacy record and the reference block keep the path.
    pointeurrec record;
    // Both round trips are checked with Equal through the context rather than by comparing bytes.
    p->GetLegacyPointer(record);
    Pointer back = Pointer::Adopt(VQ7Pointer::CreateFromLegacy(record));
    EXPECT_TRUE(VQ7Pointer::Equal(fHarness.GetContext(), p.Get(), back.Get()));
    champoper_runtime ref;
    p->ConvertToToken(ref);
    EXPECT_EQ(ref.refmark, 1);
    back = Pointer::Adopt(VQ7Pointer::CreateFromToken(ref));
    EXPECT_TRUE(VQ7Pointer::Equal(fHarness.GetContext(), p.Get(), back.Get()));
  }
  // A null table proxy gives no pointer from either create call.
  EXPECT_EQ(VQ7Pointer::CreateTablePointer(nullptr), nullptr);
  EXPECT_EQ(VQ7Pointer::CreateFieldPointer(nullptr, int16_t(1)), nullptr);
}

TEST_F(Pointers, PathsBeyondFiveLevelsAndBrokenPaths) {
  // Five levels survive the legacy record and the reference block; a sixth is dropped by both.
  Pointer deep = Pointer::Adopt(VQ7Pointer::CreateFieldPointer(1, 3, {2, 3, 4, 5, 6, 7}));
  pointeurrec record;
  deep->GetLegacyPointer(record);
  Pointer back = Pointer::Adopt(VQ7Pointer::CreateFromLegacy(record));
  EXPECT_EQ(back->GetFieldPath(), (std::vector<int16_t>{2, 3, 4, 5, 6}));
  champoper_runtime ref;
  deep->ConvertToToken(ref);
  back = Pointer::Adopt(VQ7Pointer::CreateFromToken(ref));
  EXPECT_EQ(back->GetFieldPath(), (std::vector<int16_t>{2, 3, 4, 5, 6}));
  // A path of three steps is within the limit and comes back equal, here compared with no context.
  Pointer three = Pointer::Adopt(VQ7Pointer::CreateFieldPointer(1, 3, {2, 1, 9}));
  three->GetLegacyPointer(record);
  back = Pointer::Adopt(VQ7Pointer::CreateFromLegacy(record));
  EXPECT_TRUE(VQ7Pointer::Equal(nullptr, three.Get(), back.Get()));

  // A path step through a field that is not a subtable resolves to no table.
  Pointer broken = Pointer::Adopt(VQ7Pointer::CreateFieldPointer(1, 1, {1}));
  VStrataTableProxy* table = Customers();
  int16_t field = 7;
  EXPECT_FALSE(broken->ResolveFieldPointer(&table, &field));
  EXPECT_EQ(table, nullptr);
  // A table number without table resolves to nothing either.
  Pointer missing = Pointer::Adopt(VQ7Pointer::CreateFieldPointer(99, 1));
  EXPECT_FALSE(missing->ResolveFieldPointer(&table, &field));
  EXPECT_EQ(Text(missing.Get()), "->[99]1");
  // [T]F and [T] differ.
  Pointer tableOnly = Pointer::Adopt(VQ7Pointer::CreateFieldPointer(1, 0));
  Pointer name = Pointer::Adopt(VQ7Pointer::CreateFieldPointer(1, 1));
  EXPECT_FALSE(VQ7Pointer::Equal(nullptr, tableOnly.Get(), name.Get()));
}

TEST_F(Pointers, VariablesInTheLegacyRecordAndReferenceBlock) {
  // The record keeps the stack frame but not the second index; the block keeps both.
  Pointer p = Pointer::Adopt(VQ7Pointer::CreateVariablePointerWithStackFrame(0, VString("row"), 4, 2, 7));
  pointeurrec record;
  p->GetLegacyPointer(record);
  EXPECT_EQ(record.kind, 1);
  uint32_t recordFrame = record.stackFrame;
  EXPECT_EQ(recordFrame, 7u);
  Pointer back = Pointer::Adopt(VQ7Pointer::CreateFromLegacy(record));
  uint8_t scope;
  VString name;
  int32_t index, index2, frame;
  ASSERT_TRUE(back->ResolveVariablePointer(scope, name, index, index2, frame));
  EXPECT_EQ(std::make_tuple(int(scope), name.ToUTF8(), index, index2, frame), std::make_tuple(0, std::string("row"), 4, -1, 7));
  champoper_runtime ref;
  p->ConvertToToken(ref);
  EXPECT_EQ(ref.kind, kRef_Variable);
  back = Pointer::Adopt(VQ7Pointer::CreateFromToken(ref));
  ASSERT_TRUE(back->ResolveVariablePointer(scope, name, index, index2, frame));
  EXPECT_EQ(std::make_tuple(int(scope), name.ToUTF8(), index, index2, frame), std::make_tuple(0, std::string("row"), 4, 2, 7));
  // Into a buffer, the name is cut to fit.
  uint8_t buffer[3];
  // A three-byte buffer holds a length byte and two characters, so "row" is cut to "ro". The frame
  // comes back through the unsigned output.
  uint32_t unsignedFrame = 0;
  ASSERT_TRUE(p->ResolveVariablePointer(&scope, buffer, sizeof buffer, &index, nullptr, &unsignedFrame));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), buffer[0]), "ro");
  EXPECT_EQ(unsignedFrame, 7u);
  Pointer field = Pointer::Adopt(VQ7Pointer::CreateFieldPointer(1, 1));
  // A field pointer is no variable, so variable resolution fails.
  EXPECT_FALSE(field->ResolveVariablePointer(&scope, buffer, sizeof buffer, &index, nullptr, nullptr));
  // A kind-9 block has no second index; an empty name or another kind makes no pointer.
  ref.kind = kRef_Variable9;
  back = Pointer::Adopt(VQ7Pointer::CreateFromToken(ref));
  ASSERT_TRUE(back->ResolveVariablePointer(scope, name, index, index2, frame));
  EXPECT_EQ(index2, -1);
  // Zeroing the byte two before the variable-name offset leaves the block with an empty name.
  ref.payload[kRefOff_VarName - 2] = 0;
  EXPECT_EQ(VQ7Pointer::CreateFromToken(ref), nullptr);
  ref.kind = kRef_Parameter;
  EXPECT_EQ(VQ7Pointer::CreateFromToken(ref), nullptr);

  // A 40-byte name has no legacy form, and the nil record makes no pointer.
  Pointer longName = Pointer::Adopt(VQ7Pointer::CreateVariablePointer(1, VString(std::string(40, 'n')), -1, -1));
  longName->GetLegacyPointer(record);
  EXPECT_TRUE(IsPointerNull(record));
  EXPECT_EQ(VQ7Pointer::CreateFromLegacy(record), nullptr);
  EXPECT_EQ(VQ7Pointer::CreateJSONObject(record), nullptr);
  // An empty name is refused, and so is scope 3; only scopes 0, 1 and 2 appear in working
  // pointers.
  EXPECT_EQ(VQ7Pointer::CreateVariablePointer(1, VString(), -1, -1), nullptr);
  EXPECT_EQ(VQ7Pointer::CreateVariablePointer(3, VString("x"), -1, -1), nullptr);
}

TEST_F(Pointers, BasePointer) {
  // An index of 0 points to element 0, and -1 points to the whole variable, so the two are not
  // equal.
  Pointer element = Pointer::Adopt(VQ7Pointer::CreateVariablePointer(1, VString("a"), 0, -1));
  Pointer whole = Pointer::Adopt(VQ7Pointer::CreateVariablePointer(1, VString("a"), -1, -1));
  EXPECT_FALSE(VQ7Pointer::Equal(nullptr, element.Get(), whole.Get()));  // element 0 is not the variable
  Pointer base = Pointer::Adopt(element->RetainBasePointer());
  EXPECT_NE(base.Get(), element.Get());
  EXPECT_TRUE(VQ7Pointer::Equal(nullptr, base.Get(), whole.Get()));
  // On a pointer that already has no index, RetainBasePointer returns the same object with a new
  // reference, which Adopt balances.
  Pointer same = Pointer::Adopt(whole->RetainBasePointer());
  EXPECT_EQ(same.Get(), whole.Get());
}

TEST_F(Pointers, EqualityThroughTheContext) {
  VDBLanguageContext* context = fHarness.GetContext();
  // Lower and upper share scope 1 and differ only in case. Shared has scope 2 and never matches
  // either of them.
  Pointer lower = Pointer::Adopt(VQ7Pointer::CreateVariablePointer(context, 1, VString("total"), -1, -1));
  Pointer upper = Pointer::Adopt(VQ7Pointer::CreateVariablePointer(context, 1, VString("TOTAL"), -1, -1));
  Pointer shared = Pointer::Adopt(VQ7Pointer::CreateVariablePointer(context, 2, VString("total"), -1, -1));
  // Neither exists: the same name for the collator, the same scope and owner.
  EXPECT_TRUE(VQ7Pointer::Equal(context, lower.Get(), upper.Get()));
  EXPECT_FALSE(VQ7Pointer::Equal(context, lower.Get(), shared.Get()));
  // Once it exists, both designate its cell.
  ASSERT_TRUE(fHarness.AddMethod("Make", "total:=1"));
  ASSERT_EQ(fHarness.Run("Make"), 0);
  EXPECT_TRUE(VQ7Pointer::Equal(context, lower.Get(), upper.Get()));
  EXPECT_FALSE(VQ7Pointer::Equal(context, lower.Get(), shared.Get()));
  // Encoded names made by compiled code never match by name.
  Pointer encoded = Pointer::Adopt(VQ7Pointer::CreateVariablePointer(1, VString(u"\u0001abcd"), -1, -1));
  Pointer encodedAgain = Pointer::Adopt(VQ7Pointer::CreateVariablePointer(1, VString(u"\u0001abcd"), -1, -1));
  EXPECT_FALSE(VQ7Pointer::Equal(context, encoded.Get(), encodedAgain.Get()));
}

TEST_F(Pointers, ParsedFromText) {
  VDBLanguageContext* context = fHarness.GetContext();
  struct Case {
    const char* text;
    int16_t error;
    const char* shown;  // null: no pointer
  } cases[] = {
      {"", 0, nullptr},
      {"12", 77, nullptr},
      {"[Customers]Name", 77, nullptr},
      {"total", 0, "->total"},
      {"$row{3}", 0, "->$row{3}"},
      {"<>grid{3}{4}", 0, "-><>grid{3}{4}"},
      {"total{x}", 77, nullptr},
      // Indexes beyond a long integer are refused before any conversion.
      {"l{4666666666}", 77, nullptr},
      {"l{-4666666666}", 77, nullptr},
      {"l{3}{1e300}", 77, nullptr},
      {"l{2147483647}", 0, "->l{2147483647}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The error starts at -1, so each case proves that CreateFromString wrote it.
    int16_t error = -1;
    Pointer p = Pointer::Adopt(VQ7Pointer::CreateFromString(context, VString(c.text), &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(p ? Text(p.Get(), context) : "none", c.shown ? c.shown : "none");
  }
}

TEST_F(Pointers, WrittenFormsOfVariables) {
  VDBLanguageContext* context = fHarness.GetContext();
  struct Case {
    std::u16string text;
    int16_t error;
    const char* shown;
  } cases[] = {
      {u"", 0, nullptr},
      {u"total", 0, "->total"},
      {u"$row", 0, "->$row"},
      {u"<>grid{3}", 0, "-><>grid{3}"},
      {u"\u25CAgrid{12}", 0, "-><>grid{12}"},
      {u"<>grid{3", 77, nullptr},
      {u"grid{3]", 77, nullptr},
      {std::u16string(255, u'v'), 0, nullptr},
      {std::u16string(256, u'v'), 77, nullptr},  // longer than a name can be: refused
      {std::u16string(200, u'\u00e9'), 77, nullptr},  // 400 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    VString text;
    text.FromUTF16(c.text);
    // The non-null starting value shows that stringtoptr stores null on refusal and on empty text.
    VQ7Pointer* p = reinterpret_cast<VQ7Pointer*>(1);
    EXPECT_EQ(stringtoptr(context, text, &p), c.error);
    Pointer held = Pointer::Adopt(p);
    if (c.shown) {
      EXPECT_EQ(held ? Text(held.Get(), context) : "none", c.shown);
    }
    if (c.error != 0 || c.text.empty()) {
      EXPECT_EQ(p, nullptr);
    } else {
      EXPECT_NE(p, nullptr);
    }
  }
}

// getvar and getfieldvar on formula lines: what each kind of operand designates.
TEST_F(Pointers, ReferenceOperands) {
  // The arrays are defined before Setup runs. "nothing" copies element 1 of ptrs, which Setup
  // never sets.
  ASSERT_TRUE(fHarness.AddMethod("Setup",
                                 "a{2}:=5\nx:=1\npx:=->x\npf:=->[Customers]Name\npe:=->a\npp:=->px\nnothing:=ptrs{1}"));
  fHarness.DefineArray("a", kCV_LongintArray, 3);
  fHarness.DefineArray("ptrs", kCV_PointerArray, 1);
  ASSERT_EQ(fHarness.Run("Setup"), 0);
  ASSERT_EQ(fHarness.ErrorsText(), "none");
  struct Case {
    const char* formula;
    uint8_t kind;
    const char* name;
    int32_t index;
    int32_t fieldIndex;
    int16_t error;
  } cases[] = {
      {"x", kRef_Variable9, "x", -1, -1, 0},
      {"a{2}", kRef_Variable9, "a", 2, -1, 0},
      {"px->", kRef_Variable9, "x", -1, -1, 0},
      {"pp->->", kRef_Variable9, "x", -1, -1, 0},
      {"pe->{2}", kRef_Variable9, "a", 2, -1, 0},
      {"(px)->", kRef_Variable9, "x", -1, -1, 0},
      {"pf->", kToken_Field, "", -1, -1, 0},
      {"[Customers]Name", kToken_Field, "", -1, -1, 0},
      {"(nothing)->", kToken_Field, "", -1, -1, 0},
      {"(1+2)", kRef_NotAReference, "", -1, -1, 0},
      {"a{-1}", kRef_Variable9, "a", -1, -1, kErrQ7IndexOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    // Each formula is tokenized as one line and read through a calculLink over a block with no
    // parameters.
    calcrec** line = wTokenize(nullptr, VString(c.formula), fHarness.GetDatabase(), false, false);
    ASSERT_TRUE(line);
    calcblock block(fHarness.GetContext(), nullptr, 0, nullptr);
    calculLink link(&block, line);
    fHarness.GetContext()->SetError(0);
    champoper token;
    vardef variable;
    // Both outputs start at 99, so each case proves getfieldvar wrote them. fieldIndex is -1 in
    // every case here.
    uint32_t stamp = 99;
    int32_t fieldIndex = 99;
    // Pointer operands are followed to what they designate: "pp->->" takes two steps to reach x. A
    // field, or the unset pointer, gives kToken_Field with no name, and an expression is no
    // reference. "a{-1}" still names a but sets the index error.
    getfieldvar(&token, &variable, &stamp, &fieldIndex, &link);
    EXPECT_EQ(token.kind, c.kind);
    EXPECT_EQ(GetVarDefName(variable).ToUTF8(), c.name);
    EXPECT_EQ(variable.index, c.index);
    EXPECT_EQ(fieldIndex, c.fieldIndex);
    EXPECT_EQ(fHarness.GetContext()->GetError(), c.error);
    // The error is cleared so the next case starts clean, and the tokenized line is then freed.
    fHarness.GetContext()->SetError(0);
    DisposeFormula(line);
  }
}

}  // namespace
