/*
 * Exercises the JSON value model with GoogleTest: a tagged value that holds scalars, dates or
 * counted references to objects and arrays, its text forms, deep equality, and the object and
 * array containers with their ordering, stamps, bounds checks and cycle breaking. Helpers at the
 * top build fresh trees, so each case starts from objects of its own. The reference counts checked
 * throughout show when copies share a container and when it is released. The last tests build
 * chains of a hundred thousand nested containers to check that comparison and release cope with
 * that depth, and that arena blocks come back when their last piece is freed, even on another
 * thread.
 */
#include "platform/basalt/vjson_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "platform/basalt/verror.h"

using namespace kelp;

namespace {

// Adopt takes over the reference that new gives, so the fresh container starts with a count of
// one, which the reference-count tests below rely on.
VRefPtr<VJSONObject> NewObject() { return VRefPtr<VJSONObject>::Adopt(new VJSONObject()); }
VRefPtr<VJSONArray> NewArray() { return VRefPtr<VJSONArray>::Adopt(new VJSONArray()); }

// Renders through GetString and converts to UTF-8 so results compare against std::string literals;
// containers render as an empty string, as StringForms shows.
std::string StringForm(const VJSONValue& value) {
  VString text;
  value.GetString(text);
  return text.ToUTF8();
}

// Walks properties in insertion order and adds a trailing comma after each name, so properties a
// then b give "a,b," and an empty object gives "".
std::string Names(const VJSONObject& object) {
  std::string names;
  for (VJSONPropertyConstOrderedIterator it(&object); it.IsValid(); ++it) names += it.GetName().ToUTF8() + ",";
  return names;
}

// Uses a non-fatal EXPECT so a refused date marks the calling test as failed but still returns a
// value to it.
VJSONValue Date(sLONG y, sLONG m, sLONG d) {
  VJSONValue v;
  EXPECT_EQ(v.SetDate(y, m, d), VE_OK);
  return v;
}

// An object {"n": n, "s": "text", "list": [n, {"deep": n}]} built fresh each time.
VJSONValue Sample(Real n) {
  // Each call makes new containers, so trees from two calls share nothing and one can be changed
  // without touching the other.
  auto inner = NewObject();
  inner->SetProperty("deep", VJSONValue(n));
  auto list = NewArray();
  list->Push(VJSONValue(n));
  list->Push(VJSONValue(inner.Get()));
  auto object = NewObject();
  object->SetProperty("n", VJSONValue(n));
  object->SetProperty("s", VJSONValue(VString("text")));
  object->SetProperty("list", VJSONValue(list.Get()));
  return VJSONValue(object.Get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

TEST(JSONValue, KindsKeepTheirReportedNumbers) {
  // Each enumerator is checked against a fixed number, so reordering or inserting kinds in the
  // enum fails here.
  const std::pair<JSONType, int> kinds[] = {{JSON_null, 0},   {JSON_false, 1},  {JSON_true, 2},
                                            {JSON_string, 3}, {JSON_number, 4}, {JSON_object, 5},
                                            {JSON_array, 6},  {JSON_undefined, 7}, {JSON_date, 8}};
  for (auto [type, number] : kinds) {
    EXPECT_EQ(int(type), number);
    EXPECT_EQ(VJSONValue(type).GetType(), type);  // the default value of each kind
  }
}

TEST(JSONValue, StringForms) {
  // SetNull is needed because a default-constructed value is undefined, as the first case below
  // shows.
  VJSONValue null;
  null.SetNull();
  struct Case {
    VJSONValue value;
    JSONType type;
    const char* text;
  } cases[] = {
      {VJSONValue(), JSON_undefined, ""},
      {null, JSON_null, "null"},
      {VJSONValue(true), JSON_true, "true"},
      {VJSONValue(false), JSON_false, "false"},
      {VJSONValue(VString("a \xC3\xA9 \"quoted\"")), JSON_string, "a \xC3\xA9 \"quoted\""},
      {VJSONValue(100.0), JSON_number, "100"},
      {VJSONValue(0.1), JSON_number, "0.1"},
      {VJSONValue(1.0 / 3), JSON_number, "0.3333333333333333"},
      {VJSONValue(-2.5e-7), JSON_number, "-2.5e-07"},
      {VJSONValue(1e21), JSON_number, "1e+21"},
      {VJSONValue(5e-324), JSON_number, "5e-324"},
      {VJSONValue(-0.0), JSON_number, "-0"},
      {VJSONValue(std::nan("")), JSON_number, "NaN"},
      {VJSONValue(-std::numeric_limits<Real>::infinity()), JSON_number, "-Infinity"},
      {Date(2024, 2, 9), JSON_date, "2024-02-09"},
      {Date(0, 0, 0), JSON_date, "0000-00-00"},
      {VJSONValue(JSON_object), JSON_object, ""},
      {VJSONValue(JSON_array), JSON_array, ""},
  };
  // Numbers take their shortest form that reads back exactly: 1.0/3 gives sixteen digits, 100.0
  // drops its fraction and -0.0 keeps its sign.
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.GetType(), c.type) << c.text;
    EXPECT_EQ(StringForm(c.value), c.text);
  }
}

// Each text is parsed back with std::stod and must give the identical double, including the
// largest negative finite value and a denormal-range small one.
TEST(JSONValue, ShortestNumberFormReadsBack) {
  for (Real n : {0.1 + 0.2, 123456789.125, 1e-300, 9007199254740993.0, -1.7976931348623157e308}) {
    EXPECT_EQ(std::stod(StringForm(VJSONValue(n))), n) << StringForm(VJSONValue(n));
  }
}

TEST(JSONValue, ReadersAnswerOnlyForTheirKind) {
  // A string value shows that each typed reader gives a neutral answer for a kind other than its
  // own.
  VJSONValue v(VString("12"));
  sLONG y = 1, m = 1, d = 1;
  EXPECT_FALSE(v.GetDate(y, m, d));
  // GetDate clears its out-parameters when it fails: they started at 1 each and now sum to 0.
  EXPECT_EQ(y + m + d, 0);
  EXPECT_EQ(v.GetNumber(), 0);
  EXPECT_FALSE(v.GetBool());
  EXPECT_EQ(v.GetObject(), nullptr);
  EXPECT_EQ(v.GetArray(), nullptr);

  // 2000 is divisible by 400 and so is a leap year; the value changes kind from string to date.
  ASSERT_EQ(v.SetDate(2000, 2, 29), VE_OK);
  EXPECT_TRUE(v.GetDate(y, m, d));
  // Packing as y*10000 + m*100 + d checks all three at once: 2000, 2, 29 gives 20000229.
  EXPECT_EQ(y * 10000 + m * 100 + d, 20000229);

  // A null object pointer turns the value into null rather than an object.
  v.SetObject(nullptr);
  EXPECT_TRUE(v.IsNull());
}

TEST(JSONValue, SetDateRejectsImpossibleDates) {
  // 1900 is divisible by 100 but not 400, so it has no 29 February; April has 30 days; years below
  // 0 or above 9999, month 13, day 32 and negative months are all refused.
  const sLONG bad[][3] = {{2023, 2, 29}, {1900, 2, 29}, {2024, 4, 31}, {2024, 13, 1},
                          {2024, 1, 32}, {-1, 1, 1},    {10000, 1, 1}, {2024, -1, 0}};
  for (const auto& date : bad) {
    // A fresh error context for each date, so GetLastError reflects only this SetDate call.
    StErrorContextInstaller errors(false);
    VJSONValue v(5.0);
    EXPECT_EQ(v.SetDate(date[0], date[1], date[2]), VE_INVALID_PARAMETER) << date[0] << "-" << date[1] << "-" << date[2];
    EXPECT_EQ(errors.GetLastError(), VE_INVALID_PARAMETER);
    EXPECT_EQ(v.GetNumber(), 5.0);  // unchanged
  }
}

TEST(JSONValue, CopiesShareObjectsByCountedReference) {
  auto object = NewObject();
  EXPECT_EQ(object->GetRefCount(), 1);
  {
    // Wrapping the object in a value adds one reference: 1 to 2.
    VJSONValue a(object.Get());
    EXPECT_EQ(object->GetRefCount(), 2);
    // Copying adds a reference (2 to 3), while the move on the next line transfers it and leaves b
    // undefined.
    VJSONValue b = a;
    EXPECT_EQ(object->GetRefCount(), 3);
    VJSONValue c = std::move(b);
    EXPECT_EQ(object->GetRefCount(), 3);
    EXPECT_TRUE(b.IsUndefined());

    // A change through one copy shows through every other.
    a.GetObject()->SetProperty("k", VJSONValue(1.0));
    EXPECT_EQ(c.GetObject()->GetProperty("k").GetNumber(), 1.0);

    c = c;  // self-assignment keeps the reference
    EXPECT_EQ(object->GetRefCount(), 3);
    // Switching c to a number drops its reference: 3 to 2.
    c.SetNumber(2);
    EXPECT_EQ(object->GetRefCount(), 2);
    a.SetObject(object.Get());  // re-setting the same object must not free it on the way
    EXPECT_EQ(object->GetRefCount(), 2);
  }
  // Leaving the block destroys a and c, so only the local pointer's reference remains.
  EXPECT_EQ(object->GetRefCount(), 1);
}

TEST(JSONValue, ReleasingTheLastReferenceFreesTheTree) {
  // Under the address sanitizer a missed release shows as a leak and an extra one as a
  // use-after-free; the count shows the child is held only by its parent afterwards.
  auto child = NewArray();
  {
    // root holds the only reference to the sample tree; attaching child raises child's count from
    // 1 to 2.
    VJSONValue root = Sample(1);
    root.GetObject()->SetProperty("child", VJSONValue(child.Get()));
    EXPECT_EQ(child->GetRefCount(), 2);
  }
  // Destroying root released its tree, including the reference the tree held on child.
  EXPECT_EQ(child->GetRefCount(), 1);
}

TEST(JSONValue, EqualityIsDeepAndExact) {
  auto reordered = NewObject();
  // The reordered object takes the list value from another sample, sharing that array by
  // reference, and adds the properties in reverse order.
  reordered->SetProperty("list", Sample(1).GetObject()->GetProperty("list"));
  reordered->SetProperty("s", VJSONValue(VString("text")));
  reordered->SetProperty("n", VJSONValue(1.0));
  VJSONValue deepChange = Sample(1);
  // Reaches list[1].deep and changes it from 1 to 2, so the trees differ only three levels down.
  deepChange.GetObject()->GetProperty("list").GetArray()->GetNth(1).GetObject()->SetProperty("deep", VJSONValue(2.0));
  VJSONValue extraUndefined = Sample(1);
  // An undefined property is still a property, so the object no longer equals the plain sample.
  extraUndefined.GetObject()->SetProperty("u", VJSONValue());
  auto ab = NewArray(), ba = NewArray();
  ab->Push(VJSONValue(VString("a")));
  ab->Push(VJSONValue(VString("b")));
  ba->Push(VJSONValue(VString("b")));
  ba->Push(VJSONValue(VString("a")));
  VJSONValue null;
  null.SetNull();

  struct Case {
    const char* name;
    VJSONValue a, b;
    bool equal;
  } cases[] = {
      {"same tree built twice", Sample(1), Sample(1), true},
      {"property order does not count", Sample(1), VJSONValue(reordered.Get()), true},
      {"difference deep inside", Sample(1), deepChange, false},
      {"an undefined property still counts", Sample(1), extraUndefined, false},
      {"array order counts", VJSONValue(ab.Get()), VJSONValue(ba.Get()), false},
      {"zero and minus zero", VJSONValue(0.0), VJSONValue(-0.0), true},
      {"no tolerance", VJSONValue(0.1 + 0.2), VJSONValue(0.3), false},
      {"NaN is unequal to itself", VJSONValue(std::nan("")), VJSONValue(std::nan("")), false},
      {"true is not 1", VJSONValue(true), VJSONValue(1.0), false},
      {"null is not undefined", null, VJSONValue(), false},
      {"strings are binary", VJSONValue(VString("a")), VJSONValue(VString("A")), false},
      {"same dates", Date(2024, 5, 6), Date(2024, 5, 6), true},
      {"other day", Date(2024, 5, 6), Date(2024, 5, 7), false},
      {"date is not its text", Date(2024, 5, 6), VJSONValue(VString("2024-05-06")), false},
  };
  // Each case is checked both ways round, so equality must also be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

TEST(JSONValue, EqualityTerminatesOnCycles) {
  auto make = [](Real n) {
    auto object = NewObject();
    object->SetProperty("n", VJSONValue(n));
    // The object refers to itself, so its count cannot fall to zero by releasing the local pointer
    // alone.
    object->SetProperty("self", VJSONValue(object.Get()));
    return object;
  };
  auto a = make(1), b = make(1), c = make(2);
  // a and b both have n = 1 and a self link, so they compare equal; c differs only in n.
  EXPECT_TRUE(VJSONValue(a.Get()) == VJSONValue(b.Get()));
  EXPECT_FALSE(VJSONValue(a.Get()) == VJSONValue(c.Get()));
  // ClearAll drops each self reference so the three objects are freed when the local pointers go.
  for (auto* o : {a.Get(), b.Get(), c.Get()}) o->ClearAll();
}

// ---------------------------------------------------------------------------------------------
// Objects

TEST(JSONObject, KeepsInsertionOrderAndReplacesInPlace) {
  // Small objects scan and larger ones use the name index: both must keep the same order.
  for (int extra : {0, 20}) {
    auto object = NewObject();
    std::string expected;
    for (int i = 0; i < extra; ++i) {
      // Builds names p0, p1, ... in order, and the expected name list grows to match.
      object->SetProperty(VString("p").AppendLong(i), VJSONValue(Real(i)));
      expected += "p" + std::to_string(i) + ",";
    }
    object->SetProperty("a", VJSONValue(1.0));
    object->SetProperty("b", VJSONValue(2.0));
    object->SetProperty("c", VJSONValue(3.0));
    // Replacing b keeps its place, so the order stays a,b,c with the new value.
    object->SetProperty("b", VJSONValue(VString("two")));
    EXPECT_EQ(Names(*object), expected + "a,b,c,");
    EXPECT_EQ(StringForm(object->GetProperty("b")), "two");
    EXPECT_EQ(object->GetCount(), extra + 3);

    EXPECT_TRUE(object->RemoveProperty("b"));
    // Removing the same name a second time reports false.
    EXPECT_FALSE(object->RemoveProperty("b"));
    EXPECT_FALSE(object->HasProperty("b"));
    // Re-adding after a removal appends at the end: a,c,b.
    object->SetProperty("b", VJSONValue(4.0));
    EXPECT_EQ(Names(*object), expected + "a,c,b,");
    // Positions after a removal still lead to the right values.
    EXPECT_EQ(object->GetProperty("c").GetNumber(), 3.0);
    // With extra = 0 index 2 is b after a and c; with 20 leading properties it is 22.
    EXPECT_EQ(object->GetNthName(extra + 2).ToUTF8(), "b");
    EXPECT_EQ(object->GetNthValue(extra + 2).GetNumber(), 4.0);
    if (extra) {
      // Removing the first property shifts every later position, and lookups by name must still
      // find p19 and a.
      EXPECT_TRUE(object->RemoveProperty("p0"));
      EXPECT_EQ(object->GetProperty("p19").GetNumber(), 19.0);
      EXPECT_EQ(object->GetProperty("a").GetNumber(), 1.0);
    }
  }
}

TEST(JSONObject, PropertyAndItemStampsMoveWithEachChange) {
  auto object = NewObject();
  // A missing property reports stamp 0, which is why every written property is expected to have a
  // nonzero one.
  EXPECT_EQ(object->GetPropertyStamp("a"), 0u) << "no property, no stamp";
  object->SetProperty("a", VJSONValue(1.0));
  object->SetProperty("b", VJSONValue(2.0));
  uint32_t a = object->GetPropertyStamp("a");
  uint32_t b = object->GetPropertyStamp("b");
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  object->SetProperty("a", VJSONValue(1.0));  // the same value again is still a write
  EXPECT_NE(object->GetPropertyStamp("a"), a);
  EXPECT_EQ(object->GetPropertyStamp("b"), b);
  a = object->GetPropertyStamp("a");
  // TouchPropertyStamp moves the stamp without a write; on a missing name it adds no property, as
  // the next lines check.
  object->TouchPropertyStamp("a");
  EXPECT_NE(object->GetPropertyStamp("a"), a);
  object->TouchPropertyStamp("missing");
  EXPECT_FALSE(object->HasProperty("missing"));
  EXPECT_TRUE(object->GetProperty("b") == VJSONValue(2.0)) << "equality ignores stamps";

  auto array = VRefPtr<VJSONArray>::Adopt(new VJSONArray());
  array->Push(VJSONValue(1.0));
  array->Push(VJSONValue(2.0));
  // Push leaves an item's stamp at 0, while SetNth gives it a nonzero one.
  EXPECT_EQ(array->GetNthRef(0).GetStamp(), 0u);
  ASSERT_EQ(array->SetNth(1, VJSONValue(3.0)), VE_OK);
  uint32_t item = array->GetNthRef(1).GetStamp();
  EXPECT_NE(item, 0u);
  // Inserting at 0 moves the stamped item from index 1 to 2.
  ASSERT_EQ(array->Insert(0, VJSONValue(0.0)), VE_OK);
  EXPECT_EQ(array->GetNthRef(2).GetStamp(), item) << "an item keeps its stamp when it moves";
}

TEST(JSONObject, NamesAreComparedExactly) {
  auto object = NewObject();
  // Names are matched by bytes: case matters, the empty name is a valid key, and the composed and
  // decomposed forms of é are two different properties, giving five in all.
  const VString names[] = {"a", "A", "", "\xC3\xA9" /* composed é */, "e\xCC\x81" /* e + accent */};
  for (int i = 0; i < 5; ++i) object->SetProperty(names[i], VJSONValue(Real(i)));
  ASSERT_EQ(object->GetCount(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(object->GetProperty(names[i]).GetNumber(), i);
}

TEST(JSONObject, AbsentThingsAreUndefined) {
  auto object = NewObject();
  object->SetProperty("x", VJSONValue(true));
  EXPECT_TRUE(object->GetProperty("y").IsUndefined());
  // Positions past the end or below zero, and missing names, give an undefined value or an empty
  // name rather than an error.
  EXPECT_TRUE(object->GetNthValue(1).IsUndefined());
  EXPECT_TRUE(object->GetNthValue(-1).IsUndefined());
  EXPECT_TRUE(object->GetNthName(1).IsEmpty());
}

TEST(JSONObject, SettingAPropertyFromItsOwnValueIsSafe) {
  // The value read through the iterator lives inside the object that grows under it.
  auto object = NewObject();
  object->SetProperty("first", VJSONValue(VString("kept")));
  for (int i = 0; i < 40; ++i) {
    // A new iterator each pass reads the first property, and that value is handed to SetProperty
    // while the same object grows; after 40 passes copy39 must still hold the text.
    VJSONPropertyConstOrderedIterator it(object.Get());
    object->SetProperty(VString("copy").AppendLong(i), it.GetValue());
  }
  EXPECT_EQ(StringForm(object->GetProperty("copy39")), "kept");
}

TEST(JSONObject, ClearAllBreaksCycles) {
  // object → array → object, and object → itself.
  auto object = NewObject();
  auto array = NewArray();
  object->SetProperty("array", VJSONValue(array.Get()));
  object->SetProperty("self", VJSONValue(object.Get()));
  array->Push(VJSONValue(object.Get()));
  // object is held by the local pointer, its own self property and the array element: 3; array by
  // its local pointer and object's property: 2.
  EXPECT_EQ(object->GetRefCount(), 3);
  EXPECT_EQ(array->GetRefCount(), 2);

  // Clearing object also empties the array it reaches, which drops the array's reference to
  // object; both fall back to their local pointer alone.
  object->ClearAll();
  EXPECT_EQ(object->GetCount(), 0);
  EXPECT_EQ(array->GetCount(), 0);
  EXPECT_EQ(object->GetRefCount(), 1);
  EXPECT_EQ(array->GetRefCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Arrays

TEST(JSONArray, EditingKeepsOrderAndGrowsWithNulls) {
  // With storage of its own, or with room carved in one piece with the array (which edits outgrow).
  for (VIndex room : {0, 2, 16}) {
    // Tags every failure with the room value of the current pass.
    SCOPED_TRACE(room);
    VJSONValue holder(JSON_array, room);
    VJSONArray* array = holder.GetArray();
    auto text = [&] {
      std::string s;
      for (VIndex i = 0; i < array->GetCount(); ++i) s += StringForm(array->GetNth(i)) + ",";
      return s;
    };
    // Setting past the end fills the gap with nulls: index 2 on an empty array gives null,null,c.
    ASSERT_EQ(array->SetNth(2, VJSONValue(VString("c"))), VE_OK);
    EXPECT_EQ(text(), "null,null,c,");
    array->SetNth(0, VJSONValue(VString("a")));
    array->Push(VJSONValue(VString("d")));
    EXPECT_EQ(text(), "a,null,c,d,");
    array->Insert(1, VJSONValue(VString("b")));
    EXPECT_EQ(text(), "a,b,null,c,d,");
    // Inserting at 7 when the count is 5 pads indices 5 and 6 with null.
    array->Insert(7, VJSONValue(VString("h")));
    EXPECT_EQ(text(), "a,b,null,c,d,null,null,h,");
    array->Remove(2);
    EXPECT_EQ(text(), "a,b,c,d,null,null,h,");
    array->Remove(4, 100);  // fewer left than asked
    EXPECT_EQ(text(), "a,b,c,d,");
    array->Remove(4, 1);  // at the end: nothing
    array->Resize(6);
    EXPECT_EQ(text(), "a,b,c,d,null,null,");
    array->Resize(1);
    EXPECT_EQ(text(), "a,");
    EXPECT_TRUE(array->GetNth(1).IsUndefined());
    EXPECT_TRUE(array->GetNth(-1).IsUndefined());
    // The pushed value is read from the same array that is growing.
    array->Push(array->GetNth(0));
    EXPECT_EQ(text(), "a,a,");
    array->Clear();
    EXPECT_EQ(array->GetCount(), 0);
  }
}

TEST(JSONArray, BadPositionsChangeNothing) {
  auto array = NewArray();
  array->Push(VJSONValue(1.0));
  array->Push(VJSONValue(2.0));
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    VError (*call)(VJSONArray&);
  } cases[] = {
      {"SetNth(-1)", [](VJSONArray& a) { return a.SetNth(-1, VJSONValue()); }},
      {"Insert(-1)", [](VJSONArray& a) { return a.Insert(-1, VJSONValue()); }},
      {"Remove(-1)", [](VJSONArray& a) { return a.Remove(-1, 1); }},
      {"Remove beyond the end", [](VJSONArray& a) { return a.Remove(3, 1); }},
      {"Remove a negative count", [](VJSONArray& a) { return a.Remove(0, -1); }},
      {"Resize(-1)", [](VJSONArray& a) { return a.Resize(-1); }},
  };
  // Each bad call must return VE_INVALID_PARAMETER, record it in the error context and leave both
  // items as they were.
  for (const auto& c : cases) {
    StErrorContextInstaller errors(false);
    EXPECT_EQ(c.call(*array), VE_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(errors.GetLastError(), VE_INVALID_PARAMETER) << c.name;
    ASSERT_EQ(array->GetCount(), 2) << c.name;
    EXPECT_EQ(array->GetNth(1).GetNumber(), 2.0) << c.name;
  }
}

TEST(JSONArray, ClearAllBreaksASelfCycle) {
  auto array = NewArray();
  array->Push(VJSONValue(array.Get()));
  array->Push(VJSONValue(array.Get()));
  // Each pushed self reference adds one: 1 + 2 = 3; ClearAll brings it back to the local pointer
  // alone.
  EXPECT_EQ(array->GetRefCount(), 3);
  array->ClearAll();
  EXPECT_EQ(array->GetRefCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Deep graphs

namespace {

// A hundred thousand levels; the tests below use it to check that comparison and release work at
// this depth.
constexpr int kDeep = 100000;

// kDeep arrays and objects, alternating, each holding the next.
VJSONValue DeepChain() {
  VJSONValue chain(VString("bottom"));
  for (int i = 0; i < kDeep; ++i) {
    // Odd steps make an array and even steps an object, so the bottom container (i = 0) is an
    // object and the top (i = 99999) is an array.
    VJSONValue parent(i % 2 ? JSON_array : JSON_object);
    if (parent.IsArray())
      parent.GetArray()->Push(chain);
    else
      parent.GetObject()->SetProperty("next", chain);
    // The move hands the parent's reference to chain while the old chain is released, so each
    // level ends up held only by its parent.
    chain = std::move(parent);
  }
  return chain;
}

}  // namespace

TEST(JSONValue, DeepGraphsDoNotRecurse) {
  VJSONValue a = DeepChain();
  VJSONValue b = DeepChain();
  EXPECT_TRUE(a == b);

  // Change the bottom of b: the comparison must walk all the way down to see it.
  VJSONValue parent = b;
  // kDeep - 1 steps from the top reach the lowest container, the object whose next property holds
  // the string bottom.
  for (int i = 0; i < kDeep - 1; ++i)
    parent = parent.IsArray() ? parent.GetArray()->GetNth(0) : parent.GetObject()->GetProperty("next");
  ASSERT_TRUE(parent.IsObject());
  // Replacing bottom with changed makes a and b differ only at the deepest point.
  parent.GetObject()->SetProperty("next", VJSONValue(VString("changed")));
  EXPECT_FALSE(a == b);

  // Destruction of a: releasing the head must free the whole chain without deep recursion.
  a.SetNull();
}

TEST(JSONArray, ReleasingANestedChainDoesNotRecurse) {
  auto head = NewArray();
  VJSONArray* tail = head.Get();
  for (int i = 0; i < kDeep; ++i) {
    auto next = NewArray();
    tail->Push(VJSONValue(next.Get()));
    tail = next.Get();
  }
  // Dropping head releases the only reference to the first array, which starts the release of the
  // whole chain of kDeep + 1 arrays.
  head = nullptr;
}

// Pieces carved while an arena is in scope keep their block until the last of them is freed, on
// whatever thread and however long after the arena ended; storage that grows afterwards moves to
// the heap.
TEST(JSONNodeArena, ABlockGoesBackWithItsLastPieceWhereverItIsFreed) {
  // Blocks in use is a global count, so every check is made relative to its value at the start.
  const size_t base = VJSONNodeArena::GetBlocksInUse();
  VJSONValue document(JSON_array);
  {
    // Containers made while the arena is alive take their storage from its blocks.
    VJSONNodeArena arena;
    for (int i = 0; i < 500; ++i) {
      VJSONValue record(JSON_object);
      VJSONValue tags(JSON_array);
      ASSERT_EQ(tags.GetArray()->Push(VJSONValue(VString("tag " + std::to_string(i)))), VE_OK);
      ASSERT_EQ(record.GetObject()->SetProperty(VString("id"), VJSONValue(Real(i))), VE_OK);
      ASSERT_EQ(record.GetObject()->SetProperty(VString("tags"), tags), VE_OK);
      ASSERT_EQ(document.GetArray()->Push(std::move(record)), VE_OK);
    }
  }
  // The blocks outlive the arena because the document still holds pieces carved from them.
  EXPECT_GT(VJSONNodeArena::GetBlocksInUse(), base + 2);
  EXPECT_EQ(NewObject()->GetCount(), 0);  // made outside an arena: no block
  EXPECT_GT(VJSONNodeArena::GetBlocksInUse(), base + 2);

  VJSONValue kept = document.GetArray()->GetNth(250);
  VJSONArray* keptTags = kept.GetObject()->GetProperty(VString("tags")).GetArray();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(keptTags->Push(VJSONValue(Real(i))), VE_OK);  // grows on the heap
  // Dropping the document frees every record but number 250, which kept still holds, so its block
  // and possibly one more stay in use.
  document.SetUndefined();
  size_t held = VJSONNodeArena::GetBlocksInUse() - base;
  EXPECT_GE(held, 1u);
  EXPECT_LE(held, 2u);
  EXPECT_EQ(kept.GetObject()->GetProperty(VString("id")).GetNumber(), 250);
  EXPECT_EQ(StringForm(keptTags->GetNth(0)), "tag 250");
  EXPECT_EQ(keptTags->GetCount(), 101);

  // Releasing the last piece on another thread must still return its block, bringing the count
  // back to base; join makes the release finish before the check.
  std::thread([&kept] { kept.SetUndefined(); }).join();
  EXPECT_EQ(VJSONNodeArena::GetBlocksInUse(), base);
}
