// Element, pointer and property sources over the values of variables and bare cells, their formulas,
// and the children that every kind of value lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/legacy_handles.h"
#include "core/value/array_elements.h"
#include "core/value/champvar.h"
#include "core/value/formula_utilities.h"
#include "core/value/legacy_forms.h"
#include "core/value/values_json.h"
#include "language/runtime/formula_data_sources.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtask.h"
#include "testing/harness/language_harness.h"
#include "testing/support/data/source_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// A cell converted from JSON text (the caller frees it).
ChampVar FromJSON(const char* text) {
  // Parse failures are reported with the offending text but do not stop the conversion that
  // follows, so a bad literal shows up twice: once here and once in the value the test compares.
  kelp::VJSONValue json;
  EXPECT_EQ(kelp::VJSONImporter::ParseUTF8(text, json), kelp::VE_OK) << text;
  ChampVar cell;
  // The cell is filled from scratch and ownership passes to the caller; every test frees it with
  // effcv once the sources that point at it are gone.
  VJSONValueToCV_uninitialized(json, cell, 0);
  return cell;
}

using source_tests::CountingSource;
using source_tests::Longint;
using source_tests::Text;

// Wraps a newly made source so the caller ends up with a single owner.
template <class T>
VRefPtr<T> Own(T* source) {
  // Adopt takes over the reference that `new` or a `Create…` factory returned instead of adding a
  // second one; the source is released when the VRefPtr goes out of scope.
  return VRefPtr<T>::Adopt(source);
}

// Every test compares sources through this string: a description on success, or "error " plus the
// numeric code otherwise. For example, element 9 of an eight-element array reads as "error -7".
std::string Read(VDataSource* source) {
  ChampVar value;  // borrowed
  EDataSourceError code = source->GetValue(&value);
  return code == kDS_OK ? DescribeValue(value) : "error " + std::to_string(code);
}

// What a child designates, for comparing lists of children.
std::string Describe(VDataSource* child) {
  // The casts run from the most specific kind to the least, so an element source is never
  // described as "other".
  if (auto* element = dynamic_cast<VDataSource_element*>(child)) {
    if (element->GetIndexingMode() == VDataSource_element::kCurrentElementNumber) return "current";
    // An element source in current-element-number mode is described as "current". Otherwise its
    // fixed index is shown, prefixed by "item" for collection indexing or "element" for array and
    // byte indexing.
    return (element->IsCollectionItem() ? "item " : "element ") + std::to_string(element->GetFixedIndex());
  }
  // Property children are shown as "." plus their member name, e.g. ".length".
  if (auto* property = dynamic_cast<VDataSource_ds*>(child)) return "." + property->GetMember().ToUTF8();
  // A pointer's single child, its target variable, is described as "variable".
  if (dynamic_cast<VDataSource_variable*>(child)) return "variable";
  // Any other kind of child still appears in the joined list, so an unexpected child makes the
  // comparison fail instead of being skipped.
  return "other";
}

// maxIndex limits how many indexed children are listed. With 10, a three-element text array lists
// elements 0 to 3; with 1 it lists only 0 and 1. A five-item collection with 2 lists items 0 and
// 1.
std::string Children(VDataSource* source, int32_t maxIndex, bool withCurrentElement) {
  std::vector<VRefPtr<VDataSource>> children;
  // The children are appended to the vector in the order the source creates them, and that order
  // is what the expected strings spell out.
  source->CreateChildrenDataSources(maxIndex, withCurrentElement, children);
  std::string list;
  for (auto& child : children) {
    std::string described = Describe(child.Get());
    list += (list.empty() ? "" : ", ") + described;
    // A pointer's target is made as every pointer's is, with the options of its context.
    if (described != "variable") {
      EXPECT_EQ(child->GetOptions(), source->GetOptions());
    }
  }
  return list;
}

// gtest builds a new fixture for each test, so every test starts with a fresh harness and a fresh
// set of variables.
class ElementSources : public ::testing::Test {
 protected:
  VLanguageHarness fHarness;

  VDBLanguageContext* Context() { return fHarness.GetContext(); }

  // The default option kDSOption_Convert matches what most tests pass to the sources built on top
  // of this one.
  VRefPtr<VDataSource> Variable(const char* name, uint32_t options = kDSOption_Convert) {
    return VRefPtr<VDataSource>::Adopt(new VDataSource_variable(Context(), 1, VString(name), options));
  }

  // Each call adds the text as a new method and runs it. A failure to add or a nonzero result ends
  // the test and prints the interpreter's errors.
  void Run(const std::string& text) {
    // The counter is static, so names stay unique across calls and tests, and a new method never
    // collides with one added earlier under the same name.
    static int count = 0;
    std::string name = "Step" + std::to_string(++count);
    ASSERT_TRUE(fHarness.AddMethod(name, text));
    ASSERT_EQ(fHarness.Run(name), 0) << fHarness.ErrorsText();
  }

  // The value of the formula that source makes, evaluated by the interpreter.
  std::string EvaluateFormulaOf(VDataSource* source) { return Evaluate(source->CreateFormula()); }

  // Tokenizes the text against the harness database and hands the resulting formula to the
  // overload below, which also disposes of it.
  std::string Evaluate(const std::string& text) {
    return Evaluate(wTokenize(nullptr, VString(text), fHarness.GetDatabase(), false, false));
  }

  // Evaluates and disposes of formula.
  std::string Evaluate(calcrec** formula) {
    // A null formula, from failed tokenizing or a source that makes none, yields a string that
    // fails the comparison instead of being dereferenced.
    if (!formula) return "no formula";
    ChampVar value;
    int16_t error = wEvalExpression(Context(), nullptr, formula, &value);
    // The formula is disposed of whether or not evaluation succeeded.
    DisposeFormula(formula);
    // The value must be described before effcv frees it on the next line.
    std::string text = error == 0 ? DescribeValue(value) : "error " + std::to_string(error);
    effcv(value);
    return text;
  }
};

TEST_F(ElementSources, ArrayElementsByIndexAndByCurrentElement) {
  fHarness.DefineArray("aNums", kCV_LongintArray, 8);
  // After these statements the array holds 30, 50 and 70 at elements 3, 5 and 7. Assigning 7 to
  // the array itself selects element 7 as the current element.
  Run("aNums{3}:=30\raNums{5}:=50\raNums{7}:=70\raNums:=7");
  VRefPtr<VDataSource> array = Variable("aNums");

  auto number = Own(VDataSource_element::CreateWithSpecialIndex(array.Get(), VDataSource_element::kCurrentElementNumber,
                                                                kDSOption_Convert));
  auto current = Own(VDataSource_element::CreateWithSpecialIndex(array.Get(), VDataSource_element::kCurrentElement,
                                                                 kDSOption_Convert));
  // The number source reads the selection, 7; the current-element source reads element 7, which is
  // 70.
  EXPECT_EQ(Read(number.Get()), "7");
  EXPECT_EQ(Read(current.Get()), "70");
  // Writing 3 moves the selection only: the array keeps its eight elements and the current element
  // becomes element 3, which reads 30.
  ASSERT_EQ(number->SetLong(3), kDS_OK);
  EXPECT_EQ(fHarness.Var("aNums"), "array 8") << "only the current element moved";
  EXPECT_EQ(Read(number.Get()), "3");
  EXPECT_EQ(Read(current.Get()), "30");
  uint32_t stamp = array->GetStamp();
  // A write through the current element changes the array variable's stamp.
  ASSERT_EQ(current->SetLong(33), kDS_OK);
  EXPECT_NE(array->GetStamp(), stamp);
  // Only a number can be written as the current element number.
  EXPECT_EQ(number->SetString(VString("x")), kDS_KindMismatch);

  // Element n of an array of n is valid; past it -7.
  auto last = Own(VDataSource_element::CreateWithIndex(array.Get(), 8, false, kDSOption_Convert));
  // Index 9 lies past the eight elements, so both reading and writing fail.
  auto past = Own(VDataSource_element::CreateWithIndex(array.Get(), 9, false, kDSOption_Convert));
  EXPECT_EQ(last->SetLong(80), kDS_OK);
  EXPECT_EQ(Read(last.Get()), "80");
  EXPECT_EQ(Read(past.Get()), "error -7");
  EXPECT_EQ(past->SetLong(1), kDS_IndexOutOfRange);
  // With the item flag set, the index is meant for a collection, so a write to an array is
  // refused.
  auto item = Own(VDataSource_element::CreateWithIndex(array.Get(), 1, true, kDSOption_Convert));
  EXPECT_EQ(item->SetLong(1), kDS_KindMismatch) << "an item source cannot write an array element";

  // The method code sees what the sources wrote.
  EXPECT_EQ(Evaluate("aNums"), "3r");
  EXPECT_EQ(Evaluate("aNums{3}"), "33");
  EXPECT_EQ(Evaluate("aNums{8}"), "80");
}

TEST_F(ElementSources, AnElementIsWrittenInPlaceAndTouchesTheParent) {
  ChampVar array;
  // The cell starts undefined and is then made an integer array of five, which makes index 5 its
  // last valid element.
  BuildEmptyCV(kCV_Undefined, 0, array);
  ASSERT_EQ(NewArray(array, kCV_IntegerArray, 0, 5), 0);
  {
    // CountingSource records how many times the value is written back and how many times it is
    // touched; the inner block destroys both sources before effcv frees the array they point into.
    CountingSource parent(&array, true);
    auto element = Own(VDataSource_element::CreateWithIndex(&parent, 5, false, kDSOption_Convert));
    ASSERT_EQ(element->SetLong(7), kDS_OK);
    EXPECT_EQ(parent.fWrites, 0) << "the array is not written back";
    EXPECT_EQ(parent.fTouches, 1);
    ChampVar value;
    ASSERT_EQ(element->GetValue(&value), kDS_OK);
    EXPECT_EQ(value.kind, kCV_Integer) << "integer arrays give integers";
    EXPECT_EQ(element->SetString(VString("x")), kDS_KindMismatch);
    // The refused string write leaves the touch count at 1.
    EXPECT_EQ(parent.fTouches, 1) << "a refused write touches nothing";
  }
  effcv(array);

  // BLOB bytes.
  ChampVar blob;
  BuildEmptyCV(kCV_Blob, 0, blob);
  // A three-byte BLOB has valid indices 0 to 2. Writing 65 to byte 2 stores the ASCII 'A' that the
  // next check reads straight from the handle.
  ASSERT_EQ(SetBlobSize(blob, 3, false, 0), 0);
  {
    CountingSource parent(&blob, true);
    auto byte = Own(VDataSource_element::CreateWithIndex(&parent, 2, false, kDSOption_Convert));
    ASSERT_EQ(byte->SetLong(65), kDS_OK);
    EXPECT_EQ(Read(byte.Get()), "65");
    EXPECT_EQ((*CVGet<char**>(blob, kCVOff_BlobHandle))[2], 'A');
    EXPECT_EQ(parent.fTouches, 1);
    auto beyond = Own(VDataSource_element::CreateWithIndex(&parent, 3, false, kDSOption_Convert));
    EXPECT_EQ(beyond->SetLong(1), kDS_IndexOutOfRange);
  }
  effcv(blob);

  // Parents without value or of other kinds.
  auto orphan = Own(VDataSource_element::CreateWithIndex(nullptr, 1, false, 0));
  // With no parent, a read reports error -1 and a write reports kDS_NoValue.
  EXPECT_EQ(Read(orphan.Get()), "error -1");
  EXPECT_EQ(orphan->SetLong(1), kDS_NoValue);
  ChampVar number = Longint(4);
  VDataSource_value plain(&number, 0, false);
  // An element of a plain longint reads as undefined. The write below reports kDS_OK, yet the
  // parent still reads 4.
  auto ofNumber = Own(VDataSource_element::CreateWithIndex(&plain, 1, false, 0));
  EXPECT_EQ(Read(ofNumber.Get()), "undefined");
  EXPECT_EQ(ofNumber->SetLong(1), kDS_OK);
  EXPECT_EQ(Read(&plain), "4");
}

TEST_F(ElementSources, ObjectPropertiesByNameOrPositionAndCollectionItems) {
  ChampVar object = FromJSON("{\"b\":1,\"a\":\"x\",\"c\":true}");
  // The parent carries kDSOption_TouchParent, which is why each accepted write below is counted as
  // a touch.
  CountingSource parent(&object, true, kDSOption_Convert | kDSOption_TouchParent);
  ChampVar nameCell = Text("a");
  ChampVar positionCell = Longint(2);
  VDataSource_value name(&nameCell, 0, true);
  VDataSource_value position(&positionCell, 0, true);
  // The index comes from another source. A text index selects a property by name, and a longint
  // index selects by position in the object's order.
  auto byName = Own(VDataSource_element::CreateWithIndexSource(&parent, &name, true, parent.GetOptions()));
  auto byPosition = Own(VDataSource_element::CreateWithIndexSource(&parent, &position, true, parent.GetOptions()));
  EXPECT_EQ(Read(byName.Get()), "'x'");
  // Position 2 counts from 0 over b, a, c and so lands on c, whose value is true.
  EXPECT_EQ(Read(byPosition.Get()), "true");
  EXPECT_EQ(byPosition->SetLong(5), kDS_OK) << "a write by position stores nothing";
  ASSERT_EQ(byName->SetLong(9), kDS_OK);
  // Two writes were accepted, one by position and one by name, giving two touches.
  EXPECT_EQ(parent.fTouches, 2) << "0x100 touches the parent after each write";
  ChampVar undefined;
  BuildEmptyCV(kCV_Undefined, 0, undefined);
  EXPECT_EQ(byName->SetValue(undefined, 0), kDS_OK);
  // The undefined written just before did not remove or change a, which still holds the 9 written
  // earlier.
  EXPECT_EQ(Read(&parent), "object {\"b\":1,\"a\":9,\"c\":true}");
  effcv(nameCell);
  // A non-item element source over an object is refused.
  auto arrayElement = Own(VDataSource_element::CreateWithIndex(&parent, 0, false, 0));
  EXPECT_EQ(arrayElement->SetLong(1), kDS_KindMismatch) << "an array element source cannot write a property";
  effcv(object);

  ChampVar items = FromJSON("[true,5,\"t\",null,4]");
  VDataSource_value collection(&items, 0, false);
  // The first two item sources carry kDSOption_BoolNumbers; the fifth does not.
  auto first = Own(VDataSource_element::CreateWithIndex(&collection, 0, true, kDSOption_BoolNumbers));
  auto second = Own(VDataSource_element::CreateWithIndex(&collection, 1, true, kDSOption_BoolNumbers));
  auto fifth = Own(VDataSource_element::CreateWithIndex(&collection, 5, true, 0));
  uint32_t stamp = first->GetStamp();
  ASSERT_EQ(first->SetLong(1), kDS_OK);
  // Writing 1 over the boolean item leaves it a boolean. Writing 2 next turns it into the number
  // 2, which reads "2r".
  EXPECT_EQ(Read(first.Get()), "true") << "1 over a boolean stays a boolean with 0x8";
  EXPECT_NE(first->GetStamp(), stamp) << "an item carries its own stamp";
  ASSERT_EQ(first->SetLong(2), kDS_OK);
  EXPECT_EQ(Read(first.Get()), "2r");
  ASSERT_EQ(second->SetBool(true), kDS_OK);
  EXPECT_EQ(Read(second.Get()), "1r") << "a boolean over a number becomes 1 with 0x8";
  // Items count from 0, so index 5 of a five-item collection is past the end. A source with
  // nothing to point at also reports a stamp of 0.
  EXPECT_EQ(Read(fifth.Get()), "error -7") << "item 5 of five";
  EXPECT_EQ(fifth->SetLong(1), kDS_IndexOutOfRange);
  EXPECT_EQ(fifth->GetStamp(), 0u);
  auto byte = Own(VDataSource_element::CreateWithIndex(&collection, 0, false, 0));
  EXPECT_EQ(byte->SetLong(1), kDS_KindMismatch) << "an array element source cannot write an item";
  effcv(items);
}

TEST_F(ElementSources, PointersFollowTheirTargetUntilRecomputed) {
  // vA and vB are assigned in method code, so they read as reals ("1r"), and pV designates vA.
  Run("vA:=1\rvB:=2\rpV:=->vA");
  VRefPtr<VDataSource> pointer = Variable("pV");
  // The pointer source resolves its target from the pointer's value and then keeps it, as the
  // checks after the reassignment below show.
  auto target = Own(new VDataSource_pointer(pointer.Get(), kDSOption_Convert));
  EXPECT_EQ(Read(target.Get()), "1r");
  ASSERT_EQ(target->SetLong(10), kDS_OK);
  EXPECT_EQ(fHarness.Var("vA"), "10");
  // The returned pointer is already retained, so it is adopted rather than retained again.
  VRefPtr<VQ7Pointer> designated = VRefPtr<VQ7Pointer>::Adopt(target->RetainSourcePointer());
  EXPECT_TRUE(designated);
  EXPECT_EQ(EvaluateFormulaOf(target.Get()), "10");

  Run("pV:=->vB");
  EXPECT_EQ(Read(target.Get()), "10") << "the target is kept";
  // Only Recompute makes the source follow pV to vB, which holds 2.
  target->Recompute(0);
  EXPECT_EQ(Read(target.Get()), "2r");

  ChampVar nil;
  BuildEmptyCV(kCV_Pointer, 0, nil);
  // The two parents are a nil pointer and a variable that holds a real instead of a pointer; both
  // leave the source with no target.
  VRefPtr<VDataSource> parents[] = {Own<VDataSource>(new VDataSource_value(&nil, 0, false)), Variable("vA")};
  for (auto& parent : parents) {
    SCOPED_TRACE(Read(parent.Get()));
    auto empty = Own(new VDataSource_pointer(parent.Get(), kDSOption_Convert));
    EXPECT_EQ(Read(empty.Get()), "error -1");
    EXPECT_EQ(empty->GetValueKind(), kCV_Undefined);
    // With no target there is nothing to assign, so the write reports kDS_NotAssignable rather
    // than kDS_NoValue.
    EXPECT_EQ(empty->SetLong(1), kDS_NotAssignable);
  }
}

TEST_F(ElementSources, PropertiesOfObjectsAndCollections) {
  ChampVar nullObject;
  BuildEmptyCV(kCV_Object, 0, nullObject);
  {
    VDataSource_value parent(&nullObject, 0, false);
    auto name = Own(new VDataSource_ds(&parent, VString("name"), 0));
    // Reading a property of a null object fails with -1, but writing one creates the object and
    // stores the value in it.
    EXPECT_EQ(Read(name.Get()), "error -1");
    ASSERT_EQ(name->SetString(VString("Ann")), kDS_OK);
    EXPECT_EQ(Read(&parent), "object {\"name\":\"Ann\"}");
  }
  // The cell is freed and rebuilt null, so the second block also starts with no object.
  effcv(nullObject);
  BuildEmptyCV(kCV_Object, 0, nullObject);
  {
    VDataSource_value parent(&nullObject, 0, false);
    auto name = Own(new VDataSource_ds(&parent, VString("name"), 0));
    ChampVar undefined;
    BuildEmptyCV(kCV_Undefined, 0, undefined);
    // Writing undefined into a null object still creates the object, which stays empty.
    EXPECT_EQ(name->SetValue(undefined, 0), kDS_OK);
    EXPECT_EQ(Read(&parent), "object {}") << "a new empty object, nothing in it";
  }
  effcv(nullObject);

  ChampVar object = FromJSON("{\"flag\":true,\"n\":1}");
  {
    VDataSource_value parent(&object, 0, false);
    auto flag = Own(new VDataSource_ds(&parent, VString("flag"), kDSOption_BoolNumbers));
    auto plain = Own(new VDataSource_ds(&parent, VString("n"), 0));
    auto missing = Own(new VDataSource_ds(&parent, VString("none"), 0));
    uint32_t stamp = flag->GetStamp();
    ASSERT_EQ(flag->SetLong(1), kDS_OK);
    // With kDSOption_BoolNumbers, 1 written over the boolean flag keeps it a boolean. Without the
    // option, the value written decides the kind.
    EXPECT_EQ(Read(flag.Get()), "true");
    EXPECT_NE(flag->GetStamp(), stamp);
    stamp = flag->GetStamp();
    // TouchStamp changes the stamp even though no value was written.
    flag->TouchStamp();
    EXPECT_NE(flag->GetStamp(), stamp);
    ASSERT_EQ(plain->SetBool(true), kDS_OK);
    EXPECT_EQ(Read(plain.Get()), "true") << "without 0x8 the kind follows the value";
    EXPECT_EQ(Read(missing.Get()), "error -1");
    EXPECT_EQ(missing->GetStamp(), 0u);
  }
  effcv(object);

  ChampVar number = Longint(3);
  {
    VDataSource_value parent(&number, 0, false);
    auto property = Own(new VDataSource_ds(&parent, VString("a"), 0));
    // A number has no properties, not even length, so reads fail with -2 rather than the -1 of a
    // missing property.
    EXPECT_EQ(Read(property.Get()), "error -2");
    EXPECT_EQ(property->SetLong(1), kDS_KindMismatch);
    auto length = Own(new VDataSource_ds(&parent, VString("length"), 0));
    EXPECT_EQ(Read(length.Get()), "error -2");
  }

  ChampVar items = FromJSON("[1,2,3]");
  ChampVar nullItems;
  BuildEmptyCV(kCV_Collection, 0, nullItems);
  {
    VDataSource_value parent(&items, 0, false);
    VDataSource_value none(&nullItems, 0, false);
    auto length = Own(new VDataSource_ds(&parent, VString("length"), 0));
    // length reads a collection's size and cannot be written. A null collection reports 0, and
    // __LockerID reports 0 while nobody holds the collection.
    EXPECT_EQ(Read(length.Get()), "3");
    EXPECT_EQ(length->SetLong(5), kDS_KindMismatch);
    EXPECT_EQ(Read(Own(new VDataSource_ds(&none, VString("length"), 0)).Get()), "0");
    EXPECT_EQ(Read(Own(new VDataSource_ds(&parent, VString("__LockerID"), 0)).Get()), "0");
    EXPECT_EQ(Read(Own(new VDataSource_ds(&parent, VString("other"), 0)).Get()), "error -2");
  }
  effcv(items);

  // A shared collection locked by another process gives that process's identifier.
  auto shared = VRefPtr<kelp::VJSONArray>::Adopt(new kelp::VJSONArray());
  auto locker = VRefPtr<kelp::VStorageLocker>::Adopt(new kelp::VStorageLocker());
  shared->SetStorageLocker(locker.Get());
  ChampVar sharedCell;
  BuildEmptyCV(kCV_Collection, 0, sharedCell);
  // The shared array is placed into the cell's payload directly, so the cell refers to the
  // VJSONArray that `shared` still owns.
  CVSet<kelp::VJSONArray*>(sharedCell, kCVOff_Payload, shared.Get());
  VDataSource_value sharedSource(&sharedCell, 0, false);
  auto lockerID = Own(new VDataSource_ds(&sharedSource, VString("__LockerID"), 0));
  std::string seen;
  int32_t holder = 0;
  // The outer task holds the locker while the inner task reads, so the reading task sees the lock
  // as held by another process.
  RunInTask(kelp::eTaskStylePreemptive, 0, [&] {
    ASSERT_TRUE(locker->Use());
    holder = kelp::VTask::GetCurrentID();
    RunInTask(kelp::eTaskStylePreemptive, 0, [&] {
      seen = Read(lockerID.Get());
      seen += " / " + Children(&sharedSource, 10, false);
    });
    locker->EndUse();
  });
  // __LockerID reports the holder's task identifier and is listed before length.
  EXPECT_EQ(seen, std::to_string(holder) + " / .__LockerID, .length");
  EXPECT_EQ(Read(lockerID.Get()), "0") << "nobody holds it any more";
}

TEST_F(ElementSources, ChildrenOfEachKindOfValue) {
  struct Case {
    const char* json;      // the value, or null for the cell made below
    int32_t maxIndex;
    bool withCurrentElement;
    const char* children;
  };
  // Properties are listed in alphabetical order, not insertion order: beta then alpha gives
  // .alpha, .beta. Collections list .length first, even when empty.
  const Case cases[] = {
      {"[1,2,3,4,5]", 2, true, ".length, item 0, item 1"},
      {"[]", 100, true, ".length"},
      {"{\"beta\":1,\"alpha\":2}", 100, true, ".alpha, .beta"},
      {"{}", 100, true, ""},
      {"7", 100, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ChampVar cell = FromJSON(c.json);
    VDataSource_value source(&cell, kDSOption_JSONDates, false);
    EXPECT_EQ(Children(&source, c.maxIndex, c.withCurrentElement), c.children);
    effcv(cell);
  }
  ChampVar nulls[2];
  BuildEmptyCV(kCV_Object, 0, nulls[0]);
  BuildEmptyCV(kCV_Collection, 0, nulls[1]);
  VDataSource_value nullObject(&nulls[0], 0, false), nullCollection(&nulls[1], 0, false);
  EXPECT_EQ(Children(&nullObject, 100, true), "");
  // A null object has no children, but a null collection still lists .length.
  EXPECT_EQ(Children(&nullCollection, 100, true), ".length");

  fHarness.DefineArray("aEmpty", kCV_LongintArray, 0);
  fHarness.DefineArray("aThree", kCV_TextArray, 3);
  // An array lists element 0 even when empty. withCurrentElement puts "current" in front.
  EXPECT_EQ(Children(Variable("aEmpty").Get(), 100, true), "current, element 0");
  EXPECT_EQ(Children(Variable("aEmpty").Get(), 100, false), "element 0");
  EXPECT_EQ(Children(Variable("aThree").Get(), 10, false), "element 0, element 1, element 2, element 3");
  EXPECT_EQ(Children(Variable("aThree").Get(), 1, false), "element 0, element 1");

  ChampVar blob;
  BuildEmptyCV(kCV_Blob, 0, blob);
  ASSERT_EQ(SetBlobSize(blob, 4, false, 0), 0);
  VDataSource_value bytes(&blob, 0, false);
  // A four-byte BLOB lists bytes 0 to 3, and no current entry even though one is requested.
  EXPECT_EQ(Children(&bytes, 100, true), "element 0, element 1, element 2, element 3");
  effcv(blob);

  Run("vA:=1\rpV:=->vA");
  // A pointer's only child is its target variable. A nil pointer and a variable with no value have
  // none.
  EXPECT_EQ(Children(Variable("pV").Get(), 100, true), "variable");
  ChampVar nil;
  BuildEmptyCV(kCV_Pointer, 0, nil);
  VDataSource_value emptyPointer(&nil, 0, false);
  EXPECT_EQ(Children(&emptyPointer, 100, true), "");
  EXPECT_EQ(Children(Variable("vMissing").Get(), 100, true), "") << "no value, no children";

  // A locked shared object lists its locker first.
  auto object = VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  object->SetProperty("b", kelp::VJSONValue(1.0));
  auto locker = VRefPtr<kelp::VStorageLocker>::Adopt(new kelp::VStorageLocker());
  object->SetStorageLocker(locker.Get());
  ChampVar objectCell;
  BuildEmptyCV(kCV_Object, 0, objectCell);
  CVSet<kelp::VJSONObject*>(objectCell, kCVOff_Payload, object.Get());
  VDataSource_value sharedObject(&objectCell, 0, false);
  // __LockerID appears only while the locker is held, and here the holder is the listing task
  // itself.
  EXPECT_EQ(Children(&sharedObject, 100, true), ".b") << "not locked";
  ASSERT_TRUE(locker->Use());
  EXPECT_EQ(Children(&sharedObject, 100, true), ".__LockerID, .b");
  locker->EndUse();
}

TEST_F(ElementSources, FormulasReadBackWhatTheMethodWrote) {
  fHarness.DefineArray("aNums", kCV_LongintArray, 4);
  Run("aNums{2}:=20\raNums{4}:=40\raNums:=4\r"
      "cItems:=New collection(1;\"two\";3)\r"
      "oThing:=New object(\"name\";\"box\")\r"
      "vTotal:=5\rpV:=->vTotal");
  VRefPtr<VDataSource> array = Variable("aNums");
  ChampVar twoCell = Longint(1);
  // The constant cell holds 1, which as an item index picks the second item, "two".
  VDataSource_const_value two(&twoCell, 0);
  VRefPtr<VDataSource> items = Variable("cItems");
  VRefPtr<VDataSource> thing = Variable("oThing");
  VRefPtr<VDataSource> sources[] = {
      Own<VDataSource>(VDataSource_element::CreateWithIndex(array.Get(), 2, false, 0)),
      Own<VDataSource>(VDataSource_element::CreateWithSpecialIndex(array.Get(), VDataSource_element::kCurrentElement, 0)),
      Own<VDataSource>(VDataSource_element::CreateWithSpecialIndex(array.Get(),
                                                                   VDataSource_element::kCurrentElementNumber, 0)),
      Own<VDataSource>(VDataSource_element::CreateWithIndexSource(items.Get(), &two, true, 0)),
      Own<VDataSource>(new VDataSource_ds(thing.Get(), VString("name"), 0)),
      Own<VDataSource>(new VDataSource_pointer(Variable("pV").Get(), 0)),
  };
  for (auto& source : sources) {
    SCOPED_TRACE(Read(source.Get()));
    // The current-element-number source is checked separately below, because its direct read and
    // its formula describe the same number differently.
    if (source.Get() == sources[2].Get()) continue;  // below
    // For every other source, evaluating the formula the source builds gives the same description
    // as reading the source directly.
    EXPECT_EQ(EvaluateFormulaOf(source.Get()), Read(source.Get()));
  }
  // The array alone is its current element number, which expressions read as a real.
  EXPECT_EQ(Read(sources[2].Get()), "4");
  EXPECT_EQ(EvaluateFormulaOf(sources[2].Get()), "4r");
  EXPECT_EQ(Read(sources[0].Get()), "20");
  EXPECT_EQ(Read(sources[1].Get()), "40");
  EXPECT_EQ(Read(sources[3].Get()), "'two'");
  // Clones read the same place.
  VRefPtr<VDataSource> clone = VRefPtr<VDataSource>::Adopt(sources[4]->Clone());
  EXPECT_EQ(Read(clone.Get()), "'box'");
  // RetainParentSource returns an already retained reference to the very variable source the
  // original property was built on, so the pointers compare equal.
  VRefPtr<VDataSource> parent = VRefPtr<VDataSource>::Adopt(clone->RetainParentSource());
  EXPECT_EQ(parent.Get(), thing.Get());
}

}  // namespace
